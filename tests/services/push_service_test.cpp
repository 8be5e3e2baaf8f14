/*
 * Tests PushService's lifecycle. A second initialize reports no further change. dispose stops the
 * change callback and leaves the status at its initial text. The generation counter rises only
 * when setApi is given a client other than the current one.
 */
#include "services/push_service.h"

#include "services/api_client.h"

#include "support/task_helpers.h"

#include <gtest/gtest.h>

using namespace lumaret;
using namespace lumaret::test;

namespace {

TEST(PushService, InitialisesOnceAndOnlyReportsItsStatus) {
    PushService push;
    EXPECT_EQ(push.statusText(), "推送尚未配置");
    int changes = 0;
    push.setOnChanged([&] { ++changes; });
    run(push.initialize());
    run(push.initialize());
    // The callback ran once although initialize was called twice.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(push.statusText(), "系统版暂不提供系统推送；保持应用运行可同步，退出后重开补收");
    EXPECT_NO_THROW(run(push.retryRegistration()));
}

TEST(PushService, AfterDisposeNoStatusChangeIsReported) {
    PushService push;
    int changes = 0;
    push.setOnChanged([&] { ++changes; });
    push.dispose();
    run(push.initialize());
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(push.statusText(), "推送尚未配置");
    // dispose does not move the generation.
    EXPECT_EQ(push.generation(), 1);
}

TEST(PushService, OnlyAnotherClientMovesTheGeneration) {
    CryptoService crypto;
    auto identity = std::make_shared<Identity>(crypto.identity());
    ApiClient first("https://127.0.0.1:1", identity, crypto);
    ApiClient second("https://127.0.0.1:1", identity, crypto);
    PushService push;
    push.setApi(&first);
    push.setApi(&first);
    // Setting the same client twice leaves the generation at 1; only the switch to second raises
    // it to 2.
    EXPECT_EQ(push.generation(), 1);
    push.setApi(&second);
    EXPECT_EQ(push.generation(), 2);
    EXPECT_EQ(push.api(), &second);
}

} // namespace
