#pragma once

// What the end-to-end tests share: the relay the CTest fixture "dev_relay" started, devices that
// talk to it through the real ApiClient, and the relay's control API.

#include "core/base64.h"
#include "core/client_policy.h"
#include "core/crypto_service.h"
#include "core/json.h"
#include "core/records.h"
#include "services/api_client.h"
#include "services/http_client.h"

#include "support/task_helpers.h"

#include <QDateTime>
#include <QFile>
#include <QNetworkProxy>
#include <QSslCertificate>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace lumaret::test {

// What the dev_relay fixture wrote about the relay it started.
struct RelayRuntime {
    std::string baseUrl;
    std::string entryUrl;
    std::string controlUrl;
    std::string accessCode;
    QList<QSslCertificate> ca;
};

// The relay named by LUMARET_DEV_RELAY_RUNTIME; none when the variable is unset (a run by hand).
// CTest always sets it, so there a missing or unreadable file is an error, never a reason to skip.
inline std::optional<RelayRuntime> relayRuntime() {
    const char* path = std::getenv("LUMARET_DEV_RELAY_RUNTIME");
    if (path == nullptr) {
        return std::nullopt;
    }
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(std::string("the relay's runtime file cannot be read: ") + path);
    }
    const Json runtime = parseJson(file.readAll().toStdString());
    return RelayRuntime{
        runtime.at("baseUrl").get<std::string>(), runtime.at("entryUrl").get<std::string>(),
        runtime.at("controlUrl").get<std::string>(), runtime.value("accessCode", std::string()),
        QSslCertificate::fromPath(QString::fromStdString(runtime.at("caFile").get<std::string>()))};
}

// The key the relay signs policies with: the one its runtime file names, else the built-in key.
inline std::string relayPolicyKey() {
    const char* path = std::getenv("LUMARET_DEV_RELAY_RUNTIME");
    QFile file(QString::fromLocal8Bit(path == nullptr ? "" : path));
    if (path == nullptr || !file.open(QIODevice::ReadOnly)) {
        return std::string(kBuiltInPolicyKey);
    }
    return parseJson(file.readAll().toStdString()).value("policyPublicKey", std::string(kBuiltInPolicyKey));
}

// Service-client settings for a chat controller on the relay: straight to its main listener,
// trusting its development CA.
inline std::function<ApiClientOptions(const std::string&)> relayApiOptions(const RelayRuntime& relay) {
    return [relay](const std::string&) {
        HttpClientOptions http;
        http.extraCaCertificates = relay.ca;
        ApiClientOptions api;
        api.client =
            std::make_unique<HttpClient>(QUrl(QString::fromStdString(relay.baseUrl)),
                                         QList<QNetworkProxy>{QNetworkProxy(QNetworkProxy::NoProxy)}, http);
        return api;
    };
}

// Tests against the relay: skipped only when run by hand without it.
class DevRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::optional<RelayRuntime> found;
        ASSERT_NO_THROW(found = relayRuntime());
        if (!found) {
            GTEST_SKIP() << "no development relay (run through CTest with the dev_relay fixture)";
        }
        relay = std::move(*found);
    }

    RelayRuntime relay;
};

// A call of the relay's control API (plain HTTP on loopback): the reply's JSON. Anything but 200
// raises, so a test never goes on with a fault that was not installed.
inline Json relayControl(const RelayRuntime& relay, const std::string& method, const std::string& path,
                         const std::optional<Json>& body = std::nullopt) {
    HttpClient http(std::nullopt, {QNetworkProxy(QNetworkProxy::NoProxy)});
    HttpRequest request;
    request.method = QByteArray::fromStdString(method);
    request.url = QUrl(QString::fromStdString(relay.controlUrl + path));
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = QByteArray::fromStdString(compactJson(*body));
    }
    const HttpResponse response = run(http.send(std::move(request)));
    if (response.status != 200) {
        throw std::runtime_error("control " + method + " " + path + ": " + std::to_string(response.status) +
                                 " " + response.body.toStdString());
    }
    return parseJson(response.body.toStdString());
}

// A fault rule for the relay (see tools/dev-relay/README.md).
inline void installFault(const RelayRuntime& relay, const Json& rule) {
    relayControl(relay, "POST", "/faults", rule);
}

// Client options that send requests straight to the relay's main listener, trusting its
// development CA.
inline ApiClientOptions directRelayOptions(const RelayRuntime& relay) {
    HttpClientOptions http;
    http.extraCaCertificates = relay.ca;
    ApiClientOptions options;
    options.registrationCode = relay.accessCode;
    options.client =
        std::make_unique<HttpClient>(QUrl(QString::fromStdString(relay.baseUrl)),
                                     QList<QNetworkProxy>{QNetworkProxy(QNetworkProxy::NoProxy)}, http);
    return options;
}

// One device on the relay: a fresh identity and an ApiClient that talks straight to the relay's
// main listener and trusts its development CA.
struct RelayDevice {
    explicit RelayDevice(const RelayRuntime& relay)
        : server(relay.baseUrl), identity(std::make_shared<Identity>(crypto.identity())) {
        client = std::make_shared<ApiClient>(server, identity, crypto, directRelayOptions(relay));
    }

    const std::string& deviceId() const { return identity->deviceId; }

    // POST /v1/devices, as every pass of the chat engine starts.
    void registerDevice() {
        run(client->request("POST", "/v1/devices",
                            Json{{"displayName", "临时·ABCDEF"},
                                 {"encryptionPublicKey", crypto.encryptionIdentity().encryptionPublicKey}}));
    }

    // A new group owned by this device.
    Group createGroup(const std::string& name) {
        const Json reply =
            run(client->request("POST", "/v1/groups", Json{{"groupId", crypto.uuidV4()}, {"name", name}}));
        return Group::fromJson(reply, server);
    }

    // The owner (this device) invites and `joiner` redeems the invitation as its code would let it:
    // the secret's hash goes to the relay, the secret itself only to the joiner. The joiner's view
    // of the group.
    Group invite(RelayDevice& joiner, const Group& group) {
        const Bytes secret = crypto.randomBytes(32);
        const std::string inviteId = crypto.uuidV4();
        run(client->request("POST", "/v1/groups/" + group.groupId + "/invites",
                            Json{{"inviteId", inviteId},
                                 {"secretHash", crypto.hash(secret)},
                                 {"expiresAt", QDateTime::currentMSecsSinceEpoch() + 86400000},
                                 {"maxUses", 49},
                                 {"keyEpoch", group.keyEpoch}}));
        const Json reply = run(joiner.client->request(
            "POST", "/v1/groups/" + group.groupId + "/join",
            Json{{"inviteId", inviteId}, {"secret", b64(secret)}, {"keyEpoch", group.keyEpoch}}));
        return Group::fromJson(reply, joiner.server);
    }

    CryptoService crypto;
    std::string server;
    std::shared_ptr<Identity> identity;
    std::shared_ptr<ApiClient> client;
};

} // namespace lumaret::test
