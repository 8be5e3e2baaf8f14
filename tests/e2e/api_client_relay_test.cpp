/*
 * Runs one ApiClient end to end against the development relay, in the order a device uses the
 * service. It performs a health check that also picks the transport, then a signed policy fetch,
 * device registration, group creation and listing, a message page, participation and ICE
 * configuration. It then opens the group socket and finally sends a request the relay refuses.
 */
#include "services/api_client.h"
#include "services/service_transport.h"

#include "e2e/dev_relay.h"
#include "support/service_fixtures.h"
#include "support/task_helpers.h"

#include <QWebSocket>

#include <gtest/gtest.h>

using namespace lumaret;
using namespace lumaret::test;

namespace {

using ApiClientAgainstTheDevRelay = DevRelayTest;

TEST_F(ApiClientAgainstTheDevRelay, SignedRequestsAndTheSocketAreAccepted) {
    CryptoService crypto;
    auto identity = std::make_shared<Identity>(crypto.identity());
    FakeResolver resolver;

    // The relay as the default service: its two listeners race like the endpoint and the entry.
    TransportSelectionOptions selection;
    // Both listeners of the relay are offered, and its development CA is trusted, so either can
    // win the race.
    selection.defaultEndpoint = relay.baseUrl;
    selection.entryEndpoint = relay.entryUrl;
    selection.http.extraCaCertificates = relay.ca;
    ApiClientOptions options;
    options.registrationCode = relay.accessCode;
    options.proxyResolver = resolver.resolver();
    options.transportSelector = selectingWith(selection);
    ApiClient client(relay.baseUrl, identity, crypto, std::move(options));

    // The health check runs transport selection, so a transport exists afterwards.
    run(client.checkHealth());
    ASSERT_TRUE(client.transport());
    // No proxy lookup was made because a direct connection answered first.
    EXPECT_TRUE(resolver.asked.empty()) << "a direct road answered";

    const Json policy = run(client.fetchClientPolicy());
    EXPECT_TRUE(policy.contains("payload") && policy.contains("signature"));

    const Json device =
        run(client.request("POST", "/v1/devices",
                           Json{{"displayName", "临时·ABCDEF"},
                                {"encryptionPublicKey", crypto.encryptionIdentity().encryptionPublicKey}}));
    // The relay answers with the device ID of the identity that signed the request.
    EXPECT_EQ(device.at("deviceId"), identity->deviceId);

    const std::string groupId = crypto.uuidV4();
    const Json group =
        run(client.request("POST", "/v1/groups", Json{{"groupId", groupId}, {"name", "端到端"}}));
    EXPECT_EQ(group.at("ownerId"), identity->deviceId);
    const Json listing = run(client.request("GET", "/v1/groups"));
    // A fresh identity owns exactly the one group just created.
    ASSERT_EQ(listing.at("groups").size(), 1u);
    const Json page = run(client.request("GET", "/v1/groups/" + groupId + "/messages?after=0&limit=100"));
    EXPECT_TRUE(page.at("messages").empty());

    // Only success matters here; the reply is not inspected.
    run(client.request("GET", "/v1/groups/" + groupId + "/participation"));
    const Json ice = run(client.iceConfiguration());
    EXPECT_TRUE(ice.at("iceServers").is_array());

    WebSocketPtr socket = run(client.socket(groupId));
    // The socket is handed back already connected.
    EXPECT_EQ(socket->state(), QAbstractSocket::ConnectedState);

    // A service error keeps its code and status.
    auto refused = runFailure<ApiException>(client.request("GET", "/v1/groups/" + crypto.uuidV4()));
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->status().has_value());
    EXPECT_NE(refused->code(), "request_failed");
}

} // namespace
