#include "mesh/peer_authenticator.h"

#include "core/base64.h"
#include "core/errors.h"
#include "mesh_fixtures.h"
#include "support/run_task.h"

#include <QByteArray>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumaret::test {
namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;

std::string failureOf(const std::function<void()>& step) {
    try {
        step();
    } catch (const Error& error) {
        return error.message();
    }
    return "(no failure)";
}

// Ed25519 verification written out with OpenSSL, for a key and a signature in unpadded URL-safe
// Base64, apart from the project's own crypto code.
bool opensslVerifies(const std::string& publicKey, const std::string& text, const std::string& signature) {
    const auto options = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
    const QByteArray key = QByteArray::fromBase64(QByteArray::fromStdString(publicKey), options);
    const QByteArray sig = QByteArray::fromBase64(QByteArray::fromStdString(signature), options);
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.constData()), key.size());
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool verified =
        pkey != nullptr && context != nullptr && sig.size() == 64 &&
        EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, pkey) == 1 &&
        EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(sig.constData()), sig.size(),
                         reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(pkey);
    return verified;
}

class PeerAuthenticatorTest : public ::testing::Test {
public:
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kNow, 0);
    TicketIssuer issuer;
    CryptoService crypto;
    std::shared_ptr<const Identity> a = std::make_shared<Identity>(crypto.identity(crypto.randomBytes(32)));
    std::shared_ptr<const Identity> b = std::make_shared<Identity>(crypto.identity(crypto.randomBytes(32)));
    std::shared_ptr<const Identity> c = std::make_shared<Identity>(crypto.identity(crypto.randomBytes(32)));
    Group group = meshGroup("9b7e1c2a-3d4f-4a5b-8c6d-7e8f9a0b1c2d");
    std::vector<ClientPolicy> observed;

    TicketTerms terms(std::int64_t lifetimeMs = 600000) const {
        return TicketTerms{group.groupId, group.keyEpoch, 3, 7, 7, kNow - 1000, kNow + lifetimeMs};
    }

    std::unique_ptr<PeerAuthenticator> make(const std::shared_ptr<const Identity>& self,
                                            const std::shared_ptr<const Identity>& peer,
                                            std::optional<TicketTerms> own = std::nullopt,
                                            std::optional<std::string> peerKey = std::nullopt) {
        PeerAuthenticatorOptions options;
        options.clock = clock;
        options.policyKey = issuer.policyKey();
        return std::make_unique<PeerAuthenticator>(
            crypto, group, self, [this](const ClientPolicy& policy) { observed.push_back(policy); },
            issuer.ticket(*self, own.value_or(terms()), clock->wallMs()), peer->deviceId,
            peerKey.value_or(peer->publicKey), options);
    }

    static std::optional<Json> receive(PeerAuthenticator& side, const Json& message) {
        return runTask(side.receive(message));
    }

    // Runs the whole exchange in the order the channel delivers it.
    static void handshake(PeerAuthenticator& first, PeerAuthenticator& second) {
        const Json helloFirst = first.hello();
        const Json helloSecond = second.hello();
        const auto proofSecond = receive(second, helloFirst);
        second.markProofSent();
        const auto proofFirst = receive(first, helloSecond);
        first.markProofSent();
        EXPECT_FALSE(receive(first, *proofSecond));
        EXPECT_FALSE(receive(second, *proofFirst));
    }
};

TEST_F(PeerAuthenticatorTest, BothSidesAuthenticateOverOneTranscriptWithTheSmallerIdFirst) {
    auto sideA = make(a, b);
    auto sideB = make(b, a);
    handshake(*sideA, *sideB);
    EXPECT_TRUE(sideA->authenticated());
    EXPECT_TRUE(sideB->authenticated());

    const std::string transcript = sideA->_transcript();
    EXPECT_EQ(transcript, sideB->_transcript());
    const std::string& smaller = std::min(a->deviceId, b->deviceId);
    const std::string& smallerNonce = smaller == a->deviceId ? sideA->nonce() : sideB->nonce();
    EXPECT_EQ(transcript.rfind("lumaret-peer-proof-v2\n" + group.groupId + "\n4\n" + smaller + "\n" +
                                   smallerNonce + "\n",
                               0),
              0u);
    EXPECT_EQ(std::count(transcript.begin(), transcript.end(), '\n'), 8);
    EXPECT_EQ(sideA->nonce().size(), 43u);
    ASSERT_EQ(observed.size(), 2u);

    // Invalidation is final even with both proofs done.
    sideA->invalidate();
    EXPECT_FALSE(sideA->authenticated());
    EXPECT_EQ(failureOf([&] { sideA->hello(); }), kHandshakeExpired);
}

TEST_F(PeerAuthenticatorTest, EachProofSignsTheNineLinesBuiltFromWhatCrossedTheChannel) {
    auto sideA = make(a, b);
    auto sideB = make(b, a);
    const Json helloA = sideA->hello();
    const Json helloB = sideB->hello();
    const Json proofB = receive(*sideB, helloA).value();
    const Json proofA = receive(*sideA, helloB).value();

    // Built here from the two hellos alone: the smaller device ID's three lines come first.
    const auto lines = [](const std::string& id, const Json& hello) {
        return id + "\n" + hello["nonce"].get<std::string>() + "\n" +
               hello["ticket"]["payload"].get<std::string>();
    };
    const bool aFirst = a->deviceId < b->deviceId;
    const std::string first = aFirst ? lines(a->deviceId, helloA) : lines(b->deviceId, helloB);
    const std::string second = aFirst ? lines(b->deviceId, helloB) : lines(a->deviceId, helloA);
    const std::string head = "lumaret-peer-proof-v2\n" + group.groupId + "\n4\n";
    const std::string expected = head + first + "\n" + second;

    EXPECT_EQ(sideA->_transcript(), expected);
    EXPECT_EQ(sideB->_transcript(), expected);
    EXPECT_TRUE(opensslVerifies(a->publicKey, expected, proofA["signature"].get<std::string>()));
    EXPECT_TRUE(opensslVerifies(b->publicKey, expected, proofB["signature"].get<std::string>()));
    // The order is part of what is signed: the parties' lines swapped do not verify.
    EXPECT_FALSE(
        opensslVerifies(a->publicKey, head + second + "\n" + first, proofA["signature"].get<std::string>()));
}

TEST_F(PeerAuthenticatorTest, BadHellosAreRefusedWithTheirTextAndInvalidate) {
    using Edit = std::function<Json(PeerAuthenticatorTest&, Json hello, const PeerAuthenticator& receiver)>;
    struct Case {
        const char* name;
        Edit edit;
        std::string expected;
    };
    // A hello whose ticket, still signed by the service, carries other terms.
    const auto ticketWith = [](std::function<void(TicketTerms&)> change) -> Edit {
        return [change](PeerAuthenticatorTest& t, Json hello, const PeerAuthenticator&) {
            TicketTerms terms = t.terms();
            change(terms);
            hello["ticket"] = t.issuer.wire(*t.b, terms);
            return hello;
        };
    };
    const std::vector<Case> cases = {
        {"ticket of another group",
         ticketWith([](TicketTerms& terms) { terms.groupId = "0a0a0a0a-0b0b-4c0c-8d0d-0e0e0e0e0e0e"; }),
         kTicketGroupMismatch},
        {"ticket of another epoch", ticketWith([](TicketTerms& terms) { terms.keyEpoch = 3; }),
         kTicketGroupMismatch},
        {"ticket of another device",
         [](PeerAuthenticatorTest& t, Json hello, const PeerAuthenticator&) {
             hello["ticket"] = t.issuer.wire(*t.c, t.terms());
             return hello;
         },
         kTicketIdentityMismatch},
        {"expired ticket", ticketWith([](TicketTerms& terms) {
             terms.issuedAt = kNow - 900000;
             terms.expiresAt = kNow - 1;
         }),
         kCredentialTimeInvalid},
        {"newer policy revision", ticketWith([](TicketTerms& terms) { terms.policyRevision = 4; }),
         kPeerPolicyOutdated},
        {"older policy revision", ticketWith([](TicketTerms& terms) { terms.policyRevision = 2; }),
         kPeerPolicyOutdated},
        {"policy demanding a newer client", ticketWith([](TicketTerms& terms) {
             terms.minClientBuild = 8;
             terms.clientBuild = 8;
         }),
         kPeerPolicyOutdated},
        {"policy demanding less than the own",
         ticketWith([](TicketTerms& terms) { terms.minClientBuild = 6; }), kPeerPolicyOutdated},
        {"policy of another protocol version",
         ticketWith([](TicketTerms& terms) { terms.protocolVersion = 3; }), kPeerPolicyOutdated},
        {"policy of another privacy epoch", ticketWith([](TicketTerms& terms) { terms.privacyEpoch = 1; }),
         kPeerPolicyOutdated},
        {"fourth key",
         [](PeerAuthenticatorTest&, Json hello, const PeerAuthenticator&) {
             hello["extra"] = 1;
             return hello;
         },
         kHandshakeDuplicate},
        {"missing nonce",
         [](PeerAuthenticatorTest&, Json hello, const PeerAuthenticator&) {
             hello.erase("nonce");
             return hello;
         },
         kHandshakeDuplicate},
        {"nonce as a number",
         [](PeerAuthenticatorTest&, Json hello, const PeerAuthenticator&) {
             hello["nonce"] = 12345;
             return hello;
         },
         kHandshakeDuplicate},
        {"ticket as a text",
         [](PeerAuthenticatorTest&, Json hello, const PeerAuthenticator&) {
             hello["ticket"] = "ticket";
             return hello;
         },
         kHandshakeDuplicate},
        {"reflected nonce",
         [](PeerAuthenticatorTest&, Json hello, const PeerAuthenticator& receiver) {
             hello["nonce"] = receiver.nonce();
             return hello;
         },
         kHandshakeNonceInvalid},
        {"padded nonce",
         [](PeerAuthenticatorTest&, Json hello, const PeerAuthenticator&) {
             hello["nonce"] = hello["nonce"].get<std::string>() + "=";
             return hello;
         },
         kHandshakeNonceInvalid},
        {"short nonce",
         [](PeerAuthenticatorTest& t, Json hello, const PeerAuthenticator&) {
             hello["nonce"] = b64(t.crypto.randomBytes(31));
             return hello;
         },
         kHandshakeNonceInvalid},
        {"unknown type",
         [](PeerAuthenticatorTest&, Json hello, const PeerAuthenticator&) {
             hello["type"] = "message";
             return hello;
         },
         kLegacyMessageRefused},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        auto receiver = make(a, b);
        auto sender = make(b, a);
        const Json hello = test.edit(*this, sender->hello(), *receiver);
        EXPECT_EQ(failureOf([&] { receive(*receiver, hello); }), test.expected);
        EXPECT_TRUE(receiver->invalidated());
        EXPECT_FALSE(receiver->authenticated());
    }
}

TEST_F(PeerAuthenticatorTest, AMemberListKeyThatIsNotThePeersFailsTheTicket) {
    auto receiver = make(a, b, std::nullopt, c->publicKey);
    auto sender = make(b, a);
    EXPECT_EQ(failureOf([&] { receive(*receiver, sender->hello()); }), kTicketIdentityMismatch);
}

TEST_F(PeerAuthenticatorTest, ANewerPeerPolicyReachesTheObserverBeforeTheRefusal) {
    auto receiver = make(a, b);
    TicketTerms newer = terms();
    newer.policyRevision = 4;
    auto sender = make(b, a, newer);
    EXPECT_EQ(failureOf([&] { receive(*receiver, sender->hello()); }), kPeerPolicyOutdated);
    ASSERT_EQ(observed.size(), 1u);
    EXPECT_EQ(observed[0].policyRevision, 4);
}

TEST_F(PeerAuthenticatorTest, OutOfOrderAndForgedHandshakeMessagesAreRefused) {
    struct Case {
        const char* name;
        // Brings `receiver` to the state of the case and answers the message to feed it.
        std::function<Json(PeerAuthenticatorTest&, PeerAuthenticator& receiver, PeerAuthenticator& sender)>
            setUp;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"proof before hello",
         [](PeerAuthenticatorTest& t, PeerAuthenticator&, PeerAuthenticator&) {
             return Json{{"type", "proof"}, {"signature", t.crypto.sign(*t.b, "x")}};
         },
         kHandshakeProofFailed},
        {"second hello",
         [](PeerAuthenticatorTest&, PeerAuthenticator& receiver, PeerAuthenticator& sender) {
             const Json hello = sender.hello();
             receive(receiver, hello);
             return hello;
         },
         kHandshakeDuplicate},
        {"proof over another transcript",
         [](PeerAuthenticatorTest& t, PeerAuthenticator& receiver, PeerAuthenticator& sender) {
             receive(receiver, sender.hello());
             return Json{{"type", "proof"},
                         {"signature", t.crypto.sign(*t.b, "lumaret-peer-proof-v2\nother")}};
         },
         kHandshakeProofFailed},
        {"proof with a third key",
         [](PeerAuthenticatorTest&, PeerAuthenticator& receiver, PeerAuthenticator& sender) {
             receive(receiver, sender.hello());
             const auto proof = receive(sender, receiver.hello());
             Json message = *proof;
             message["extra"] = true;
             return message;
         },
         kHandshakeProofFailed},
        {"padded signature",
         [](PeerAuthenticatorTest&, PeerAuthenticator& receiver, PeerAuthenticator& sender) {
             receive(receiver, sender.hello());
             Json message = *receive(sender, receiver.hello());
             message["signature"] = message["signature"].get<std::string>() + "==";
             return message;
         },
         kHandshakeProofFailed},
        {"second proof",
         [](PeerAuthenticatorTest&, PeerAuthenticator& receiver, PeerAuthenticator& sender) {
             receive(receiver, sender.hello());
             const Json proof = *receive(sender, receiver.hello());
             receive(receiver, proof);
             return proof;
         },
         kHandshakeProofFailed},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        auto receiver = make(a, b);
        auto sender = make(b, a);
        const Json message = test.setUp(*this, *receiver, *sender);
        EXPECT_EQ(failureOf([&] { receive(*receiver, message); }), test.expected);
        EXPECT_TRUE(receiver->invalidated());
    }
}

TEST_F(PeerAuthenticatorTest, ProofSentBeforeAHelloIsAnOrderFault) {
    auto side = make(a, b);
    EXPECT_EQ(failureOf([&] { side->markProofSent(); }), kHandshakeOrderInvalid);
    EXPECT_TRUE(side->invalidated());
    EXPECT_EQ(failureOf([&] { make(b, b); }), kOwnTicketUnusable);
}

TEST_F(PeerAuthenticatorTest, OwnSideThatCannotTakePartIsRefusedAtConstruction) {
    struct Case {
        const char* name;
        std::function<void(PeerAuthenticatorTest&, TicketTerms&)> edit;
    };
    const std::vector<Case> cases = {
        {"group at epoch 0", [](PeerAuthenticatorTest& t, TicketTerms&) { t.group.keyEpoch = 0; }},
        {"group on protocol 1", [](PeerAuthenticatorTest& t, TicketTerms&) { t.group.protocolVersion = 1; }},
        {"group demands a newer build",
         [](PeerAuthenticatorTest& t, TicketTerms&) { t.group.minClientBuild = 8; }},
        {"own ticket of another epoch", [](PeerAuthenticatorTest& t, TicketTerms&) { t.group.keyEpoch = 5; }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const Group saved = group;
        TicketTerms own = terms();
        auto ticket = issuer.ticket(*a, own, kNow);
        test.edit(*this, own);
        PeerAuthenticatorOptions options;
        options.clock = clock;
        options.policyKey = issuer.policyKey();
        EXPECT_EQ(failureOf([&] {
                      PeerAuthenticator(crypto, group, a, {}, ticket, b->deviceId, b->publicKey, options);
                  }),
                  kOwnTicketUnusable);
        group = saved;
    }
}

TEST_F(PeerAuthenticatorTest, TheLeaseEndsWithTheEarlierTicketOnTheMonotonicClock) {
    auto sideA = make(a, b, terms(600000));
    auto sideB = make(b, a, terms(120000));
    handshake(*sideA, *sideB);
    ASSERT_TRUE(sideA->authenticated());

    clock->advance(119000);
    clock->setWallMs(kNow + 99000); // the user sets the clock back 20 s: the lease does not grow
    EXPECT_TRUE(sideA->authenticated());
    clock->advance(1000);
    EXPECT_FALSE(sideA->authenticated());
    EXPECT_FALSE(sideA->isLive());
    EXPECT_EQ(failureOf([&] { sideA->markProofSent(); }), kHandshakeExpired);
}

} // namespace
} // namespace lumaret::test
