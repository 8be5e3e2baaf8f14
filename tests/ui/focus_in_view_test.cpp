#include "ui/focus_in_view.h"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

// Where a page's list goes when the keyboard focus lands on a control: nowhere while the control
// is wholly seen, else just far enough to show it and its margin, never past an end.
TEST(FocusInViewTest, TheListMovesJustEnoughToShowTheFocusedControl) {
    struct Case {
        const char* name;
        ScrollSpan span;
        double top;
        double bottom;
        double expected;
    };
    const ScrollSpan middle{500, 400, 0, 2000};
    const Case cases[] = {
        {"wholly seen: stays", middle, 600, 650, 500},
        {"touching both edges: stays", middle, 500, 900, 500},
        {"above the view: its top comes in with the margin", middle, 121, 171, 105},
        {"cut by the top edge", middle, 480, 530, 464},
        {"below the view: its bottom comes in with the margin", middle, 1000, 1050, 666},
        {"cut by the bottom edge", middle, 880, 920, 536},
        {"taller than the view: its top shows", middle, 1000, 1600, 984},
        {"taller than the view with the margins only", middle, 1000, 1380, 984},
        {"near the start: no further than the start", middle, 5, 40, 0},
        {"near the end: no further than the end", middle, 2380, 2399, 2000},
        {"a top margin lets the list start above zero", {300, 400, -12, 2000}, 0, 30, -12},
        {"content shorter than the view never moves", {0, 400, 0, -100}, 500, 540, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(contentYShowing(c.span, c.top, c.bottom), c.expected);
    }
}

} // namespace
} // namespace lumaret
