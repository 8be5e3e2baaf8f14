/*
 * Carries method calls and event streams between host handlers and library listeners, with every
 * answer and event delivered on the main thread through the event loop. invokeMethod wraps a
 * PendingResult in a shared MethodReply::State, passes a reply handle to the channel's handler and
 * awaits the result. listen registers listeners by id, starts the stream handler's onListen for
 * the first listener of a period, and gives it an EventSink whose Target remembers that period.
 * Sink posts reach dispatch only while the messenger's _life token exists and the period still
 * matches. Removing the last listener, or an end of stream, closes the period by advancing the
 * counter, so older sinks fall silent.
 */
#include "services/messenger.h"

#include "services/pending_result.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>
#include <vector>

namespace lumaret {

namespace {

// Runs `fn` on the main thread once the current stack has unwound, from whichever thread asks.
void onMainThread(std::function<void()> fn) {
    // Without an application (shutting down) there is no caller left to answer.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
    }
}

} // namespace

// ---------------------------------------------------------------------------- method calls

struct MethodReply::State {
    // Copies of a PendingResult share one state, so the copy captured by answer settles the
    // caller's result even after this State is gone.
    PendingResult<ChannelValue> pending;
    std::string channel;
    std::string method;
    // exchange(true) returns the previous value, so across threads only the first of success,
    // error, notImplemented or the destructor sees false and answers.
    std::atomic<bool> answered = false;

    State(PendingResult<ChannelValue> result, std::string channelName, std::string methodName)
        : pending(std::move(result)), channel(std::move(channelName)), method(std::move(methodName)) {}

    // Runs when the last MethodReply copy is released; a call that nobody answered fails here
    // instead of leaving its caller waiting.
    ~State() {
        if (!answered.exchange(true)) {
            answer(
                std::make_exception_ptr(ChannelError("no_reply", "The handler dropped the call unanswered")));
        }
    }

    void answer(std::exception_ptr error, ChannelValue value = {}) {
        // The queued closure holds its own copies of the handle, error and value, so settling the
        // result never touches this State.
        onMainThread([pending = pending, error, value = std::move(value)]() mutable {
            if (error) {
                pending.fail(error);
            } else {
                pending.resolve(std::move(value));
            }
        });
    }
};

void MethodReply::success(ChannelValue value) const {
    if (!_state->answered.exchange(true)) {
        _state->answer(nullptr, std::move(value));
    }
}

void MethodReply::error(std::string code, std::string message, ChannelValue details) const {
    if (!_state->answered.exchange(true)) {
        _state->answer(
            std::make_exception_ptr(ChannelError(std::move(code), std::move(message), std::move(details))));
    }
}

void MethodReply::notImplemented() const {
    if (!_state->answered.exchange(true)) {
        // The stored names build the message, for example "No implementation found for method ping
        // on channel app/status".
        _state->answer(std::make_exception_ptr(MissingPluginError(_state->channel, _state->method)));
    }
}

// ---------------------------------------------------------------------------- event channels

struct Messenger::EventChannel {
    std::optional<StreamHandler> handler;
    std::map<std::uint64_t, EventListener> listeners;
    // The arguments of the listen that started the current period; onCancel receives them when the
    // period ends.
    ChannelValue arguments;
    bool listening = false;
    // Moves on whenever a listening period ends, so a stale sink falls silent.
    std::uint64_t period = 0;
};

// life is a weak reference to the messenger's _life token, which expires when the messenger is
// destroyed, so queued posts are then dropped. period is the channel's period when the sink was
// made.
struct EventSink::Target {
    std::weak_ptr<int> life;
    Messenger* messenger;
    std::string channel;
    std::uint64_t period;

    // Everything is captured by value and life is checked on the main thread, so a post queued
    // before the messenger died never reaches it.
    void post(std::function<void(EventListener&)> deliver, bool ends) const {
        onMainThread([life = life, messenger = messenger, channel = channel, period = period,
                      deliver = std::move(deliver), ends]() {
            if (!life.expired()) {
                messenger->dispatch(channel, period, deliver, ends);
            }
        });
    }
};

void EventSink::success(ChannelValue event) const {
    _target->post(
        [event = std::move(event)](EventListener& listener) {
            if (listener.onEvent) {
                listener.onEvent(event);
            }
        },
        false);
}

void EventSink::error(std::string code, std::string message, ChannelValue details) const {
    // The exception is built once here and the same pointer goes to every listener.
    auto failure =
        std::make_exception_ptr(ChannelError(std::move(code), std::move(message), std::move(details)));
    _target->post(
        [failure](EventListener& listener) {
            if (listener.onError) {
                listener.onError(failure);
            }
        },
        false);
}

void EventSink::endOfStream() const {
    // ends=true tells dispatch to close the period after onDone reaches all listeners.
    _target->post(
        [](EventListener& listener) {
            if (listener.onDone) {
                listener.onDone();
            }
        },
        true);
}

EventSubscription::EventSubscription(EventSubscription&& other) noexcept : _cancel(std::move(other._cancel)) {
    // A moved-from std::function has an unspecified state, so it is cleared explicitly to make the
    // source inactive.
    other._cancel = nullptr;
}

EventSubscription& EventSubscription::operator=(EventSubscription&& other) noexcept {
    if (this != &other) {
        // The listener this subscription held is removed before it takes over the other one.
        cancel();
        _cancel = std::move(other._cancel);
        other._cancel = nullptr;
    }
    return *this;
}

void EventSubscription::cancel() {
    // The callback is taken out before it runs, so a cancel reached again from inside it finds
    // nothing and the listener is removed at most once.
    if (auto cancel = std::move(_cancel)) {
        _cancel = nullptr;
        cancel();
    }
}

// ---------------------------------------------------------------------------- messenger

Messenger::Messenger(QObject* parent) : QObject(parent) {}

Messenger::~Messenger() = default;

Messenger& Messenger::instance() {
    // Created on first use and parented to the application object, so Qt deletes it together with
    // the application.
    static Messenger* messenger = new Messenger(QCoreApplication::instance());
    return *messenger;
}

void Messenger::setMethodHandler(const std::string& channel, MethodHandler handler) {
    if (handler) {
        _methodHandlers[channel] = std::move(handler);
    } else {
        _methodHandlers.erase(channel);
    }
}

void Messenger::setStreamHandler(const std::string& channel, std::optional<StreamHandler> handler) {
    auto& entry = _eventChannels[channel];
    if (!entry) {
        entry = std::make_shared<EventChannel>();
    }
    // Replacing the handler leaves a running period alone: its sinks keep working and listeners
    // are not restarted.
    entry->handler = std::move(handler);
}

QCoro::Task<ChannelValue> Messenger::invokeMethod(std::string channel, std::string method,
                                                  ChannelValue arguments) {
    PendingResult<ChannelValue> pending;
    {
        // The reply is the only owner once the local pointer is reset, so leaving this block
        // before awaiting destroys the State when the handler kept no copy, which answers
        // "no_reply" instead of hanging on the await.
        auto state = std::make_shared<MethodReply::State>(pending, channel, method);
        MethodReply reply(state);
        state.reset();
        auto found = _methodHandlers.find(channel);
        if (found == _methodHandlers.end()) {
            reply.notImplemented();
        } else {
            // A copy: the handler may replace itself while it runs.
            MethodHandler handler = found->second;
            try {
                // A handler that throws after answering changes nothing, because the first answer
                // already won.
                handler(MethodCall{method, std::move(arguments)}, reply);
            } catch (const std::exception& error) {
                reply.error("handler_failed", error.what());
            } catch (...) {
                reply.error("handler_failed");
            }
        }
    }
    // The answer arrives through the event loop even when the handler replied synchronously.
    co_return co_await pending;
}

EventSubscription Messenger::listen(const std::string& channel, EventListener listener,
                                    ChannelValue arguments) {
    auto& slot = _eventChannels[channel];
    if (!slot) {
        slot = std::make_shared<EventChannel>();
    }
    // A reference of its own keeps the channel alive while onListen runs.
    auto entry = slot;
    // Ids are shared by all channels of this messenger and start at 1.
    const std::uint64_t id = ++_lastId;
    entry->listeners.emplace(id, std::move(listener));

    std::weak_ptr<int> life = _life;
    // The cancel closure checks life, so a subscription that outlives the messenger does nothing.
    EventSubscription subscription([this, life, channel, id]() {
        if (!life.expired()) {
            removeListener(channel, id);
        }
    });

    if (!entry->handler) {
        // The error is posted rather than delivered here, so the caller holds its subscription
        // first; a listener cancelled before the post runs receives nothing. The listener stays
        // registered.
        onMainThread([life, this, channel, id]() {
            if (life.expired()) {
                return;
            }
            auto found = _eventChannels.find(channel);
            if (found == _eventChannels.end()) {
                return;
            }
            auto listenerIt = found->second->listeners.find(id);
            if (listenerIt != found->second->listeners.end() && listenerIt->second.onError) {
                listenerIt->second.onError(std::make_exception_ptr(MissingPluginError(channel, "listen")));
            }
        });
        return subscription;
    }
    // Only the first listener of a period starts the stream; later ones join it and their own
    // arguments are ignored.
    if (!entry->listening) {
        entry->listening = true;
        entry->arguments = arguments;
        auto target = std::make_shared<EventSink::Target>();
        target->life = _life;
        target->messenger = this;
        target->channel = channel;
        target->period = entry->period;
        // A copy of the handler: it may replace itself while it runs.
        auto onListen = entry->handler->onListen;
        if (onListen) {
            onListen(arguments, EventSink(target));
        }
    }
    return subscription;
}

bool Messenger::isListening(const std::string& channel) const {
    auto found = _eventChannels.find(channel);
    return found != _eventChannels.end() && found->second->listening;
}

void Messenger::removeListener(const std::string& channel, std::uint64_t id) {
    auto found = _eventChannels.find(channel);
    if (found == _eventChannels.end()) {
        return;
    }
    auto entry = found->second;
    entry->listeners.erase(id);
    // The last listener leaving ends the period: the counter advances first, so this period's
    // sinks are dropped, then onCancel receives the starting arguments.
    if (entry->listeners.empty() && entry->listening) {
        entry->listening = false;
        ++entry->period;
        if (entry->handler && entry->handler->onCancel) {
            auto onCancel = entry->handler->onCancel;
            onCancel(entry->arguments);
        }
    }
}

void Messenger::dispatch(const std::string& channel, std::uint64_t period,
                         std::function<void(EventListener&)> deliver, bool ends) {
    auto found = _eventChannels.find(channel);
    if (found == _eventChannels.end()) {
        return;
    }
    auto entry = found->second;
    // Posts from a closed period are dropped: a sink made in period 2 finds period 3 and delivers
    // nothing.
    if (!entry->listening || entry->period != period) {
        return;
    }
    // Listeners may cancel themselves or others while they handle the event.
    std::vector<std::uint64_t> ids;
    // Ids are collected first so that listeners removed during delivery are skipped and the map is
    // not iterated while it changes.
    for (const auto& [id, listener] : entry->listeners) {
        ids.push_back(id);
    }
    for (auto id : ids) {
        auto listener = entry->listeners.find(id);
        if (listener != entry->listeners.end()) {
            // A copy, so the callback survives its own cancellation.
            EventListener current = listener->second;
            deliver(current);
        }
    }
    // The period check skips this when a listener already cancelled during delivery; for example,
    // period 3 ends with onDone, the last listener cancels inside it and the period becomes 4, so
    // a new period started after that is not cleared. Listeners removed here get no onCancel call.
    if (ends && entry->period == period) {
        entry->listeners.clear();
        entry->listening = false;
        ++entry->period;
    }
}

} // namespace lumaret
