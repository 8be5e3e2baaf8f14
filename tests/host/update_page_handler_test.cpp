/*
 * Tests the handler that answers the app-actions channel's "openUpdatePage" call. It must open the
 * build's own https download page only for a call that carries no arguments. Each test registers
 * the handler on a Messenger with an opener lambda that records what it was asked to open. The
 * tests then check the encoded answer and the opener's calls for a table of calls, for pages that
 * are not https, and through the AppActions client.
 */
#include "host/update_page_handler.h"

#include "services/app_actions.h"

#include "channel_call.h"
#include "support/task_helpers.h"

#include <gtest/gtest.h>

using namespace lumaret;
using namespace lumaret::host;
using namespace lumaret::test;

namespace {

// The page handed to the handler; every URL the opener receives must equal it, whatever the call
// carried.
const QUrl kDownloadPage("https://downloads.example.com/lumaret");
// Answers compare as channelAnswer renders them: the error code after "error:", then the message
// after the bar.
const std::string kInvalidArguments = "error:INVALID_ARGUMENTS|此操作不接受网址参数";
const std::string kOpenFailed = "error:OPEN_UPDATE_FAILED|无法打开下载页，请复制网址后打开";

TEST(UpdatePageChannel, OpensTheBuildsPageOnlyForACallWithoutArguments) {
    std::vector<QUrl> opened;
    // Captured by reference, so each case can change what the opener reports without registering
    // the handler again.
    bool desktopAccepts = true;
    Messenger messenger;
    messenger.setMethodHandler(kAppActionsChannel, updatePageHandler(
                                                       [&](const QUrl& url) {
                                                           opened.push_back(url);
                                                           return desktopAccepts;
                                                       },
                                                       kDownloadPage));
    // In this table an empty map, a URL inside a map, plain text and false all count as arguments
    // and are refused without opening. The method name is matched case-sensitively, so
    // "OpenUpdatePage" is not implemented. When the desktop refuses, the opener has still run
    // once.
    const struct {
        const char* name;
        std::string method;
        ChannelValue arguments;
        bool accepts;
        std::string expected;
        std::size_t opens;
    } cases[] = {
        {"no arguments", "openUpdatePage", {}, true, "ok:null", 1},
        {"desktop refuses", "openUpdatePage", {}, false, kOpenFailed, 1},
        {"empty map", "openUpdatePage", ChannelMap{}, true, kInvalidArguments, 0},
        {"an address of the caller's", "openUpdatePage",
         ChannelMap{{"url", std::string("https://evil.example/")}}, true, kInvalidArguments, 0},
        {"text", "openUpdatePage", std::string("https://evil.example/"), true, kInvalidArguments, 0},
        {"false", "openUpdatePage", false, true, kInvalidArguments, 0},
        {"other method", "openDownloadPage", {}, true, "not-implemented", 0},
        {"other case", "OpenUpdatePage", {}, true, "not-implemented", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so that the count checked below covers only this call.
        opened.clear();
        desktopAccepts = c.accepts;
        EXPECT_EQ(channelAnswer(messenger, kAppActionsChannel, c.method, c.arguments), c.expected);
        // ASSERT stops the case on a wrong count, so front() is read only when exactly the
        // expected opens happened.
        ASSERT_EQ(opened.size(), c.opens);
        if (c.opens > 0) {
            EXPECT_EQ(opened.front(), kDownloadPage);
        }
    }
}

TEST(UpdatePageChannel, ABuildWithoutAnHttpsPageOpensNothing) {
    // An empty page, plain http, a file URL and unparsable text each get a fresh handler; each
    // call must fail with kOpenFailed before the opener is ever called.
    for (const char* page : {"", "http://downloads.example.com/", "file:///etc/passwd", "not a url"}) {
        SCOPED_TRACE(page);
        int opens = 0;
        Messenger messenger;
        messenger.setMethodHandler(kAppActionsChannel, updatePageHandler(
                                                           [&](const QUrl&) {
                                                               ++opens;
                                                               return true;
                                                           },
                                                           QUrl(page)));
        EXPECT_EQ(channelAnswer(messenger, kAppActionsChannel, "openUpdatePage"), kOpenFailed);
        EXPECT_EQ(opens, 0);
    }
}

TEST(UpdatePageChannel, TheLibrarysCallSucceedsAndFails) {
    bool accepts = true;
    Messenger messenger;
    messenger.setMethodHandler(kAppActionsChannel,
                               updatePageHandler([&](const QUrl&) { return accepts; }, kDownloadPage));
    // run drives the client's task to completion; with the opener accepting, it must finish
    // without throwing.
    EXPECT_NO_THROW(run(AppActions::openUpdatePage(messenger)));
    accepts = false;
    // With the opener refusing, the task's failure must surface as a ChannelError whose code
    // matches the handler's error code.
    auto error = runFailure<ChannelError>(AppActions::openUpdatePage(messenger));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), "OPEN_UPDATE_FAILED");
}

} // namespace
