/*
 * Tests DefaultConnection, which pairs one built-in service endpoint with a built-in access code.
 * The endpoint is trimmed, lowercased and stripped of the default https port, and an endpoint that
 * is empty, plain http or carries a path leaves the connection unavailable. resolveCode decides
 * which code goes to a given server: for the matching server it can fill an empty code with the
 * built-in one, and for any other server it refuses the built-in code with a FormatError. A
 * connection built without a code neither fills nor refuses.
 */
#include "services/default_connection.h"

#include "core/errors.h"

#include <gtest/gtest.h>

using namespace lumaret;

namespace {

// Shared built-in code for every test here; the resolve test also uses a padded copy to show that
// comparisons use trimmed text.
constexpr const char* kCode = "AbCdEfGhIjKlMnOpQrStUv_-";

TEST(DefaultConnection, NormalisesTheEndpointAndTellsItsOrigin) {
    // Surrounding spaces, the uppercase host and the explicit :443 all vanish from
    // normalizedServer.
    DefaultConnection connection(" https://Relay.Example.com:443 ", kCode);
    EXPECT_EQ(connection.normalizedServer(), "https://relay.example.com");
    EXPECT_TRUE(connection.available());
    // isForServer normalises its argument the same way, so case and a trailing slash still match;
    // another port (8443) or another host does not, and text that is not a URL gives false rather
    // than an error.
    EXPECT_TRUE(connection.isForServer("https://RELAY.example.com/"));
    EXPECT_FALSE(connection.isForServer("https://relay.example.com:8443"));
    EXPECT_FALSE(connection.isForServer("https://other.example.com"));
    EXPECT_FALSE(connection.isForServer("not an address"));

    // Each endpoint here fails normalisation, so the connection has no server, is unavailable and
    // matches nothing, not even the usual endpoint.
    for (const char* endpoint : {"", "   ", "http://relay.example.com", "https://relay.example.com/path"}) {
        SCOPED_TRACE(endpoint);
        DefaultConnection broken(endpoint, kCode);
        EXPECT_FALSE(broken.normalizedServer());
        EXPECT_FALSE(broken.available());
        EXPECT_FALSE(broken.isForServer("https://relay.example.com"));
    }
    // A valid endpoint with a blank code is still unavailable; both parts are needed.
    EXPECT_FALSE(DefaultConnection("https://relay.example.com", "  ").available());
}

struct CodeCase {
    const char* name;
    const char* server;
    const char* code;
    // When true, an empty code for the connection's own server is replaced by the built-in code.
    bool fillDefault;
    const char* expected; // nullptr: the refusal
};

TEST(DefaultConnection, ResolvesTheAccessCode) {
    // The connection keeps its code trimmed: resolving for its own server returns kCode without
    // the padding.
    const std::string padded = " " + std::string(kCode).append(" ");
    DefaultConnection connection("https://relay.example.com", padded);
    // Traces: "  own-code\t" for another server comes back trimmed as "own-code"; "" for
    // relay.example.com:443 with fillDefault becomes kCode because the port normalises away; the
    // same empty code without fillDefault stays ""; a blank code for another server gives "" with
    // no refusal.
    const std::vector<CodeCase> cases{
        {"default code for another service", "https://other.example.com", kCode, false, nullptr},
        {"default code, padded, for another service", "https://other.example.com",
         " AbCdEfGhIjKlMnOpQrStUv_- ", true, nullptr},
        {"default code for its own service", "https://relay.example.com", kCode, false, kCode},
        {"empty code filled for the default service", "https://relay.example.com:443", "", true, kCode},
        {"empty code not filled without fillDefault", "https://relay.example.com", "", false, ""},
        {"empty code for another service", "https://other.example.com", "  ", true, ""},
        {"own code trimmed", "https://other.example.com", "  own-code\t", true, "own-code"},
        {"own code kept for the default service", "https://relay.example.com", "own", true, "own"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal is expected whenever the built-in code, padded or not, is offered for a server
        // other than the connection's own.
        if (c.expected == nullptr) {
            try {
                connection.resolveCode(c.server, c.code, c.fillDefault);
                ADD_FAILURE() << "expected the refusal";
            } catch (const FormatError& error) {
                EXPECT_EQ(error.message(), "内置接入码仅用于默认服务；请填写这个服务自己的接入码");
            }
        } else {
            EXPECT_EQ(connection.resolveCode(c.server, c.code, c.fillDefault), c.expected);
        }
    }
}

TEST(DefaultConnection, ABuildWithoutAccessCodeNeverFillsOrRefuses) {
    // With an empty built-in code, resolveCode passes the caller's code through unchanged: no fill
    // for the own server and no refusal elsewhere.
    DefaultConnection connection("https://relay.example.com", "");
    EXPECT_FALSE(connection.available());
    EXPECT_EQ(connection.resolveCode("https://relay.example.com", "", true), "");
    EXPECT_EQ(connection.resolveCode("https://other.example.com", "x", true), "x");
}

} // namespace
