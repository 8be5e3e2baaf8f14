#include "ui/list_end_follow.h"

#include <QVariantMap>

#include <gtest/gtest.h>

#include <algorithm>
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
        bool gliding;
        const char* end;
    };
    const Case cases[] = {
        {"a fresh list stays where it is", {}, false, ""},
        {"opened: rows that settle keep it at the end", {opened}, false, "jump"},
        {"rows laid out during its own glide turn the glide to the new end", {opened}, true, "glide"},
        {"while the user holds the list", {opened, grabbed}, false, ""},
        {"while the user holds the list, a glide is not turned", {opened, grabbed}, true, ""},
        {"the user left it above the end", {opened, grabbed, leftAbove}, false, ""},
        {"the user left it above the end during a glide", {opened, grabbed, leftAbove}, true, ""},
        {"the user brought it back to the end",
         {opened, grabbed, leftAbove, grabbed, leftAtEnd},
         false,
         "jump"},
        {"a new message follows again", {opened, grabbed, leftAbove, opened}, false, "jump"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListEndFollow follow;
        for (const Step& step : c.steps) {
            step(follow);
        }
        EXPECT_EQ(follow.endAfterResize(c.gliding).toStdString(), c.end);
    }
}

// Moves to the end asked for while the list is hidden, and the one carried out when it shows.
TEST(ListEndFollowTest, AHeldJumpStaysAJump) {
    struct Case {
        const char* name;
        std::vector<bool> asked; // animated or not, in order
        const char* shown;
    };
    const Case cases[] = {
        {"nothing asked", {}, ""},
        {"a message arrived", {true}, "glide"},
        {"the first rows arrived", {false}, "jump"},
        {"the first rows, then a message", {false, true}, "jump"},
        {"a message, then the first rows", {true, false}, "jump"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListEndFollow follow;
        for (const bool animated : c.asked) {
            follow.holdEnd(animated);
        }
        EXPECT_EQ(follow.takeHeldEnd().toStdString(), c.shown);
        EXPECT_EQ(follow.takeHeldEnd().toStdString(), "") << "taken once";
    }
}

} // namespace
} // namespace lumaret

namespace lumaret {
namespace {

// A list of known row heights that carries out the moves as the view does (here every row's
// height is exact; the view's own estimates only shift where the ends are reported).
class RowList {
public:
    explicit RowList(std::vector<double> heights, double viewHeight) : _height(viewHeight) {
        _tops.reserve(heights.size() + 1);
        double y = 0;
        for (const double h : heights) {
            _tops.push_back(y);
            y += h;
        }
        _tops.push_back(y);
        _y = endY();
    }

    int count() const { return static_cast<int>(_tops.size()) - 1; }
    double endY() const { return std::max(0.0, _tops.back() - _height); }
    double contentY() const { return _y; }
    ListViewport viewport() const { return {_y, _height, 0, endY()}; }

    // The row under a point `offset` below the view's top.
    int rowAt(double offset) const {
        const double y = std::clamp(_y + offset, 0.0, _tops.back() - 0.001);
        return static_cast<int>(std::upper_bound(_tops.begin(), _tops.end(), y) - _tops.begin()) - 1;
    }
    int top() const { return rowAt(0); }
    int bottom() const { return rowAt(_height - 0.001); }
    // The row under a point, with the share of it above that point.
    double rowShare(double offset) const {
        const int row = rowAt(offset);
        const double y = std::clamp(_y + offset, 0.0, _tops.back());
        return row + (y - _tops[row]) / (_tops[row + 1] - _tops[row]);
    }
    ListBar bar() const { return listBar(rowShare(0), rowShare(_height), count(), _y <= 0, _y >= endY()); }

    void apply(const QVariantMap& move) {
        if (!move.value(QStringLiteral("handled")).toBool()) {
            return;
        }
        const QString kind = move.value(QStringLiteral("kind")).toString();
        if (kind == QStringLiteral("start")) {
            _y = 0;
        } else if (kind == QStringLiteral("end")) {
            _y = endY();
        } else if (kind == QStringLiteral("row")) {
            _y = std::min(_tops[move.value(QStringLiteral("row")).toInt()], endY());
        } else {
            _y = std::clamp(move.value(QStringLiteral("y")).toDouble(), 0.0, endY());
        }
    }

private:
    std::vector<double> _tops; // top of every row, then the end of the last
    double _height;
    double _y = 0;
};

// A few thousand rows: short ones, long texts, and one row taller than the view near the end.
std::vector<double> mixedHeights() {
    std::vector<double> heights;
    for (int i = 0; i < 4000; ++i) {
        heights.push_back(i % 3 == 1 ? 60 + (i * 37) % 420 : 96);
    }
    heights[3990] = 1800;
    return heights;
}

TEST(ListScrollTest, KeysAndBarDragsMoveALongListOfMixedRows) {
    struct Step {
        int key = 0;
        Qt::KeyboardModifiers modifiers = Qt::NoModifier;
        bool fromComposer = false;
        double bar = -1; // a drag of the bar to this position instead of a key
    };
    const Step pageUp{Qt::Key_PageUp};
    const Step pageDown{Qt::Key_PageDown};
    const Step home{Qt::Key_Home};
    const Step end{Qt::Key_End};
    const Step composerHome{Qt::Key_Home, Qt::ControlModifier, true};
    const Step composerEnd{Qt::Key_End, Qt::ControlModifier, true};
    const Step caretHome{Qt::Key_Home, Qt::NoModifier, true};
    const Step composerPageUp{Qt::Key_PageUp, Qt::NoModifier, true};
    const auto drag = [](double position) { return Step{0, Qt::NoModifier, false, position}; };
    const auto times = [](Step step, int n) { return std::vector<Step>(n, step); };
    const auto then = [](std::vector<Step> a, const std::vector<Step>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    constexpr int kLast = 3999;
    constexpr int kAny = -1;
    struct Case {
        const char* name;
        std::vector<Step> steps; // from the end of the list, following it
        int top;                 // the row at the top of the view afterwards, or kAny
        int bottom;              // the row at the bottom, or kAny
        bool follows;
    };
    const Case cases[] = {
        {"Control+Home from the composer", {composerHome}, 0, kAny, false},
        {"Home in the list", {home}, 0, kAny, false},
        {"Control+Home in the list", {{Qt::Key_Home, Qt::ControlModifier}}, 0, kAny, false},
        {"Home in the composer is the caret's", {caretHome}, kAny, kLast, true},
        {"Control+End from the composer", {home, composerEnd}, kAny, kLast, true},
        {"End in the list", {home, end}, kAny, kLast, true},
        {"PageUp at the start stays there", {home, pageUp}, 0, kAny, false},
        {"PageDown from the start", {home, pageDown}, 5, 10, false},
        {"PageUp from the end", {pageUp}, 3991, 3994, false},
        {"PageUp and PageDown again follow the end", {composerPageUp, pageDown}, kAny, kLast, true},
        {"thirty pages up past a row taller than the view, thirty down",
         then(times(pageUp, 30), times(pageDown, 30)), kAny, kLast, true},
        {"the bar dragged to the middle", {drag(0.5)}, 2000, kAny, false},
        {"the bar dragged to a quarter", {drag(0.25)}, 1000, kAny, false},
        {"the bar dragged to the top", {drag(0.0)}, 0, kAny, false},
        {"the bar dragged back to the bottom", {drag(0.5), drag(1.0)}, kAny, kLast, true},
        {"PageDown after a drag to the middle", {drag(0.5), pageDown}, 2005, 2008, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RowList list(mixedHeights(), 700);
        ListEndFollow follow;
        follow.follow();
        for (const Step& step : c.steps) {
            const int topBefore = list.top();
            const int bottomBefore = list.bottom();
            const double yBefore = list.contentY();
            if (step.bar >= 0) {
                const ListBar bar = list.bar();
                list.apply(follow.barDragged(std::min(step.bar, 1.0 - bar.size), bar.size, list.count()));
                continue;
            }
            const ListViewport at = list.viewport();
            list.apply(follow.key(step.key, int(step.modifiers), step.fromComposer, at.contentY, at.height,
                                  at.startY, at.endY));
            // A page moves at least half a view unless it reached an end, and never past the band
            // of kPageOverlap at the far edge: that band, and the row at the edge, are still in view
            // (a page that reaches an end may go one pixel further, to the end itself).
            if (step.key == Qt::Key_PageUp && yBefore > 0) {
                EXPECT_TRUE(list.contentY() == 0 || yBefore - list.contentY() >= 350);
                EXPECT_GE(list.contentY() + 700, yBefore + kPageOverlap - 1) << "from " << yBefore;
                EXPECT_LE(list.top(), topBefore);
                EXPECT_GE(list.bottom(), topBefore);
            }
            if (step.key == Qt::Key_PageDown && yBefore < list.endY()) {
                EXPECT_TRUE(list.contentY() == list.endY() || list.contentY() - yBefore >= 350);
                EXPECT_LE(list.contentY(), yBefore + 700 - kPageOverlap + 1) << "from " << yBefore;
                EXPECT_LE(list.top(), bottomBefore);
            }
        }
        if (c.top != kAny) {
            EXPECT_EQ(list.top(), c.top);
        }
        if (c.bottom != kAny) {
            EXPECT_EQ(list.bottom(), c.bottom);
        }
        EXPECT_EQ(follow.following(), c.follows);
        EXPECT_EQ(follow.endAfterResize(false) == QStringLiteral("jump"), c.follows);
    }
}

// The bar follows the rows, whatever their heights: half the rows above the view puts it halfway.
TEST(ListScrollTest, TheBarStandsForRows) {
    struct Case {
        const char* name;
        double top;
        double bottom;
        bool atStart;
        bool atEnd;
        ListBar bar;
    };
    const Case cases[] = {
        {"at the start", 0.4, 10, true, false, {0, 0.01}},
        {"in the middle", 500, 510, false, false, {0.5, 0.01}},
        {"at the end, rows in view split unevenly", 990.5, 999.9, false, true, {0.9905, 0.0095}},
        {"everything in view", 0, 1000, true, true, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ListBar bar = listBar(c.top, c.bottom, 1000, c.atStart, c.atEnd);
        EXPECT_NEAR(bar.position, c.bar.position, 1e-9);
        EXPECT_NEAR(bar.size, c.bar.size, 1e-9);
    }
    EXPECT_EQ(listBar(0, 0, 0, true, true), ListBar{});
    EXPECT_EQ(listBarMove(0.3, 0.1, 0).kind, ListMove::Kind::None);
}

// The rows under the view's edges, -1 where the list shows none there: a stretch without rows is
// missing rows unless the list ends at that edge (its margin holds none).
TEST(ListEndFollowTest, AnEdgeWithoutARowIsMissingRowsUnlessTheListEndsThere) {
    struct Case {
        const char* name;
        int top;
        int bottom;
        bool atStart;
        bool atEnd;
        bool missing;
    };
    const Case cases[] = {
        {"rows at both edges", 4, 9, false, false, false},
        {"rows at both edges at the end", 290, 299, false, true, false},
        {"no row at the top, at the end", -1, 299, false, true, true},
        {"no row at the top, at the start", -1, 5, true, false, false},
        {"no row at the bottom, above the end", 3, -1, false, false, true},
        {"no row at the bottom, at the end", 3, -1, false, true, false},
        {"no row at the bottom, at the start", -1, -1, true, false, true},
        {"a short list: neither edge has a row", -1, -1, true, true, false},
    };
    const ListEndFollow follow;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(follow.rowsMissing(c.top, c.bottom, c.atStart, c.atEnd), c.missing);
    }
}

} // namespace
} // namespace lumaret
