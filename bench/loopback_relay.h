#pragma once

// A relay on loopback for the benchmarks that run a whole sync: it serves the envelopes it was
// handed to the group's message fetches and takes acknowledgements; any other request gets the
// server's 404. It answers only the one group it was made for, so a sync of a wrong group fails
// instead of passing for an empty one.

#include "engine/chat_controller.h"

#include "bench_application.h"
#include "open_group.h"

#include "core/json.h"
#include "services/api_client.h"
#include "services/http_client.h"

#include "engine/controller_probe.h"
#include "support/run_task.h"
#include "support/service_fixtures.h"
#include "support/test_https_server.h"

#include <QNetworkProxy>
#include <QUrl>
#include <QUrlQuery>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumaret::bench {

class LoopbackRelay {
public:
    LoopbackRelay() {
        ensureApplication();
        _server = std::make_unique<test::TestHttpsServer>();
        _server->setHandler([this](const test::RecordedRequest& request,
                                   const test::TestResponder& responder) { answer(request, responder); });
    }

    LoopbackRelay(const LoopbackRelay&) = delete;
    LoopbackRelay& operator=(const LoopbackRelay&) = delete;

    // "https://127.0.0.1:port": the server of the groups this relay serves.
    std::string origin() const { return _server->origin(); }

    // From now on, the relay serves `groupId`'s messages.
    void serve(std::string groupId) { _groupId = std::move(groupId); }

    // One relay entry (an envelope's JSON with its "seq" and "storedAt"), served from the next fetch
    // whose cursor lies before its sequence number. Entries come in rising sequence order.
    void hold(Json entry) { _held.push_back(std::move(entry)); }

    int fetches() const { return _fetches; }
    int acks() const { return _acks; }
    // The sequence number of the last acknowledgement, -1 before the first.
    std::int64_t ackedSeq() const { return _ackedSeq; }
    // Requests this relay could not place (a wrong group, path or query).
    int refused() const { return _refused; }

    // Makes `c` take part on this relay as `g`'s group's own device, under a policy signed by a key
    // of its own, with a client pinned to this relay that trusts the test CA. The group must have
    // been made with this relay's origin as its server.
    void connect(ChatController& c, OpenGroup& g) {
        serve(g.group.groupId);
        c.server = origin();
        ChatControllerProbe::acceptPolicy(c, selfSignedPolicy(g.crypto, g.clock->wallMs()));
        ApiClientOptions api;
        api.client = std::make_unique<HttpClient>(QUrl(QString::fromStdString(origin())),
                                                  QList<QNetworkProxy>{QNetworkProxy(QNetworkProxy::NoProxy)},
                                                  test::trustingTestCa());
        c.api = std::make_shared<ApiClient>(origin(), c.identity, g.crypto, std::move(api));
    }

private:
    void answer(const test::RecordedRequest& request, const test::TestResponder& responder) {
        const QUrl target(QString::fromUtf8(request.target));
        const std::string path = target.path().toStdString();
        const std::string group = "/v1/groups/" + _groupId;
        if (request.method == "GET" && path == group + "/messages") {
            const QUrlQuery query(target);
            bool afterRead = false;
            bool limitRead = false;
            const std::int64_t after = query.queryItemValue(QStringLiteral("after")).toLongLong(&afterRead);
            const std::int64_t limit = query.queryItemValue(QStringLiteral("limit")).toLongLong(&limitRead);
            if (afterRead && limitRead && limit > 0) {
                ++_fetches;
                responder.json(200, page(after, limit));
                return;
            }
        } else if (request.method == "POST" && path == group + "/ack") {
            const Json body = Json::parse(request.body.toStdString(), nullptr, false);
            if (body.is_object() && body.contains("seq") && body.at("seq").is_number_integer()) {
                ++_acks;
                _ackedSeq = body.at("seq").get<std::int64_t>();
                responder.json(200, Json::object());
                return;
            }
        }
        ++_refused;
        responder.json(404, Json{{"error", "not_found"}});
    }

    // The held entries after `after`, at most `limit` of them, as the relay's page.
    Json page(std::int64_t after, std::int64_t limit) const {
        Json messages = Json::array();
        std::int64_t next = after;
        bool more = false;
        for (const Json& entry : _held) {
            const std::int64_t seq = entry.at("seq").get<std::int64_t>();
            if (seq <= after) {
                continue;
            }
            if (static_cast<std::int64_t>(messages.size()) == limit) {
                more = true;
                break;
            }
            messages.push_back(entry);
            next = seq;
        }
        return Json{{"messages", std::move(messages)}, {"nextCursor", next}, {"hasMore", more}};
    }

    std::unique_ptr<test::TestHttpsServer> _server;
    std::string _groupId;
    std::vector<Json> _held;
    int _fetches = 0;
    int _acks = 0;
    std::int64_t _ackedSeq = -1;
    int _refused = 0;
};

// Runs one sync of `c`'s open group to its end; the failure's text if it failed.
inline std::optional<std::string> syncToEnd(ChatController& c) {
    try {
        test::runTask(c.syncActive(), 60000);
    } catch (const std::exception& failure) {
        return std::string("the sync failed: ") + failure.what();
    } catch (...) {
        return std::string("the sync failed");
    }
    return std::nullopt;
}

} // namespace lumaret::bench
