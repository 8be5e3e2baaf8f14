#include "engine/opened_payload_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace lumaret {
namespace {

const std::map<std::string, std::string> kSenders{{"alice", "key-a"}, {"bob", "key-b"}};

OpenedPayload opened(const std::string& messageId, const std::string& sender, std::size_t textBytes) {
    OpenedPayload payload;
    payload.envelopeText = "envelope:" + messageId;
    payload.senderKey = kSenders.at(sender);
    payload.message.envelope.messageId = messageId;
    payload.message.envelope.senderId = sender;
    payload.message.text = std::string(textBytes, 'x');
    return payload;
}

TEST(OpenedPayloadCache, PayloadIsReusedOnlyForTheSameTextAndSenderKey) {
    GroupPayloads payloads(1);
    payloads.beginPass();
    payloads.put("m1", opened("m1", "alice", 10));
    struct Case {
        const char* text;
        std::map<std::string, std::string> senders;
        bool reused;
    };
    const Case cases[] = {
        {"envelope:m1", kSenders, true},
        {"envelope:changed", kSenders, false},
        {"envelope:m1", {{"alice", "key-new"}}, false},
        {"envelope:m1", {{"bob", "key-b"}}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(payloads.reuse("m1", c.text, c.senders) != nullptr, c.reused) << c.text;
    }
    EXPECT_EQ(payloads.reuse("m2", "envelope:m2", kSenders), nullptr);
}

TEST(OpenedPayloadCache, PassDropsRowsThatLeftTheList) {
    GroupPayloads payloads(1);
    payloads.beginPass();
    payloads.put("m1", opened("m1", "alice", 10));
    payloads.put("m2", opened("m2", "bob", 10));
    const std::size_t both = payloads.bytes();
    payloads.beginPass();
    ASSERT_NE(payloads.reuse("m2", "envelope:m2", kSenders), nullptr);
    payloads.endPass();
    EXPECT_EQ(payloads.size(), 1u);
    EXPECT_LT(payloads.bytes(), both);
    EXPECT_EQ(payloads.reuse("m1", "envelope:m1", kSenders), nullptr);
    EXPECT_NE(payloads.reuse("m2", "envelope:m2", kSenders), nullptr);
}

// Passes meet rows in the previous pass's order, in another order, with rows added, gone or
// forgotten: every row gets its own payload or none, never another row's.
TEST(OpenedPayloadCache, EveryRowFindsItsOwnPayloadWhateverTheOrderOfThePasses) {
    struct Pass {
        std::vector<std::string> rows;
        std::vector<std::string> reopened; // rows without a kept payload in this pass
        std::string forget;                // erased after the pass
    };
    const Pass passes[] = {
        {{"m1", "m2", "m3", "m4"}, {"m1", "m2", "m3", "m4"}, ""},
        {{"m1", "m2", "m3", "m4"}, {}, ""},
        {{"m4", "m3", "m2", "m1"}, {}, ""},
        {{"m1", "m5", "m2", "m3"}, {"m5"}, "m2"},
        {{"m1", "m2", "m3", "m5"}, {"m2"}, "m5"},
        {{"m3", "m5", "m1"}, {"m5"}, ""},
        {{"m2", "m3", "m5", "m1", "m4"}, {"m2", "m4"}, ""},
    };
    GroupPayloads payloads(1);
    for (std::size_t at = 0; at < std::size(passes); ++at) {
        const Pass& pass = passes[at];
        payloads.beginPass();
        std::vector<std::string> reopened;
        for (const std::string& id : pass.rows) {
            const OpenedPayload* kept = payloads.reuse(id, "envelope:" + id, kSenders);
            if (kept == nullptr) {
                reopened.push_back(id);
                kept = payloads.put(id, opened(id, "alice", 10));
            }
            EXPECT_EQ(kept->message.envelope.messageId, id) << "pass " << at;
        }
        payloads.endPass();
        EXPECT_EQ(reopened, pass.reopened) << "pass " << at;
        EXPECT_EQ(payloads.size(), pass.rows.size()) << "pass " << at;
        if (!pass.forget.empty()) {
            EXPECT_TRUE(payloads.erase(pass.forget));
        }
    }
}

// Three groups of about 40 KB under a budget of 100 KB: opening a third drops the group opened
// least recently, never the one just opened; another epoch starts the group empty.
TEST(OpenedPayloadCache, LeastRecentlyOpenedGroupsGoFirstAndAnEpochChangeEmptiesTheGroup) {
    OpenedPayloadCache cache(100000);
    const auto fill = [&](const std::string& group, std::int64_t epoch) {
        const auto payloads = cache.open(group, epoch);
        payloads->beginPass();
        payloads->put(group + "-m", opened(group + "-m", "alice", 40000));
        cache.trim();
        return payloads;
    };
    fill("a", 1);
    fill("b", 1);
    EXPECT_EQ(cache.open("a", 1)->size(), 1u); // now "b" is the oldest
    fill("c", 1);
    EXPECT_NE(cache.find("a"), nullptr);
    EXPECT_EQ(cache.find("b"), nullptr);
    EXPECT_NE(cache.find("c"), nullptr);
    EXPECT_LE(cache.bytes(), 100000u);

    EXPECT_EQ(cache.open("a", 2)->size(), 0u);
    EXPECT_EQ(cache.find("a")->keyEpoch(), 2);

    // A single group above the budget is kept while it is the one opened last.
    OpenedPayloadCache small(1000);
    const auto big = small.open("big", 1);
    big->beginPass();
    big->put("m", opened("m", "alice", 5000));
    small.trim();
    EXPECT_NE(small.find("big"), nullptr);
    small.open("next", 1);
    EXPECT_EQ(small.find("big"), nullptr);
}

} // namespace
} // namespace lumaret
