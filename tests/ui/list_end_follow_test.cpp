#include "ui/list_end_follow.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace lumaret {
namespace {

// What the list does when rows settle after each step of a sequence.
TEST(ListEndFollowTest, TheListKeepsToItsEndUntilTheUserMovesIt) {
    using Step = std::function<void(ListEndFollow&)>;
    const Step opened = [](ListEndFollow& f) { f.follow(); };
    const Step grabbed = [](ListEndFollow& f) { f.userMoved(); };
    const Step leftAbove = [](ListEndFollow& f) { f.userStopped(false); };
    const Step leftAtEnd = [](ListEndFollow& f) { f.userStopped(true); };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool animating;
        bool pin;
    };
    const Case cases[] = {
        {"a fresh list stays where it is", {}, false, false},
        {"opened: rows that settle keep it at the end", {opened}, false, true},
        {"its own scroll animation is not interrupted", {opened}, true, false},
        {"while the user holds the list", {opened, grabbed}, false, false},
        {"the user left it above the end", {opened, grabbed, leftAbove}, false, false},
        {"the user brought it back to the end",
         {opened, grabbed, leftAbove, grabbed, leftAtEnd},
         false,
         true},
        {"a new message follows again", {opened, grabbed, leftAbove, opened}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListEndFollow follow;
        for (const Step& step : c.steps) {
            step(follow);
        }
        EXPECT_EQ(follow.pinAfterResize(c.animating), c.pin);
    }
}

} // namespace
} // namespace lumaret
