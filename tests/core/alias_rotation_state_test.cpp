/*
 * Tests the alias counting state: `consume` gives the ID one message carries together with the
 * state for the next message, switching to a fresh temporary ID once `used` reaches `budget`;
 * `withLimit` changes how many messages an ID may carry; and the JSON form round-trips in a fixed
 * key order while any broken field throws one `FormatError` message. Feeding each `next` state
 * back into `consume` is how the run-length test checks that every ID carries exactly its budget.
 */
#include "core/alias_rotation_state.h"

#include "core/errors.h"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

// Tests compare the carried and next aliases against this value to tell whether a rotation
// happened; it also passes `TemporaryId::isValid`.
const std::string kA = "临时·AAAAAA";

// Arguments follow the brace order of the state: alias, limit, used, budget.
AliasRotationState state(std::int64_t limit, std::int64_t used, std::int64_t budget) {
    return AliasRotationState{kA, limit, used, budget};
}

// For example, `state(10, 9, 10)` lets A carry its tenth message, and the next state is a fresh ID
// with used 0 and budget 10; a state already at or past its budget rotates before the message, so
// used becomes 1.
TEST(AliasRotationState, ConsumeCarriesAndRotates) {
    const struct {
        const char* name;
        AliasRotationState from;
        bool messageCarriesA;
        bool nextKeepsA;
        std::int64_t nextUsed;
        std::int64_t nextBudget;
    } cases[] = {
        {"limit 1 rotates after every message", state(1, 0, 1), true, false, 0, 1},
        {"last use of ten", state(10, 9, 10), true, false, 0, 10},
        {"middle use", state(10, 3, 10), true, true, 4, 10},
        {"used already at budget rotates first", state(10, 10, 10), false, true /*unused*/, 1, 10},
        {"shortened budget rotates first", state(10, 30, 10), false, true /*unused*/, 1, 10},
        {"old budget kept after a higher limit", state(50, 9, 10), true, false, 0, 50},
    };
    for (const auto& c : cases) {
        const AliasUse use = c.from.consume();
        EXPECT_TRUE(TemporaryId::isValid(use.alias)) << c.name;
        EXPECT_EQ(use.alias == kA, c.messageCarriesA) << c.name;
        // Consuming never changes the limit; only `withLimit` does.
        EXPECT_EQ(use.next.limit, c.from.limit) << c.name;
        EXPECT_EQ(use.next.used, c.nextUsed) << c.name;
        EXPECT_EQ(use.next.budget, c.nextBudget) << c.name;
        // Whether the next state keeps A only matters when the message itself carried A.
        if (c.messageCarriesA) {
            EXPECT_EQ(use.next.alias == kA, c.nextKeepsA) << c.name;
        } else {
            // Rotated first: the message and the next state share the fresh ID.
            EXPECT_EQ(use.next.alias, use.alias) << c.name;
        }
        EXPECT_TRUE(TemporaryId::isValid(use.next.alias)) << c.name;
    }
}

// Runs `count` messages from `from` and returns how many consecutive messages each ID carried.
std::vector<int> runLengths(AliasRotationState from, int count) {
    // Each new alias opens a run, so a rotation before a message shows as a new run starting at
    // that message.
    std::vector<int> lengths;
    std::string last;
    for (int i = 0; i < count; ++i) {
        const AliasUse use = from.consume();
        if (use.alias != last) {
            lengths.push_back(0);
            last = use.alias;
        }
        ++lengths.back();
        from = use.next;
    }
    return lengths;
}

TEST(AliasRotationState, EveryIdCarriesExactlyItsBudget) {
    // 25 messages at limit 10 give runs of 10, 10 and the unfinished 5.
    EXPECT_EQ(runLengths(state(10, 0, 10), 25), (std::vector<int>{10, 10, 5}));
    EXPECT_EQ(runLengths(state(1, 0, 1), 3), (std::vector<int>{1, 1, 1}));
    // A higher limit applies from the next ID: A carries its remaining seven, then fifty each.
    EXPECT_EQ(runLengths(state(10, 3, 10).withLimit(50), 60), (std::vector<int>{7, 50, 3}));
}

TEST(AliasRotationState, WithLimit) {
    // Lowering the limit lowers the budget too, even below what is already used.
    EXPECT_EQ(state(50, 30, 50).withLimit(10), state(10, 30, 10));
    // Raising the limit keeps a used ID's old budget; an unused ID, as in the last line, takes the
    // new limit at once.
    EXPECT_EQ(state(10, 3, 10).withLimit(50), state(50, 3, 10));
    EXPECT_EQ(state(10, 0, 10).withLimit(1), state(1, 0, 1));
    EXPECT_EQ(state(1, 0, 1).withLimit(50), state(50, 0, 50));

    // The lowered budget is already used up: the next message rotates first.
    const AliasUse use = state(50, 30, 50).withLimit(10).consume();
    EXPECT_NE(use.alias, kA);

    // Only the limits 1, 10 and 50 are accepted; every other value throws the same message.
    for (const std::int64_t bad : {0, 2, 5, 11, 100, -1}) {
        try {
            (void)state(10, 0, 10).withLimit(bad);
            ADD_FAILURE() << bad;
        } catch (const FormatError& e) {
            EXPECT_STREQ(e.what(), "仅支持每1、10或50条更换临时ID");
        }
    }
}

TEST(AliasRotationState, JsonFormRoundTripsInItsKeyOrder) {
    const AliasRotationState s = state(10, 7, 10);
    // Keys come out as v, alias, limit, used, budget, with no spaces.
    EXPECT_EQ(compactJson(s.toJson()), R"({"v":1,"alias":"临时·AAAAAA","limit":10,"used":7,"budget":10})");
    EXPECT_EQ(AliasRotationState::fromJson(s.toJson()), s);
}

// Each case changes one key of a valid state; a null value removes that key instead.
TEST(AliasRotationState, FromJsonRefusesBrokenStates) {
    const Json good = state(10, 7, 10).toJson();
    const struct {
        const char* name;
        const char* key;
        Json value;
    } cases[] = {
        {"used 50", "used", 50},
        {"used negative", "used", -1},
        {"used real", "used", 3.0},
        {"used text", "used", "3"},
        {"limit 5", "limit", 5},
        {"budget 20", "budget", 20},
        {"alias not a temporary ID", "alias", "临时·abcdef"},
        {"alias not text", "alias", 1},
        {"version 2", "v", 2},
        {"version as text", "v", "1"},
        {"used missing", "used", nullptr},
    };
    for (const auto& c : cases) {
        Json broken = good;
        if (c.value.is_null()) {
            broken.erase(c.key);
        } else {
            broken[c.key] = c.value;
        }
        try {
            (void)AliasRotationState::fromJson(broken);
            ADD_FAILURE() << c.name;
        } catch (const FormatError& e) {
            EXPECT_STREQ(e.what(), "临时ID计数状态损坏，已停止发送以避免重复使用") << c.name;
        }
    }
    EXPECT_THROW((void)AliasRotationState::fromJson(Json::array()), FormatError);
    // "v" is read as a number, as every record reads it.
    Json real = good;
    // A version of 1.0 is accepted, although a used count of 3.0 is refused above.
    real["v"] = 1.0;
    EXPECT_EQ(AliasRotationState::fromJson(real), state(10, 7, 10));
}

} // namespace
} // namespace lumaret
