/*
 * Tests the upgrade gate. gateShown decides from a GateState whether the gate appears. gateMessage
 * and gateUpdateRequired turn an optional block into the model's inputs. The UpgradeGateModel
 * exposes headline, message, status and busy labels for its actions. The fixture plugs in actions
 * that end only when fake time moves 100 ms, so tests can look at the model while an action is
 * still running. One test also checks what happens when the gate is destroyed first.
 */
#include "ui/app_root_model.h"
#include "ui/upgrade_gate_model.h"

#include "long_texts.h"

#include "core/async/fake_timer_factory.h"

#include "support/run_task.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace lumaret {
namespace {

using test::drainEvents;
using test::runTask;

// GateState is filled by position, with its trailing fields left at their defaults. Only {true,
// true, false, false} shows the gate. Each other case changes exactly one field from it and hides
// the gate.
TEST(GateRules, GateShowsOnlyWhenEveryConditionHolds) {
    const struct {
        const char* name;
        GateState state;
        bool shown;
    } cases[] = {
        {"blocked after start-up", {true, true, false, false}, true},
        {"before start-up loaded the floor", {false, true, false, false}, false},
        {"unconfigured installation", {true, false, false, false}, false},
        {"participation allowed", {true, true, true, false}, false},
        {"viewing local history", {true, true, false, true}, false},
        {"connection settings being saved", {true, true, false, false, true}, false},
        {"connection settings open", {true, true, false, false, false, true}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gateShown(c.state), c.shown);
    }
}

// A block's message may carry a service's text: the gate shows at most 400 units of it.
TEST(GateRules, ALongMessageIsShownCutToItsBound) {
    for (const test::LongText& big : test::longTexts()) {
        SCOPED_TRACE(big.kind);
        UpgradeGateModel gate;
        // The second and third inputs are false, so no check is running and no update is required;
        // only the message length is under test.
        gate.setInputs(big.text, false, false);
        EXPECT_TRUE(test::shownWithin(gate.message(), big.text, 400));
        EXPECT_TRUE(gate.messageVisible());
    }
}

TEST(GateRules, MessageHeadlineAndVisibilityFollowTheBlock) {
    const struct {
        const char* name;
        std::optional<UpgradeRequiredException> block;
        QString headline;
        QString message;
        bool messageVisible;
    } cases[] = {
        {"no block yet", std::nullopt, UpgradeGateModel::kUnknownHeadline, UpgradeGateModel::kPendingMessage,
         true},
        {"update required", UpgradeRequiredException("请更新到最新版本", std::nullopt, false),
         UpgradeGateModel::kUpdateHeadline, QStringLiteral("请更新到最新版本"), true},
        {"retryable block", UpgradeRequiredException("暂时无法验证", std::nullopt, true),
         UpgradeGateModel::kUnknownHeadline, QStringLiteral("暂时无法验证"), true},
        {"blank message", UpgradeRequiredException("   ", std::nullopt, false),
         UpgradeGateModel::kUpdateHeadline, QStringLiteral("   "), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpgradeGateModel gate;
        // A retryable block keeps the unknown headline, while a non-retryable one gets the update
        // headline. A message of only spaces is kept as text but hidden.
        gate.setInputs(gateMessage(c.block), false, gateUpdateRequired(c.block));
        EXPECT_EQ(gate.headline(), c.headline);
        EXPECT_EQ(gate.message(), c.message);
        EXPECT_EQ(gate.messageVisible(), c.messageVisible);
    }
}

// Actions that end when the test moves fake time on, failing when told to.
class GateActionsTest : public ::testing::Test {
protected:
    FakeClock clock;
    FakeTimerFactory timers{clock};
    std::unique_ptr<UpgradeGateModel> gate = std::make_unique<UpgradeGateModel>();
    int opens = 0;
    int retries = 0;
    int histories = 0;
    bool failOpen = false;
    bool failRetry = false;
    bool failCopy = false;
    QString copied;

    // Waits 100 ms of fake time before ending, so the action is still running until finish
    // advances the timers. It throws once that time passes if fail was set.
    static QCoro::Task<> after(TimerFactory& timers, bool fail) {
        co_await sleep(timers, 100);
        if (fail) {
            throw std::runtime_error("host refused");
        }
    }

    GateActionsTest() {
        UpgradeGateModel::Actions actions;
        actions.viewHistory = [this] { ++histories; };
        actions.openUpdate = [this] {
            ++opens;
            return after(timers, failOpen);
        };
        actions.retry = [this] {
            ++retries;
            return after(timers, failRetry);
        };
        actions.copy = [this](const QString& url) {
            if (failCopy) {
                throw std::runtime_error("no clipboard");
            }
            copied = url;
        };
        gate->setActions(std::move(actions));
        // The gate starts with the pending message, no controller check running, and an update
        // required.
        gate->setInputs(UpgradeGateModel::kPendingMessage, false, true);
    }

    // Advancing 100 ms ends every pending action. drainEvents then runs the continuations that
    // update the gate.
    void finish() {
        timers.advance(100);
        drainEvents();
    }
};

// opens is reset on each pass, so the count of 1 shows that the second call, made while the first
// was running, started nothing. Status shows kOpenFailed only when the action threw, and is empty
// otherwise.
TEST_F(GateActionsTest, OpenIsSingleFlightAndReportsItsFailure) {
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "failing" : "succeeding");
        failOpen = fail;
        opens = 0;
        gate->openUpdate();
        EXPECT_TRUE(gate->opening());
        EXPECT_EQ(gate->openLabel(), QStringLiteral("正在打开…"));
        gate->openUpdate();
        EXPECT_EQ(opens, 1);
        finish();
        EXPECT_FALSE(gate->opening());
        EXPECT_EQ(gate->openLabel(), QStringLiteral("打开下载页"));
        EXPECT_EQ(gate->statusVisible(), fail);
        EXPECT_EQ(gate->status(), fail ? UpgradeGateModel::kOpenFailed : QString());
    }
}

TEST_F(GateActionsTest, RetryIsSingleFlightClearsTheStatusAndReportsItsFailure) {
    failRetry = true;
    gate->retry();
    EXPECT_TRUE(gate->checking());
    EXPECT_EQ(gate->retryLabel(), QStringLiteral("正在检查…"));
    gate->retry();
    EXPECT_EQ(retries, 1);
    finish();
    EXPECT_EQ(gate->status(), UpgradeGateModel::kRetryFailed);

    failRetry = false;
    gate->retry();
    // Retry clears the earlier failure status as soon as it starts, not when it finishes.
    EXPECT_FALSE(gate->statusVisible()); // cleared when the check starts
    finish();
    EXPECT_FALSE(gate->statusVisible());
    EXPECT_EQ(gate->retryLabel(), QStringLiteral("重新检查"));
}

TEST_F(GateActionsTest, ControllerCheckInProgressDisablesRetry) {
    // The second input, set to true, marks a check already running in the controller. The gate
    // then shows itself as checking, and retry never calls the action.
    gate->setInputs(UpgradeGateModel::kPendingMessage, true, false);
    EXPECT_TRUE(gate->checking());
    EXPECT_EQ(gate->retryLabel(), QStringLiteral("正在检查…"));
    gate->retry();
    EXPECT_EQ(retries, 0);
}

TEST_F(GateActionsTest, CopyReportsSuccessOrFailureWithoutClearingFirst) {
    // Copying has no waiting step, so its status is set before the call returns. A failure then
    // replaces kCopied directly with kCopyFailed.
    gate->copyUpdateUrl();
    EXPECT_EQ(copied, gate->downloadUrl());
    EXPECT_FALSE(copied.isEmpty());
    EXPECT_EQ(gate->status(), UpgradeGateModel::kCopied);
    EXPECT_FALSE(gate->copying());
    failCopy = true;
    gate->copyUpdateUrl();
    EXPECT_EQ(gate->status(), UpgradeGateModel::kCopyFailed);
}

TEST_F(GateActionsTest, ViewHistoryAlwaysRuns) {
    gate->retry();
    gate->openUpdate();
    // viewHistory runs even while a retry and an open are both pending. finish lets those end so
    // that no timer is left behind.
    gate->viewHistory();
    EXPECT_EQ(histories, 1);
    finish();
}

TEST_F(GateActionsTest, ActionEndingAfterTheGateIsGoneTouchesNothing) {
    failOpen = true;
    failRetry = true;
    gate->openUpdate();
    gate->retry();
    // Both actions are still pending when the gate is destroyed. finish then ends them with
    // failures, which must not write status into the gone gate. Every timer must still end.
    gate.reset();
    finish(); // a late write into the destroyed gate is what ASan reports here
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(retries, 1);
    EXPECT_EQ(timers.activeCount(), 0u);
}

} // namespace
} // namespace lumaret
