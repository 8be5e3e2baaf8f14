/*
 * Implements the peer-connection interface on a GStreamer pipeline holding one webrtcbin element.
 * webrtcbin signals arrive on GStreamer threads, and each handler copies what it needs and posts
 * it through a shared `Bridge` to a QObject owned by `Impl`. From there it reaches the owner's
 * callbacks, and cutting the bridge stops every later post. Actions webrtcbin answers through a
 * GstPromise become awaitable results in `promiseCall`. Data channels are wrapped as
 * `GstDataChannel`, which holds early messages until the owner has the channel. Closing runs once:
 * channels, then pending calls, then the pipeline on a teardown thread, all under a time limit.
 */
#include "mesh/gst_webrtc_peer_connection.h"

#include "core/async/qt_timer_factory.h"
#include "core/async/shared.h"
#include "core/async/spawn.h"
#include "core/async/with_timeout.h"
#include "core/errors.h"
#include "mesh/pipeline_teardowns.h"
#include "services/pending_result.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QtGlobal>

#include <iterator>
#include <mutex>
#include <utility>

namespace lumaret {

namespace {

// Everything webrtcbin calls runs on its own threads; this hands work to the main thread, and
// stops doing so once the connection is closed.
struct Bridge {
    // Guards `context` so that `cut` cannot race with posts coming from several GStreamer threads.
    std::mutex mutex;
    // The object whose thread runs posted work; null once cut, after which posts are dropped.
    QObject* context = nullptr;

    void post(std::function<void()> fn) {
        std::lock_guard lock(mutex);
        if (context != nullptr) {
            // Queued, so `fn` runs later on the context's thread, never inside the GStreamer
            // callback that posted it.
            QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
        }
    }
    void cut() {
        std::lock_guard lock(mutex);
        context = nullptr;
    }
};

// gst_init runs once per process, however many connections or element checks call this.
void ensureGstInit() {
    static std::once_flag once;
    std::call_once(once, []() { gst_init(nullptr, nullptr); });
}

// Escapes everything but letters, digits and -._~ so credentials fit inside a TURN URL: "a b@c"
// becomes "a%20b%40c".
std::string percentEncode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High nibble, then low nibble, as two uppercase hex digits.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// One entry per m-line in order, empty where a media section has no mid attribute; an unparsable
// SDP gives an empty list. Candidate indices are mapped against this list.
std::vector<std::string> sdpMids(const std::string& sdp) {
    std::vector<std::string> mids;
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK) {
        return mids;
    }
    for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
        const gchar* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(message, i), "mid");
        mids.emplace_back(mid != nullptr ? mid : "");
    }
    gst_sdp_message_free(message);
    return mids;
}

RtcPeerConnectionState mapState(GstWebRTCPeerConnectionState state) {
    switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
        return RtcPeerConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
        return RtcPeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
        return RtcPeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
        return RtcPeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
        return RtcPeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
        return RtcPeerConnectionState::Closed;
    }
    // Reached only for a state value outside the cases above.
    return RtcPeerConnectionState::New;
}

RtcDataChannelState mapChannelState(GstWebRTCDataChannelState state) {
    switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
        return RtcDataChannelState::Open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
        return RtcDataChannelState::Closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
        return RtcDataChannelState::Closed;
    // Any other state, such as a channel still connecting, is reported as Connecting.
    default:
        return RtcDataChannelState::Connecting;
    }
}

// Answers a webrtcbin promise on the main thread.
struct PromiseContext {
    // Lives as long as the promise and is deleted by `freePromiseContext` when GStreamer drops it.
    std::shared_ptr<Bridge> bridge;
    std::function<std::function<void()>(GstPromise*)> onReply; // runs on the GStreamer thread
};

void promiseChanged(GstPromise* promise, gpointer data) {
    auto* context = static_cast<PromiseContext*>(data);
    // Builds the main-thread continuation while still on the GStreamer thread, so the reply is
    // read while the promise is valid, then posts it; once the bridge is cut the continuation is
    // dropped.
    context->bridge->post(context->onReply(promise));
}

void freePromiseContext(gpointer data) {
    delete static_cast<PromiseContext*>(data);
}

// The reply structure of a promise that was answered, else null.
const GstStructure* promiseReply(GstPromise* promise) {
    // Reached from the change callback; a promise that was not answered (interrupted or expired)
    // gives null.
    return gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise) : nullptr;
}

} // namespace

WebRtcBinIceServers translateIceServers(const Json& iceServers) {
    WebRtcBinIceServers out;
    // Anything but an array yields no servers.
    if (!iceServers.is_array()) {
        return out;
    }
    for (const Json& server : iceServers) {
        if (!server.is_object()) {
            continue;
        }
        std::vector<std::string> urls;
        // `urls` may be one string or an array of them; non-string members of the array are
        // skipped.
        const auto found = server.find("urls");
        if (found != server.end() && found->is_string()) {
            urls.push_back(found->get<std::string>());
        } else if (found != server.end() && found->is_array()) {
            for (const Json& url : *found) {
                if (url.is_string()) {
                    urls.push_back(url.get<std::string>());
                }
            }
        }
        const std::string* username = textMember(server, "username");
        const std::string* credential = textMember(server, "credential");
        // The entry's username and credential apply to each of its URLs.
        for (const std::string& url : urls) {
            const auto colon = url.find(':');
            if (colon == std::string::npos) {
                continue;
            }
            const std::string scheme = url.substr(0, colon);
            std::string rest = url.substr(colon + 1);
            if (rest.rfind("//", 0) == 0) {
                rest = rest.substr(2);
            }
            // webrtcbin's STUN server is plain UDP STUN ("stun://host:port") and it has no STUN
            // over TLS: a "stuns:" entry is left out rather than sent unencrypted to a TLS port.
            if (scheme == "stun") {
                if (!out.stunServer) {
                    out.stunServer = "stun://" + rest.substr(0, rest.find('?'));
                }
            } else if ((scheme == "turn" || scheme == "turns") && username != nullptr &&
                       credential != nullptr) {
                out.turnServers.push_back(scheme + "://" + percentEncode(*username) + ":" +
                                          percentEncode(*credential) + "@" + rest);
            }
        }
    }
    return out;
}

class GstDataChannel;

// State shared by the connection, its data channels and the callbacks webrtcbin runs; those
// callbacks reach it only through weak pointers and find it gone once the public object and any
// running close have let go.
struct GstWebRtcPeerConnection::Impl : std::enable_shared_from_this<Impl> {
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    std::shared_ptr<Bridge> bridge = std::make_shared<Bridge>();
    // The target of the bridge; deleting it with the Impl also discards queued work still aimed at
    // it.
    std::unique_ptr<QObject> context = std::make_unique<QObject>();
    // Null once the public object is destroyed; every callback checks it before calling out.
    GstWebRtcPeerConnection* owner = nullptr;
    // Weak, so the list does not keep channels the owner has dropped; `closeSteps` closes the ones
    // still alive.
    std::vector<std::weak_ptr<GstDataChannel>> channels;
    // The mids of the own and the remote description in m-line order, for turning candidate mids
    // into line indices.
    std::vector<std::string> localMids;
    std::vector<std::string> remoteMids;
    // Fails the operations still waiting for webrtcbin when the connection closes.
    std::vector<std::function<void()>> abandon;
    GstWebRtcOptions options;
    bool closed = false;
    // Set when the bounded close ran past its limit.
    bool teardownTimedOut = false;
    // The one close run, shared by every caller of `close`.
    std::optional<Shared<void>> closing;

    // A teardown after `close` finds no pipeline and only cuts the bridge again.
    ~Impl() { teardownInBackground(); }

    void unexpectedChannelClose() {
        // Ignored once the connection is closing, so channels shut by our own close report no
        // disconnect.
        if (!closed && owner != nullptr && owner->onConnectionState) {
            owner->onConnectionState(RtcPeerConnectionState::Disconnected);
        }
    }

    // Stops and releases the pipeline on its own thread; `done` completes on the main thread.
    void teardownInBackground(std::optional<PendingResult<void>> done = std::nullopt) {
        // Cut first, so no webrtcbin callback queues work for a connection being torn down.
        bridge->cut();
        if (pipeline == nullptr) {
            if (done) {
                done->resolve();
            }
            return;
        }
        // Taking the pointer makes any later call a no-op that resolves its `done` at once.
        GstElement* element = std::exchange(pipeline, nullptr);
        webrtc = nullptr;
        PipelineTeardowns::instance().start([element, hook = options.beforePipelineStop, done]() mutable {
            if (hook) {
                hook();
            }
            // Runs on the teardown's own thread, so the main thread does not wait for the state
            // change or the release.
            gst_element_set_state(element, GST_STATE_NULL);
            gst_object_unref(element);
            // `done` is resolved by a queued call on the main thread; without an application
            // instance nothing resolves it here.
            if (done && QCoreApplication::instance() != nullptr) {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [done]() mutable { done->resolve(); },
                    Qt::QueuedConnection);
            }
        });
    }
};

// A webrtcbin data channel seen from the main thread.
class GstDataChannel final : public RtcDataChannel, public std::enable_shared_from_this<GstDataChannel> {
public:
    // Takes over one reference to `channel`, released in the destructor; the label is copied here
    // once.
    GstDataChannel(GstWebRTCDataChannel* channel, std::shared_ptr<Bridge> bridge,
                   std::weak_ptr<GstWebRtcPeerConnection::Impl> connection, bool announced)
        : _channel(channel), _bridge(std::move(bridge)), _connection(std::move(connection)),
          _announced(announced) {
        gchar* label = nullptr;
        g_object_get(_channel, "label", &label, nullptr);
        _label = label != nullptr ? label : "";
        g_free(label);
    }

    ~GstDataChannel() override {
        // Disconnecting each handler also frees its Link through the destroy callback given at
        // connect time.
        for (const gulong id : _handlers) {
            g_signal_handler_disconnect(_channel, id);
        }
        gst_object_unref(_channel);
    }

    // Connects the handlers at once (inside webrtcbin's callback for a remote channel), so that a
    // first message right behind the channel is kept.
    void connectHandlers() {
        struct Link {
            std::shared_ptr<Bridge> bridge;
            std::weak_ptr<GstDataChannel> channel;
        };
        // Each handler gets its own Link, freed when that handler is disconnected; it holds the
        // channel weakly, so a queued message for a dropped channel is discarded.
        const auto connect = [this](const char* signal, GCallback callback) {
            _handlers.push_back(g_signal_connect_data(
                _channel, signal, callback, new Link{_bridge, weak_from_this()},
                [](gpointer data, GClosure*) { delete static_cast<Link*>(data); }, GConnectFlags(0)));
        };
        connect("on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* text, gpointer data) {
                    auto* link = static_cast<Link*>(data);
                    link->bridge->post(
                        [weak = link->channel, message = std::string(text != nullptr ? text : "")]() {
                            if (auto channel = weak.lock()) {
                                channel->deliver(RtcDataMessage{message, false});
                            }
                        });
                }));
        connect("on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
                    auto* link = static_cast<Link*>(data);
                    gsize size = 0;
                    const auto* raw =
                        static_cast<const char*>(bytes != nullptr ? g_bytes_get_data(bytes, &size) : nullptr);
                    link->bridge->post(
                        [weak = link->channel, message = std::string(raw != nullptr ? raw : "", size)]() {
                            if (auto channel = weak.lock()) {
                                channel->deliver(RtcDataMessage{message, true});
                            }
                        });
                }));
        connect("on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer data) {
                    auto* link = static_cast<Link*>(data);
                    link->bridge->post([weak = link->channel]() {
                        if (auto channel = weak.lock()) {
                            channel->changed(RtcDataChannelState::Open);
                        }
                    });
                }));
        connect("on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer data) {
                    auto* link = static_cast<Link*>(data);
                    link->bridge->post([weak = link->channel]() {
                        if (auto channel = weak.lock()) {
                            channel->changed(RtcDataChannelState::Closed);
                        }
                    });
                }));
    }

    // The main thread has handed the channel to its owner: early messages follow now, in order.
    void announce(const std::function<void(std::shared_ptr<RtcDataChannel>)>& onDataChannel) {
        // Posted after `connectHandlers`, so messages that arrived in between were queued in
        // `_early`; they are delivered here, in arrival order, after the owner got the channel.
        auto self = shared_from_this();
        if (onDataChannel) {
            onDataChannel(self);
        }
        // Set after the owner's callback, so that callback can attach `onMessage` before the first
        // delivery.
        _announced = true;
        for (RtcDataMessage& message : std::exchange(_early, {})) {
            deliver(std::move(message));
        }
    }

    std::string label() const override { return _label; }

    RtcDataChannelState state() const override {
        GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        // Read live from webrtcbin on each call; a read that leaves the value unset counts as
        // Closed.
        g_object_get(_channel, "ready-state", &state, nullptr);
        return mapChannelState(state);
    }

    QCoro::Task<> send(std::string text) override {
        if (state() != RtcDataChannelState::Open) {
            throw StateError("data channel not open");
        }
        GError* error = nullptr;
        // The whole send happens within this call; a refusal becomes a StateError carrying
        // webrtcbin's reason.
        if (!gst_webrtc_data_channel_send_string_full(_channel, text.c_str(), &error)) {
            const std::string reason = error != nullptr ? error->message : "send refused";
            g_clear_error(&error);
            throw StateError("data channel send failed: " + reason);
        }
        co_return;
    }

    QCoro::Task<> close() override {
        // Marked before asking webrtcbin, so the Closed notice that follows is known to be our
        // own.
        if (!_closingByUs && state() != RtcDataChannelState::Closed) {
            _closingByUs = true;
            gst_webrtc_data_channel_close(_channel);
        }
        // Also set when the channel was already closed, so a late Closed notice is not taken for
        // the other side leaving.
        _closingByUs = true;
        co_return;
    }

    PendingResult<void> closedResult() const { return _closed; }

private:
    void deliver(RtcDataMessage message) {
        if (!_announced) {
            // Kept until `announce`, so the owner sees no message before it has the channel.
            _early.push_back(std::move(message));
            return;
        }
        if (onMessage) {
            onMessage(std::move(message));
        }
    }

    void changed(RtcDataChannelState state) {
        if (state == RtcDataChannelState::Closed) {
            // Wakes `closeSteps`, which waits on this result for each channel it closes.
            _closed.resolve();
            if (!_closingByUs) {
                // webrtcbin reports no connection change when the other side goes away; its
                // channel close is the first sign.
                if (auto connection = _connection.lock()) {
                    connection->unexpectedChannelClose();
                }
            }
        }
        if (onStateChange) {
            onStateChange(state);
        }
    }

    GstWebRTCDataChannel* _channel;
    std::shared_ptr<Bridge> _bridge;
    std::weak_ptr<GstWebRtcPeerConnection::Impl> _connection;
    std::vector<gulong> _handlers;
    std::string _label;
    bool _announced;
    std::vector<RtcDataMessage> _early;
    bool _closingByUs = false;
    PendingResult<void> _closed;
};

namespace {

struct ConnectionLink {
    // Handed to each connection-level signal; the weak Impl lets queued work find the connection
    // gone.
    std::shared_ptr<Bridge> bridge;
    std::weak_ptr<GstWebRtcPeerConnection::Impl> impl;
};

void freeConnectionLink(gpointer data, GClosure*) {
    delete static_cast<ConnectionLink*>(data);
}

// The elements a webrtcbin data session needs; `create` refuses to start when any of them is
// absent.
const char* const kNeededElements[] = {"webrtcbin",   "nicesrc",     "nicesink",  "dtlsenc", "dtlsdec",
                                       "dtlssrtpenc", "dtlssrtpdec", "srtpenc",   "srtpdec", "sctpenc",
                                       "sctpdec",     "rtpbin",      "rtpfunnel", "appsrc",  "queue"};

} // namespace

std::vector<std::string> GstWebRtcPeerConnection::neededElements() {
    return std::vector<std::string>(std::begin(kNeededElements), std::end(kNeededElements));
}

std::vector<std::string> GstWebRtcPeerConnection::missingElements(const std::vector<std::string>& needed) {
    ensureGstInit();
    std::vector<std::string> missing;
    for (const std::string& name : needed) {
        // A found factory comes back with a reference, released at once.
        GstElementFactory* factory = gst_element_factory_find(name.c_str());
        if (factory == nullptr) {
            missing.emplace_back(name);
        } else {
            gst_object_unref(factory);
        }
    }
    return missing;
}

RtcPeerConnectionFactory GstWebRtcPeerConnection::factory(GstWebRtcOptions options) {
    // Each call copies the captured options into `create`, so every connection starts from the
    // same settings.
    return [options](Json configuration) { return create(std::move(configuration), options); };
}

GstWebRtcPeerConnection::GstWebRtcPeerConnection(std::shared_ptr<Impl> impl) : _impl(std::move(impl)) {
    // Lets callbacks reach the public object until its destructor clears this.
    _impl->owner = this;
}

GstWebRtcPeerConnection::~GstWebRtcPeerConnection() {
    // Cleared first, so callbacks already queued find no owner and call out to nobody; the
    // pipeline then stops without being waited for.
    _impl->owner = nullptr;
    _impl->closed = true;
    _impl->teardownInBackground();
}

bool GstWebRtcPeerConnection::teardownTimedOut() const {
    return _impl->teardownTimedOut;
}

QCoro::Task<std::shared_ptr<RtcPeerConnection>> GstWebRtcPeerConnection::create(Json configuration,
                                                                                GstWebRtcOptions options) {
    // Checked once per process, on the first call; plugins installed later are not seen until
    // restart.
    static const std::string missing = []() {
        std::string names;
        for (const std::string& name : missingElements()) {
            names += (names.empty() ? "" : ", ") + name;
        }
        return names;
    }();
    if (!missing.empty()) {
        // Distributions split these across packages: the failure names the ones to install.
        throw StateError("missing GStreamer elements: " + missing);
    }
    if (!options.timers) {
        options.timers = std::make_shared<QtTimerFactory>();
    }
    auto impl = std::make_shared<Impl>();
    impl->options = options;
    // Posted work runs on the thread that owns `context`, the one that called `create`.
    impl->bridge->context = impl->context.get();
    impl->pipeline = gst_pipeline_new(nullptr);
    impl->webrtc = gst_element_factory_make("webrtcbin", nullptr);
    // Throwing here drops `impl`, whose destructor tears down the pipeline if one was made.
    if (impl->pipeline == nullptr || impl->webrtc == nullptr) {
        throw StateError("webrtcbin cannot be created");
    }
    gst_bin_add(GST_BIN(impl->pipeline), impl->webrtc);
    // Max-bundle carries every media section over one transport, the single path `getStats`
    // follows.
    g_object_set(impl->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

    const WebRtcBinIceServers servers = translateIceServers(configuration.value("iceServers", Json::array()));
    if (servers.stunServer) {
        g_object_set(impl->webrtc, "stun-server", servers.stunServer->c_str(), nullptr);
    }
    for (const std::string& turn : servers.turnServers) {
        gboolean added = FALSE;
        g_signal_emit_by_name(impl->webrtc, "add-turn-server", turn.c_str(), &added);
    }
    if (options.loopbackOnly) {
        GObject* ice = nullptr;
        // Each object read through g_object_get comes back with a reference, released below.
        g_object_get(impl->webrtc, "ice-agent", &ice, nullptr);
        if (ice != nullptr) {
            g_object_set(ice, "ice-tcp", FALSE, nullptr);
            NiceAgent* agent = nullptr;
            g_object_get(ice, "agent", &agent, nullptr);
            if (agent != nullptr) {
                // No UPnP port mapping either: it would talk to routers beyond this machine.
                if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp") != nullptr) {
                    g_object_set(agent, "upnp", FALSE, nullptr);
                }
                // libnice skips 127.0.0.1 unless asked; once an address is given it gathers only there.
                NiceAddress address;
                nice_address_init(&address);
                nice_address_set_from_string(&address, "127.0.0.1");
                nice_agent_add_local_address(agent, &address);
                g_object_unref(agent);
            }
            gst_object_unref(ice);
        }
    }

    // A fresh link per signal, since each is freed on its own when its handler is disconnected.
    auto link = [&impl]() { return new ConnectionLink{impl->bridge, impl}; };
    g_signal_connect_data(impl->webrtc, "on-ice-candidate",
                          G_CALLBACK(+[](GstElement*, guint index, gchar* text, gpointer data) {
                              auto* link = static_cast<ConnectionLink*>(data);
                              link->bridge->post([weak = link->impl, index,
                                                  candidate = std::string(text != nullptr ? text : "")]() {
                                  auto impl = weak.lock();
                                  // Candidates that arrive after close, or with no listener, are
                                  // dropped.
                                  if (!impl || impl->closed || impl->owner == nullptr ||
                                      !impl->owner->onIceCandidate) {
                                      return;
                                  }
                                  RtcIceCandidate out;
                                  out.candidate = candidate;
                                  out.sdpMLineIndex = static_cast<int>(index);
                                  // The mid comes from the own description's m-line; with no such
                                  // line or an empty mid only the index is sent.
                                  if (index < impl->localMids.size() && !impl->localMids[index].empty()) {
                                      out.sdpMid = impl->localMids[index];
                                  }
                                  impl->owner->onIceCandidate(out);
                              });
                          }),
                          link(), freeConnectionLink, GConnectFlags(0));
    g_signal_connect_data(impl->webrtc, "on-data-channel",
                          G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* raw, gpointer data) {
                              auto* link = static_cast<ConnectionLink*>(data);
                              // The signal's channel is borrowed, so a reference of our own is
                              // taken.
                              auto channel = std::make_shared<GstDataChannel>(
                                  GST_WEBRTC_DATA_CHANNEL(gst_object_ref(raw)), link->bridge, link->impl,
                                  false);
                              // Connected here, on the GStreamer thread and before anything is
                              // posted, so a message right behind the channel lands in `_early`
                              // instead of being lost.
                              channel->connectHandlers();
                              link->bridge->post([weak = link->impl, channel]() {
                                  auto impl = weak.lock();
                                  if (!impl || impl->closed || impl->owner == nullptr) {
                                      // A channel arriving after close is closed, never announced.
                                      spawn(channel->close());
                                      return;
                                  }
                                  impl->channels.push_back(channel);
                                  channel->announce(impl->owner->onDataChannel);
                              });
                          }),
                          link(), freeConnectionLink, GConnectFlags(0));
    g_signal_connect_data(impl->webrtc, "notify::connection-state",
                          G_CALLBACK(+[](GstElement* webrtc, GParamSpec*, gpointer data) {
                              auto* link = static_cast<ConnectionLink*>(data);
                              GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
                              // Read on the GStreamer thread; only the value crosses to the main
                              // thread.
                              g_object_get(webrtc, "connection-state", &state, nullptr);
                              link->bridge->post([weak = link->impl, state]() {
                                  auto impl = weak.lock();
                                  if (impl && !impl->closed && impl->owner != nullptr &&
                                      impl->owner->onConnectionState) {
                                      impl->owner->onConnectionState(mapState(state));
                                  }
                              });
                          }),
                          link(), freeConnectionLink, GConnectFlags(0));

    // Only an outright failure counts; an asynchronous change to PLAYING is taken as started.
    if (gst_element_set_state(impl->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        throw StateError("webrtcbin pipeline does not start");
    }
    std::shared_ptr<RtcPeerConnection> connection(new GstWebRtcPeerConnection(impl));
    co_return connection;
}

namespace {

// Runs one webrtcbin action that answers through a promise; `read` turns the reply into a value
// or an error text on the GStreamer thread.
template <class T>
QCoro::Task<T> promiseCall(GstWebRtcPeerConnection::Impl& impl, const char* action,
                           std::function<void(GstPromise*)> emit,
                           std::function<std::variant<T, std::string>(const GstStructure*)> read) {
    // Refused before anything is registered when the connection is closing or torn down.
    if (impl.closed || impl.webrtc == nullptr) {
        throw StateError(std::string(action) + ": connection closed");
    }
    PendingResult<T> result;
    // Lets `closeSteps` fail this call if webrtcbin never answers it.
    impl.abandon.push_back([result]() mutable { result.fail(StateError("connection closed")); });
    auto* context = new PromiseContext{
        impl.bridge, [result, read, action](GstPromise* promise) mutable {
            // `read` runs on the GStreamer thread while the reply is valid; the outcome sits
            // behind a shared pointer so the posted function stays copyable.
            auto outcome = std::make_shared<std::variant<T, std::string>>(read(promiseReply(promise)));
            return std::function<void()>([result, outcome, action]() mutable {
                // Index 0 is the value, index 1 the error text, which becomes a StateError naming
                // the action.
                if (outcome->index() == 0) {
                    result.resolve(std::get<0>(std::move(*outcome)));
                } else {
                    result.fail(StateError(std::string(action) + ": " + std::get<1>(*outcome)));
                }
            });
        }};
    // The context travels with the promise and GStreamer frees it through `freePromiseContext`.
    emit(gst_promise_new_with_change_func(promiseChanged, context, freePromiseContext));
    co_return co_await result;
}

std::variant<RtcSessionDescription, std::string> readDescription(const GstStructure* reply,
                                                                 const char* field) {
    if (reply == nullptr) {
        return std::string("no reply");
    }
    GstWebRTCSessionDescription* description = nullptr;
    // `field` is "offer" or "answer", used both to read the reply and as the returned
    // description's type.
    gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    if (description == nullptr || description->sdp == nullptr) {
        // e.g. a second offer on a connected webrtcbin yields a NULL answer
        if (description != nullptr) {
            gst_webrtc_session_description_free(description);
        }
        return std::string("no description");
    }
    // The text is copied into the result before the GStreamer string and description are freed.
    gchar* text = gst_sdp_message_as_text(description->sdp);
    RtcSessionDescription out{field, text != nullptr ? text : ""};
    g_free(text);
    gst_webrtc_session_description_free(description);
    return out;
}

std::variant<bool, std::string> readSetResult(const GstStructure* reply) {
    // Only an "error" field counts as refusal; a reply without one, or no reply at all, is taken
    // as success.
    if (reply != nullptr && gst_structure_has_field(reply, "error")) {
        GError* error = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        const std::string message = error != nullptr ? error->message : "refused";
        g_clear_error(&error);
        return message;
    }
    return true;
}

} // namespace

QCoro::Task<std::shared_ptr<RtcDataChannel>> GstWebRtcPeerConnection::createDataChannel(std::string label) {
    if (_impl->closed || _impl->webrtc == nullptr) {
        throw StateError("createDataChannel: connection closed");
    }
    GstWebRTCDataChannel* raw = nullptr;
    // The signal returns a new channel owned by the caller, taken over by `GstDataChannel` without
    // another reference.
    g_signal_emit_by_name(_impl->webrtc, "create-data-channel", label.c_str(), nullptr, &raw);
    if (raw == nullptr) {
        throw StateError("createDataChannel: webrtcbin refused the channel");
    }
    // Made by us, so it counts as announced: the caller gets it directly, not through
    // `onDataChannel`.
    auto channel = std::make_shared<GstDataChannel>(raw, _impl->bridge, _impl, true);
    channel->connectHandlers();
    _impl->channels.push_back(channel);
    std::shared_ptr<RtcDataChannel> out = channel;
    co_return out;
}

QCoro::Task<RtcSessionDescription> GstWebRtcPeerConnection::createOffer(Json) {
    // The copies keep the Impl and the element for the coroutine's life, even if the public object
    // is dropped while it waits.
    auto impl = _impl;
    GstElement* webrtc = impl->webrtc;
    // Built as a named task: temporaries inside a co_await expression are destroyed twice (g++ 12).
    QCoro::Task<RtcSessionDescription> call = promiseCall<RtcSessionDescription>(
        *impl, "createOffer",
        [webrtc](GstPromise* promise) { g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise); },
        [](const GstStructure* reply) { return readDescription(reply, "offer"); });
    co_return co_await call;
}

QCoro::Task<RtcSessionDescription> GstWebRtcPeerConnection::createAnswer(Json) {
    auto impl = _impl;
    GstElement* webrtc = impl->webrtc;
    QCoro::Task<RtcSessionDescription> call = promiseCall<RtcSessionDescription>(
        *impl, "createAnswer",
        [webrtc](GstPromise* promise) { g_signal_emit_by_name(webrtc, "create-answer", nullptr, promise); },
        [](const GstStructure* reply) { return readDescription(reply, "answer"); });
    co_return co_await call;
}

namespace {

QCoro::Task<> setDescription(GstWebRtcPeerConnection::Impl& impl, const char* action,
                             RtcSessionDescription description) {
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(description.sdp.c_str(), &sdp) != GST_SDP_OK) {
        throw StateError(std::string(action) + ": malformed SDP");
    }
    // Any type other than "offer" is sent as an answer.
    const GstWebRTCSDPType type =
        description.type == "offer" ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER;
    // The new description takes ownership of `sdp`; freeing it below frees both.
    GstWebRTCSessionDescription* gstDescription = gst_webrtc_session_description_new(type, sdp);
    GstElement* webrtc = impl.webrtc;
    // Any action other than "setLocalDescription" sets the remote description.
    const std::string signal =
        std::string(action) == "setLocalDescription" ? "set-local-description" : "set-remote-description";
    std::exception_ptr failure;
    try {
        QCoro::Task<bool> call = promiseCall<bool>(
            impl, action,
            [webrtc, gstDescription, signal](GstPromise* promise) {
                g_signal_emit_by_name(webrtc, signal.c_str(), gstDescription, promise);
            },
            readSetResult);
        co_await call;
    } catch (...) {
        failure = std::current_exception();
    }
    // Freed on both paths: a failure is held until after the free and then rethrown.
    gst_webrtc_session_description_free(gstDescription);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace

QCoro::Task<> GstWebRtcPeerConnection::setLocalDescription(RtcSessionDescription description) {
    auto impl = _impl;
    // Recorded before the call, so candidates mapped meanwhile already see the new mids, even if
    // webrtcbin then refuses the description.
    impl->localMids = sdpMids(description.sdp);
    co_await setDescription(*impl, "setLocalDescription", std::move(description));
}

QCoro::Task<> GstWebRtcPeerConnection::setRemoteDescription(RtcSessionDescription description) {
    auto impl = _impl;
    impl->remoteMids = sdpMids(description.sdp);
    co_await setDescription(*impl, "setRemoteDescription", std::move(description));
}

QCoro::Task<> GstWebRtcPeerConnection::addIceCandidate(RtcIceCandidate candidate) {
    // A closed connection also takes candidates silently.
    if (_impl->closed || _impl->webrtc == nullptr || !candidate.candidate || candidate.candidate->empty()) {
        co_return; // an empty candidate only marks the end of the other side's gathering
    }
    guint index = 0;
    if (candidate.sdpMLineIndex) {
        index = static_cast<guint>(*candidate.sdpMLineIndex);
    } else if (candidate.sdpMid) {
        // webrtcbin knows candidates only by m-line: find the mid among the media. An answer
        // mirrors the offer's media, so the own description serves until the remote one is set.
        const auto indexIn = [&](const std::vector<std::string>& mids) -> std::optional<guint> {
            const auto found = std::find(mids.begin(), mids.end(), *candidate.sdpMid);
            return found == mids.end() ? std::nullopt
                                       : std::optional<guint>(static_cast<guint>(found - mids.begin()));
        };
        // The remote mids are tried first: with remote mids {"0", "1"} a candidate for mid "1"
        // goes to index 1.
        const auto found =
            indexIn(_impl->remoteMids) ? indexIn(_impl->remoteMids) : indexIn(_impl->localMids);
        if (!found) {
            throw StateError("addIceCandidate: unknown sdpMid");
        }
        index = *found;
    }
    g_signal_emit_by_name(_impl->webrtc, "add-ice-candidate", index, candidate.candidate->c_str());
}

QCoro::Task<std::vector<RtcStatsReport>> GstWebRtcPeerConnection::getStats() {
    std::vector<RtcStatsReport> reports;
    if (_impl->closed || _impl->webrtc == nullptr) {
        co_return reports;
    }
    // A data-only session gets no transport statistics from webrtcbin 1.22: build them from the
    // selected ICE pair, reached through the SCTP, DTLS and ICE transports.
    GObject* sctp = nullptr;
    GObject* dtls = nullptr;
    GObject* iceTransport = nullptr;
    GObject* stream = nullptr;
    GstWebRTCICE* ice = nullptr;
    // Each object read here holds a reference, released at the end whether or not a pair was
    // found.
    g_object_get(_impl->webrtc, "sctp-transport", &sctp, nullptr);
    if (sctp != nullptr) {
        g_object_get(sctp, "transport", &dtls, nullptr);
    }
    if (dtls != nullptr) {
        g_object_get(dtls, "transport", &iceTransport, nullptr);
    }
    if (iceTransport != nullptr &&
        g_object_class_find_property(G_OBJECT_GET_CLASS(iceTransport), "stream") != nullptr) {
        g_object_get(iceTransport, "stream", &stream, nullptr);
    }
    g_object_get(_impl->webrtc, "ice-agent", &ice, nullptr);
    GstWebRTCICECandidateStats* local = nullptr;
    GstWebRTCICECandidateStats* remote = nullptr;
    // The pair is asked for only when both the agent and the stream were found, and counts only
    // with both candidate stats present.
    const bool selected =
        ice != nullptr && stream != nullptr &&
        gst_webrtc_ice_get_selected_pair(ice, GST_WEBRTC_ICE_STREAM(stream), &local, &remote) &&
        local != nullptr && remote != nullptr;
    if (selected) {
        const auto candidate = [](const char* id, const char* type, const GstWebRTCICECandidateStats* stats) {
            return RtcStatsReport{id, type,
                                  Json{{"candidateType", stats->type != nullptr ? stats->type : ""},
                                       {"address", stats->ipaddr != nullptr ? stats->ipaddr : ""},
                                       {"port", stats->port},
                                       {"protocol", stats->proto != nullptr ? stats->proto : ""}}};
        };
        // Fixed ids link the four reports: the transport names pair CP01, which names candidates
        // CL01 and CR01.
        reports.push_back(RtcStatsReport{"T01", "transport", Json{{"selectedCandidatePairId", "CP01"}}});
        reports.push_back(RtcStatsReport{"CP01", "candidate-pair",
                                         Json{{"localCandidateId", "CL01"},
                                              {"remoteCandidateId", "CR01"},
                                              {"state", "succeeded"},
                                              {"nominated", true}}});
        reports.push_back(candidate("CL01", "local-candidate", local));
        reports.push_back(candidate("CR01", "remote-candidate", remote));
    }
    if (local != nullptr) {
        gst_webrtc_ice_candidate_stats_free(local);
    }
    if (remote != nullptr) {
        gst_webrtc_ice_candidate_stats_free(remote);
    }
    for (GObject* object : {sctp, dtls, iceTransport, stream}) {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
    if (ice != nullptr) {
        gst_object_unref(ice);
    }
    co_return reports;
}

namespace {

QCoro::Task<> awaitPending(PendingResult<void> pending) {
    co_await pending;
}

QCoro::Task<> closeSteps(std::shared_ptr<GstWebRtcPeerConnection::Impl> impl) {
    // Channels first, so the other side sees a clean close rather than a vanished peer; they get
    // a quarter of the time limit, the pipeline what is left.
    std::vector<PendingResult<void>> channelsClosed;
    // The closed results are collected while each live channel is asked to close; the waits come
    // after every close was sent.
    for (const auto& weak : impl->channels) {
        if (auto channel = weak.lock()) {
            channelsClosed.push_back(channel->closedResult());
            co_await channel->close();
        }
    }
    for (auto& closed : channelsClosed) {
        bool late = false;
        try {
            // Each wait gets a quarter of the limit: with 2000 ms, up to 500 ms per channel, while
            // the whole close stays within 2000 ms.
            co_await withTimeout(awaitPending(closed), impl->options.teardownLimitMs / 4,
                                 *impl->options.timers);
        } catch (...) {
            late = true;
        }
        if (late) {
            break; // the pipeline goes down anyway
        }
    }
    // Calls still waiting on webrtcbin are failed before the pipeline goes, since their replies
    // could no longer be posted once the bridge is cut.
    for (auto& fail : std::exchange(impl->abandon, {})) {
        fail();
    }
    PendingResult<void> stopped;
    // `stopped` resolves on the main thread once the pipeline is down.
    impl->teardownInBackground(stopped);
    co_await stopped;
}

QCoro::Task<> boundedClose(std::shared_ptr<GstWebRtcPeerConnection::Impl> impl) {
    bool timedOut = false;
    try {
        // The whole close is bounded; past the limit the caller goes on while the teardown thread
        // is still running.
        co_await withTimeout(closeSteps(impl), impl->options.teardownLimitMs, *impl->options.timers);
    } catch (...) {
        timedOut = true; // the teardown thread finishes on its own
    }
    // Reported by `teardownTimedOut()`.
    impl->teardownTimedOut = timedOut;
}

} // namespace

QCoro::Task<> GstWebRtcPeerConnection::close() {
    auto impl = _impl;
    if (!impl->closing) {
        // Set at once, so calls made while the close runs are refused.
        impl->closed = true;
        impl->closing = Shared<void>(boundedClose(impl));
    }
    // Every caller awaits the same run, so `close` may be called any number of times.
    Shared<void> closing = *impl->closing;
    co_await closing;
}

} // namespace lumaret
