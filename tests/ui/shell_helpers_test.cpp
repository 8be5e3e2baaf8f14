/*
 * Tests four shell helpers, each against fakes so that results are exact. PrivacyShield is driven
 * through a FakeApplicationState, and the test counts its change signals. errorText turns a stored
 * exception into the text a user sees. SnackBarQueue shows messages one at a time on timers from a
 * FakeTimerFactory, so the tests move time by hand. clockTime formats a local instant as hours and
 * minutes.
 */
#include "ui/clock_time.h"
#include "ui/privacy_shield.h"
#include "ui/snack_bar_queue.h"

#include "long_texts.h"

#include "core/async/fake_timer_factory.h"
#include "core/errors.h"
#include "engine/chat_controller.h"
#include "services/network_errors.h"
#include "support/fake_application_state.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <stdexcept>

namespace lumaret {
namespace {

using test::FakeApplicationState;

// Each state in turn is the start. From there the shield is walked through all four states. For
// example, starting Inactive (covered), the walk goes Active (change 1), Inactive (change 2),
// Hidden, Suspended, so exactly 2 notifications are expected.
TEST(PrivacyShield, StartsFromTheRealStateAndCoversWheneverNotActive) {
    const struct {
        Qt::ApplicationState state;
        bool obscured;
    } cases[] = {
        {Qt::ApplicationActive, false},
        {Qt::ApplicationInactive, true},
        {Qt::ApplicationHidden, true},
        {Qt::ApplicationSuspended, true},
    };
    for (const auto& initial : cases) {
        SCOPED_TRACE(initial.state);
        FakeApplicationState source(initial.state);
        PrivacyShield shield(source);
        EXPECT_EQ(shield.obscured(), initial.obscured);
        int notified = 0;
        // The connection is made only after the initial check, so the state given at construction
        // is never counted as a change.
        QObject::connect(&shield, &PrivacyShield::obscuredChanged, [&] { ++notified; });
        int expected = 0;
        bool last = initial.obscured;
        for (const auto& next : cases) {
            source.set(next.state);
            EXPECT_EQ(shield.obscured(), next.obscured);
            // Only a flip of the covered flag counts, not every change of state. This matches the
            // claim that repeated covering states stay silent.
            expected += next.obscured != last ? 1 : 0;
            last = next.obscured;
        }
        EXPECT_EQ(notified, expected); // told only when the cover really changes
    }
}

// Outside the project's own failures, a library exception or a thrown non-exception value falls
// back to kGenericFailure. Text from a colon onward is dropped, with either an ASCII colon or a
// full-width one. For example, "JSON 格式无效: [json…]" shows as "JSON 格式无效". A full-width comma
// followed by an address is kept whole.
TEST(ShowError, TextOfEachKindOfFailure) {
    const struct {
        const char* name;
        std::exception_ptr error;
        QString text;
    } cases[] = {
        {"format error", std::make_exception_ptr(FormatError("邀请码格式不正确")),
         QStringLiteral("邀请码格式不正确")},
        {"service error", std::make_exception_ptr(ApiException("服务暂时不可用", "unavailable", 503)),
         QStringLiteral("服务暂时不可用")},
        {"upgrade required", std::make_exception_ptr(UpgradeRequiredException("请更新", std::nullopt, false)),
         QStringLiteral("请更新")},
        {"library failure", std::make_exception_ptr(std::runtime_error("basic_string::_M_create")),
         kGenericFailure},
        {"not an exception", std::make_exception_ptr(42), kGenericFailure},
        // The project's own failures show only what is written for the user, whatever their type.
        {"connection changed", std::make_exception_ptr(ChatController::ConnectionChanged()), kGenericFailure},
        {"internal state text", std::make_exception_ptr(StateError("Session closed")), kGenericFailure},
        {"network text", std::make_exception_ptr(NetworkError("The connection to the service was closed")),
         kGenericFailure},
        {"format error in English", std::make_exception_ptr(FormatError("Invalid UTF-8 byte sequence")),
         kGenericFailure},
        {"decoder detail",
         std::make_exception_ptr(FormatError("JSON 格式无效: [json.exception.parse_error.101]")),
         QStringLiteral("JSON 格式无效")},
        {"path after a full-width colon",
         std::make_exception_ptr(StateError("本地数据库尚未打开：/home/a/db")),
         QStringLiteral("本地数据库尚未打开")},
        {"own text with an address",
         std::make_exception_ptr(FormatError("请输入完整服务地址，例如 https://relay.example")),
         QStringLiteral("请输入完整服务地址，例如 https://relay.example")},
        {"service text in English",
         std::make_exception_ptr(ApiException("wrap recipient is not a member", "bad", 400)),
         kGenericFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorText(c.error), c.text);
    }
}

TEST(SnackBarQueue, ShowsEachMessageForFourSecondsInTurn) {
    FakeClock clock;
    auto timers = std::make_shared<FakeTimerFactory>(clock);
    SnackBarQueue queue(timers);
    EXPECT_FALSE(queue.showing());

    queue.showError(std::make_exception_ptr(FormatError("第一条")));
    queue.showText(QStringLiteral("第二条"));
    queue.showError(std::make_exception_ptr(TransportChangedException())); // never shown
    queue.showError(std::make_exception_ptr(ChatController::ConnectionChanged()));
    queue.showError(std::make_exception_ptr(VoiceCancelled()));
    EXPECT_EQ(queue.text(), QStringLiteral("第一条"));
    // Only "第二条" waits behind the first message. None of the three errors queued after it is
    // counted, so they are dropped rather than queued.
    EXPECT_EQ(queue.queued(), 1u);
    timers->advance(3999);
    EXPECT_EQ(queue.text(), QStringLiteral("第一条"));
    // The first message ends at exactly 4000 ms: 3999 ms is not enough, and one more millisecond
    // brings in the next.
    timers->advance(1);
    EXPECT_EQ(queue.text(), QStringLiteral("第二条"));
    timers->advance(4000);
    EXPECT_FALSE(queue.showing());
    // Once the queue is empty, its last timer has been released, not merely left to fire.
    EXPECT_EQ(timers->activeCount(), 0u);

    queue.showText(QStringLiteral("第三条"));
    queue.showText(QStringLiteral("第四条"));
    // dismiss brings the queued message in at once. That message then gets its own full 4000 ms,
    // and after that nothing is shown.
    queue.dismiss();
    EXPECT_EQ(queue.text(), QStringLiteral("第四条"));
    timers->advance(4000);
    EXPECT_FALSE(queue.showing());
}

// Failures and notices may carry a service's text of any length: the bar shows at most 400 units.
TEST(SnackBarQueue, ALongTextIsShownCutToItsBound) {
    FakeClock clock;
    auto timers = std::make_shared<FakeTimerFactory>(clock);
    SnackBarQueue queue(timers);
    for (const test::LongText& big : test::longTexts()) {
        SCOPED_TRACE(big.kind);
        queue.showText(big.text);
        EXPECT_TRUE(test::shownWithin(queue.text(), big.text, 400));
        const QString service = QStringLiteral("服务说") + big.text;
        queue.showError(std::make_exception_ptr(ApiException(service.toStdString(), "request_failed", 400)));
        // The text shown before is still on the bar, so the error waits behind it. This dismiss
        // brings the error forward. The second dismiss empties the bar so that the next long text
        // starts alone.
        queue.dismiss();
        EXPECT_TRUE(test::shownWithin(queue.text(), service, 400));
        queue.dismiss();
    }
}

// A duration given with one message applies only to it. "短" leaves after 2000 ms, and "长" after it
// still gets the default 4000 ms.
TEST(SnackBarQueue, AMessageWithItsOwnDurationLeavesTheOthersAtFourSeconds) {
    FakeClock clock;
    auto timers = std::make_shared<FakeTimerFactory>(clock);
    SnackBarQueue queue(timers);

    queue.showText(QStringLiteral("短"), 2000);
    queue.showText(QStringLiteral("长"));
    timers->advance(1999);
    EXPECT_EQ(queue.text(), QStringLiteral("短"));
    timers->advance(1);
    EXPECT_EQ(queue.text(), QStringLiteral("长"));
    timers->advance(3999);
    EXPECT_EQ(queue.text(), QStringLiteral("长"));
    timers->advance(1);
    EXPECT_FALSE(queue.showing());
}

TEST(ClockTime, LocalHoursAndMinutesPadded) {
    const struct {
        int hour, minute;
        const char* text;
    } cases[] = {{9, 5, "09:05"}, {23, 59, "23:59"}, {0, 0, "00:00"}, {12, 30, "12:30"}};
    for (const auto& c : cases) {
        // The seconds (42) must not show. Building the instant in local time makes the expected
        // text hold in any time zone.
        const QDateTime local(QDate(2024, 3, 14), QTime(c.hour, c.minute, 42), Qt::LocalTime);
        EXPECT_EQ(clockTime(local.toMSecsSinceEpoch()), QString::fromLatin1(c.text));
    }
}

} // namespace
} // namespace lumaret
