/*
 * Tests how reaction events are ordered, folded and summarized, and how reaction emoji are written
 * to and read back from JSON payloads. Most cases are built with `event`, which fills in defaults
 * so that they differ only in sender, counter and emoji. `describe` flattens summary chips into
 * one comparable string. The fold tests require foldReactions to keep one winning event per target
 * and sender in any input order, which rests on supersedes. The summary tests feed folded maps to
 * both the value-based and the pointer-based summarizer and require identical output.
 */
#include "core/errors.h"
#include "core/reaction_emoji.h"
#include "core/reaction_event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace lumaret {
namespace {

// Every event lands on "target-1" with message ID "m-0" and signature "sig-0" unless the case
// passes its own values, so tie-breaks only matter where a case overrides them.
ReactionEvent event(std::string sender, std::int64_t counter, std::optional<std::string> emoji,
                    std::string messageId = "m-0", std::string signature = "sig-0",
                    std::string target = "target-1") {
    ReactionEvent e;
    e.envelope.senderId = std::move(sender);
    e.envelope.messageId = std::move(messageId);
    e.envelope.signature = std::move(signature);
    e.targetMessageId = std::move(target);
    e.counter = counter;
    e.emoji = std::move(emoji);
    return e;
}

// Each chip renders as emoji, "x", count, an asterisk when mine, then a space, so every expected
// string ends in a space, e.g. "👍x2 ❤️x1 ".
std::string describe(const std::vector<ReactionSummary>& chips) {
    std::string out;
    for (const ReactionSummary& chip : chips)
        out += chip.emoji + "x" + std::to_string(chip.count) + (chip.mine ? "*" : "") + " ";
    return out;
}

// supersedes is a strict order: counter first, then message ID, then signature, and fully equal
// keys give false; each pair uses different emoji, so the emoji never decides.
TEST(ReactionEvent, SupersedesByCounterThenMessageIdThenSignature) {
    struct Case {
        const char* label;
        ReactionEvent x, y;
        bool expected;
    };
    // "b" beats "ab" because comparison is by code unit from the first position ('b' > 'a'), not
    // by length; "M" (0x4D) sorts below "m" (0x6D), so the upper-case ID loses.
    const Case cases[] = {
        {"higher counter", event("a", 3, "👍", "m-1"), event("a", 2, "😂", "m-9"), true},
        {"lower counter", event("a", 2, "👍", "m-9"), event("a", 3, "😂", "m-1"), false},
        {"equal counter, greater message ID", event("a", 2, "👍", "m-b"), event("a", 2, "😂", "m-a"), true},
        {"equal counter, smaller message ID", event("a", 2, "👍", "m-a"), event("a", 2, "😂", "m-b"), false},
        {"message IDs compare by code unit, not length", event("a", 2, "👍", "b"), event("a", 2, "😂", "ab"),
         true},
        {"upper case sorts before lower case", event("a", 2, "👍", "M"), event("a", 2, "😂", "m"), false},
        {"equal IDs, greater signature", event("a", 2, "👍", "m", "s-b"), event("a", 2, "😂", "m", "s-a"),
         true},
        {"equal IDs, smaller signature", event("a", 2, "👍", "m", "s-a"), event("a", 2, "😂", "m", "s-b"),
         false},
        {"all equal", event("a", 2, "👍", "m", "s"), event("a", 2, "😂", "m", "s"), false},
    };
    // The label is streamed into the failure output so a failing row can be identified.
    for (const Case& c : cases)
        EXPECT_EQ(c.x.supersedes(c.y), c.expected) << c.label;
}

// Bob ties on counter 4, so message ID decides ("m-b" wins, 🎉); carol ties on counter and ID, so
// signature decides ("sig-b" wins, 😮); alice's counter 3 beats 2 on target-1, while her target-2
// event is kept apart.
TEST(ReactionFold, OneWinnerPerTargetAndSenderWhateverTheOrder) {
    const std::vector<ReactionEvent> events = {
        event("alice", 3, "👍", "m-1"),
        event("alice", 2, "😂", "m-2"),
        event("bob", 4, "❤️", "m-a"),
        event("bob", 4, "🎉", "m-b"),
        event("carol", 1, "😮", "m-x", "sig-b"),
        event("carol", 1, "😢", "m-x", "sig-a"),
        event("alice", 1, "🙏", "m-3", "sig", "target-2"),
    };
    // next_permutation only visits every ordering when it starts from sorted input, so iota fills
    // 0..6 ascending and the loop runs all 5040 (7!) permutations.
    std::vector<std::size_t> order(events.size());
    std::iota(order.begin(), order.end(), 0);
    std::map<std::string, ReactionSenders> first;
    int permutations = 0;
    do {
        std::vector<ReactionEvent> shuffled;
        for (std::size_t i : order)
            shuffled.push_back(events[i]);
        const auto folded = foldReactions(shuffled);
        // The first permutation's fold becomes the reference; ASSERT stops at the first differing
        // one instead of reporting thousands of failures.
        if (permutations++ == 0)
            first = folded;
        ASSERT_EQ(folded, first) << "permutation " << permutations;
    } while (std::next_permutation(order.begin(), order.end()));

    // Two targets result: target-1 with three senders and target-2 with alice only.
    ASSERT_EQ(first.size(), 2u);
    const ReactionSenders& t1 = first.at("target-1");
    ASSERT_EQ(t1.size(), 3u);
    EXPECT_EQ(t1.at("alice").emoji, "👍");
    EXPECT_EQ(t1.at("bob").emoji, "🎉");
    EXPECT_EQ(t1.at("carol").emoji, "😮");
    EXPECT_EQ(first.at("target-2").at("alice").emoji, "🙏");
}

// The withdrawal (nullopt emoji, counter 2) beats the earlier 👍 like any event; alice stays in the
// map with an empty emoji rather than being erased, and the summary yields no chip.
TEST(ReactionFold, AWithdrawalWinsLikeAnyEvent) {
    const auto folded =
        foldReactions({event("alice", 1, "👍", "m-1"), event("alice", 2, std::nullopt, "m-2")});
    const ReactionSenders& senders = folded.at("target-1");
    EXPECT_FALSE(senders.at("alice").emoji.has_value());
    EXPECT_TRUE(summarizeReactions(&senders, "alice").empty());
}

// Chips list the quick six first in the fixed order the second case shows, then other emoji by
// catalogue index; own "z" has no event, so nothing is marked mine.
TEST(ReactionSummary, QuickSixLeadThenCatalogueOrder) {
    struct Case {
        const char* label;
        std::vector<ReactionEvent> events;
        std::string own;
        std::string expected;
    };
    const Case cases[] = {
        {"quick six first, in their order",
         {event("a", 1, "🎉"), event("b", 1, "👍"), event("c", 1, "❤️"), event("d", 1, "👍")},
         "z",
         "👍x2 ❤️x1 🎉x1 "},
        {"all six in fixed order",
         {event("a", 1, "🙏"), event("b", 1, "😢"), event("c", 1, "😮"), event("d", 1, "😂"),
          event("e", 1, "❤️"), event("f", 1, "👍")},
         "z",
         "👍x1 ❤️x1 😂x1 😮x1 😢x1 🙏x1 "},
        {"others by catalogue index",
         {event("a", 1, "🎉"), event("b", 1, "😅"), event("c", 1, "😀")},
         "z",
         "😀x1 😅x1 🎉x1 "},
        {"mine marks the own winning emoji only",
         {event("a", 1, "👍"), event("me", 1, "😂"), event("b", 1, "😂")},
         "me",
         "👍x1 😂x2* "},
        {"own withdrawal marks nothing", {event("a", 1, "👍"), event("me", 1, std::nullopt)}, "me", "👍x1 "},
        {"emoji outside the catalogue count for nothing",
         {event("a", 1, "\xe2\x9d\xa4"), event("b", 1, "hello"), event("c", 1, "👍")},
         "a",
         "👍x1 "},
        {"only the winning event counts",
         {event("a", 1, "👍", "m-1"), event("a", 2, "😂", "m-2")},
         "a",
         "😂x1* "},
    };
    // Each case is folded and summarized twice, by value and through pointers, and both must
    // render the same expected string.
    for (const Case& c : cases) {
        const auto folded = foldReactions(c.events);
        EXPECT_EQ(describe(summarizeReactions(&folded.at("target-1"), c.own)), c.expected) << c.label;
        // The fold that only points into the events gives the same chips.
        std::vector<const ReactionEvent*> views;
        // The pointers refer into c.events, which outlives viewed and its summary within this
        // iteration.
        for (const ReactionEvent& e : c.events)
            views.push_back(&e);
        const auto viewed = foldReactionViews(views);
        EXPECT_EQ(describe(summarizeReactionViews(&viewed.at("target-1"), c.own)), c.expected) << c.label;
    }
    // A null senders pointer, as for a target with no reactions, yields an empty summary from both
    // variants.
    EXPECT_TRUE(summarizeReactions(nullptr, "me").empty());
    EXPECT_TRUE(summarizeReactionViews(nullptr, "me").empty());
}

// payloadFields gives three shapes: a bare remove for nullopt, action set with emoji for 👍 and ❤️,
// and for the other accepted emoji shown a remove action carrying the emoji under reactionV2 with
// v 1.
TEST(ReactionEmoji, PayloadFieldsByKindOfEmoji) {
    struct Case {
        std::optional<std::string> emoji;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, R"({"action":"remove"})"},
        {"👍", R"({"action":"set","emoji":"👍"})"},
        {"❤️", R"({"action":"set","emoji":"❤️"})"},
        {"🎉", R"({"action":"remove","reactionV2":{"v":1,"emoji":"🎉"}})"},
        {"👍🏽", R"({"action":"remove","reactionV2":{"v":1,"emoji":"👍🏽"}})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(compactJson(ReactionEmoji::payloadFields(c.emoji)), c.expected) << c.expected;

    // Each refused input must throw FormatError with this message, including an empty string and a
    // doubled emoji; ADD_FAILURE records a call that returned instead.
    for (std::string_view refused : {"\xe2\x9d\xa4" /* ❤ without U+FE0F */, "hello", "", "👍👍"}) {
        try {
            ReactionEmoji::payloadFields(refused);
            ADD_FAILURE() << "accepted " << refused;
        } catch (const FormatError& e) {
            EXPECT_EQ(e.message(), "不支持这个表情");
        }
    }
}

// A well-formed reactionV2 (numeric v equal to 1, accepted emoji string) overrides the top-level
// fields even under action set; a malformed one gives nullopt rather than falling back to the
// top-level emoji, and that emoji only counts under action set.
TEST(ReactionEmoji, DisplayEmojiOfPayloads) {
    struct Case {
        const char* payload;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {R"({"action":"set","emoji":"😂"})", "😂"},
        {R"({"action":"remove"})", std::nullopt},
        {R"({"action":"remove","emoji":null})", std::nullopt},
        {R"({"action":"remove","emoji":"😂"})", std::nullopt},
        {R"({"action":"set"})", std::nullopt},
        {R"({"action":"remove","reactionV2":{"v":1,"emoji":"🎉"}})", "🎉"},
        {R"({"action":"set","emoji":"👍","reactionV2":{"v":1,"emoji":"🎉"}})", "🎉"},
        {R"({"action":"set","emoji":"👍","reactionV2":{"v":2,"emoji":"🎉"}})", std::nullopt},
        {R"({"action":"remove","reactionV2":{"v":2,"emoji":"🎉","shape":"new"}})", std::nullopt},
        {R"({"action":"remove","reactionV2":{"v":1,"emoji":"not-an-emoji"}})", std::nullopt},
        {R"({"action":"remove","reactionV2":{"v":1,"emoji":"❤"}})", std::nullopt},
        {R"({"action":"remove","reactionV2":{"v":1.0,"emoji":"🎉"}})", "🎉"},
        {R"({"action":"remove","reactionV2":{"v":1.5,"emoji":"🎉"}})", std::nullopt},
        {R"({"action":"remove","reactionV2":{"v":"1","emoji":"🎉"}})", std::nullopt},
        {R"({"action":"remove","reactionV2":{"emoji":"🎉"}})", std::nullopt},
        {R"({"action":"remove","reactionV2":{"v":1,"emoji":5}})", std::nullopt},
        {R"({"action":"remove","reactionV2":"🎉"})", std::nullopt},
        {R"({"action":"remove","reactionV2":null})", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReactionEmoji::displayEmoji(parseJson(c.payload)), c.expected) << c.payload;
}

// Round trip over an emoji carried as set, two carried in reactionV2 (one a multi-code-point flag
// sequence) and nullopt; each must read back unchanged.
TEST(ReactionEmoji, WrittenFieldsReadBackAsTheSameEmoji) {
    for (std::optional<std::string> emoji :
         {std::optional<std::string>("🙏"), std::optional<std::string>("🎉"),
          std::optional<std::string>("🏳️‍🌈"), std::optional<std::string>()}) {
        // update merges the written fields into a payload that already has other keys, and counter
        // is added afterwards, so unrelated keys must not disturb reading.
        Json payload = {{"type", "reaction"}, {"targetMessageId", "m"}};
        payload.update(ReactionEmoji::payloadFields(emoji));
        payload["counter"] = 1;
        EXPECT_EQ(ReactionEmoji::displayEmoji(payload), emoji) << emoji.value_or("none");
    }
}

// fromPayload copies the envelope whole, takes targetMessageId and counter, and reads the emoji by
// the displayEmoji rules, so this remove-with-reactionV2 payload yields 🎉; a payload without
// targetMessageId throws FormatError.
TEST(ReactionEvent, FromPayloadTakesTargetCounterAndDisplayEmoji) {
    Envelope envelope;
    envelope.senderId = "alice";
    envelope.messageId = "m-7";
    const ReactionEvent e = ReactionEvent::fromPayload(
        envelope,
        parseJson(
            R"({"type":"reaction","targetMessageId":"t-1","action":"remove","reactionV2":{"v":1,"emoji":"🎉"},"counter":4,"createdAt":1})"));
    EXPECT_EQ(e.envelope, envelope);
    EXPECT_EQ(e.targetMessageId, "t-1");
    EXPECT_EQ(e.counter, 4);
    EXPECT_EQ(e.emoji, "🎉");
    EXPECT_THROW(ReactionEvent::fromPayload(envelope, parseJson(R"({"type":"reaction","counter":4})")),
                 FormatError);
}

} // namespace
} // namespace lumaret
