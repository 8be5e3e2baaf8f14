/*
 * Tests the join page model, which turns a pasted invitation code into a preview, may ask about
 * another service or open settings, and only at the end calls its join action and emits joined.
 * The fixture swaps in a join action that records each invite and returns a group built from it.
 * Tests count joins through joinedWith and read the model's signals through the spies. Each test
 * sets a code, calls join(), answers whatever question a signal raised, then waits until busy()
 * turns false before checking the outcome.
 */
#include "ui/join_page_model.h"

#include "long_texts.h"
#include "page_model_fixture.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>

namespace lumaret {
namespace {

using test::PageModelFixture;
using test::waitWithDeletes;

// The spies are declared after join on purpose: members are built in declaration order, so each
// spy attaches to an already constructed model.
class JoinPageModelTest : public PageModelFixture {
protected:
    JoinPageModel join;
    // Every invite the join action received, in call order; its size is the number of joins
    // actually attempted.
    std::vector<Invite> joinedWith;
    QSignalSpy asked{&join, &JoinPageModel::askOtherServer};
    QSignalSpy settings{&join, &JoinPageModel::openSettings};
    QSignalSpy joined{&join, &JoinPageModel::joined};

    void SetUp() override {
        PageModelFixture::SetUp();
        join.setRoot(root.get());
        // The returned group copies groupId, server and name from the invite, so the group carried
        // by joined shows the invite's own server.
        join.setJoinAction([this](Invite invite) -> QCoro::Task<Group> {
            joinedWith.push_back(invite);
            Group group;
            group.groupId = invite.groupId;
            group.server = invite.server;
            group.name = invite.name;
            co_return group;
        });
    }
};

// The flow through the questions a code can raise, one row per path.
TEST_F(JoinPageModelTest, FlowsByServerAndAnswers) {
    // none means the question is never raised in that row, so nothing is answered.
    enum class Answer { none, decline, accept };
    struct Case {
        const char* name;
        bool configured;
        std::string inviteServer;
        Answer otherServer;                // the answer to "邀请码使用另一个服务"
        std::optional<bool> settingsSaved; // how the settings page closes, when it opens
        bool asks;
        std::optional<bool> settingsFirstRun;
        bool joins;
    };
    const std::string own = "https://relay.example";
    const std::string other = "https://other.example";
    // For example, "other service, settings saved": configured on own, the invite names other, the
    // question is accepted, settings opens with firstRun false and closes saved, and exactly one
    // join follows. Unconfigured rows skip the question and open settings as a first run.
    const std::vector<Case> cases = {
        {"same service joins at once", true, own, Answer::none, std::nullopt, false, std::nullopt, true},
        {"other service declined", true, other, Answer::decline, std::nullopt, true, std::nullopt, false},
        {"other service, settings left", true, other, Answer::accept, false, true, false, false},
        {"other service, settings saved", true, other, Answer::accept, true, true, false, true},
        {"unconfigured, settings left", false, other, Answer::none, false, false, true, false},
        {"unconfigured, settings saved", false, other, Answer::none, true, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty server is what makes the controller count as unconfigured.
        controller->server = c.configured ? own : "";
        controller->displayName = "晨雾-42";
        asked.clear();
        settings.clear();
        joined.clear();
        joinedWith.clear();

        join.setCode(QString::fromStdString(inviteCode(c.inviteServer)));
        join.join();
        EXPECT_TRUE(join.previewVisible());
        EXPECT_EQ(join.previewName(), QStringLiteral("读书会"));
        EXPECT_EQ(join.previewServer().toStdString(), c.inviteServer);
        ASSERT_EQ(asked.size(), c.asks ? 1 : 0);
        if (c.asks) {
            EXPECT_EQ(asked[0][0].toString(), QStringLiteral("邀请码使用另一个服务"));
            EXPECT_EQ(asked[0][1].toString(), JoinPageModel::otherServerText(QString::fromStdString(other)));
            EXPECT_TRUE(join.busy());
            // Accepting leads on to the settings page; declining ends the flow with no join.
            join.answerOtherServer(c.otherServer == Answer::accept);
        }
        ASSERT_EQ(settings.size(), c.settingsFirstRun ? 1 : 0);
        if (c.settingsFirstRun) {
            EXPECT_EQ(settings[0][0].toBool(), *c.settingsFirstRun);
            EXPECT_EQ(settings[0][1].toString().toStdString(), c.inviteServer);
            join.settingsClosed(*c.settingsSaved);
        }
        // The flow ends only once busy() is false; only then are joins and the joined signal
        // counted.
        ASSERT_TRUE(waitWithDeletes([&] { return !join.busy(); }));
        EXPECT_EQ(joinedWith.size(), c.joins ? 1u : 0u);
        ASSERT_EQ(joined.size(), c.joins ? 1 : 0);
        if (c.joins) {
            EXPECT_EQ(joined[0][0].value<Group>().server, c.inviteServer);
        }
        // A settings answer arriving after the flow ended must not start a second join.
        join.settingsClosed(true); // a late answer after the flow ended changes nothing
        test::drainEvents();
        EXPECT_EQ(joinedWith.size(), c.joins ? 1u : 0u);
    }
}

TEST_F(JoinPageModelTest, AFailedParseShowsItsErrorAndKeepsTheLastPreview) {
    configure();
    join.setCode(QString::fromStdString(inviteCode("https://relay.example", "周末")));
    join.join();
    ASSERT_TRUE(waitWithDeletes([&] { return !join.busy(); }));
    ASSERT_TRUE(join.previewVisible());

    // Both an empty code and unparsable text fail at once: busy() is already false right after
    // join(), and the earlier preview stays.
    for (const QString& code : {QString(), QStringLiteral("not a code")}) {
        root->snackBar()->dismiss();
        ASSERT_FALSE(root->snackBar()->showing());
        join.setCode(code);
        join.join();
        EXPECT_FALSE(join.busy());
        EXPECT_TRUE(root->snackBar()->showing());
        EXPECT_NE(snackText(), kGenericFailure) << snackText().toStdString(); // the parser's own text
        EXPECT_EQ(join.previewName(), QStringLiteral("周末"));
    }
    // Only the first, valid code ever reached the join action.
    EXPECT_EQ(joinedWith.size(), 1u);
}

TEST_F(JoinPageModelTest, AFailedJoinIsShownAndEndsTheFlow) {
    configure();
    // Throwing before co_return makes the task fail; the exception's own message is what the snack
    // bar must show.
    join.setJoinAction([](Invite) -> QCoro::Task<Group> {
        throw ApiException("邀请已撤销", "invite_revoked", 410);
        co_return Group{};
    });
    join.setCode(QString::fromStdString(inviteCode("https://relay.example")));
    join.join();
    ASSERT_TRUE(waitWithDeletes([&] { return !join.busy(); }));
    EXPECT_EQ(joined.size(), 0);
    EXPECT_EQ(snackText(), QStringLiteral("邀请已撤销"));
}

// A pasted invitation may be as long as the paste limit allows: its name is shown in at most the 60
// units a group name has, its service in at most the 267 of an address (scheme, the longest host
// name, port); the question and the settings page get the whole address.
TEST_F(JoinPageModelTest, ThePreviewOfTheLongestInvitationIsCutToItsBounds) {
    configure();
    QString longHost = QStringLiteral("https://");
    // Repeating an 11-character label until the host passes 3000 characters makes it far longer
    // than the 267 shown.
    while (longHost.size() < 3000) {
        longHost += QStringLiteral("abcdefghij.");
    }
    longHost += QStringLiteral("example");
    struct Case {
        const char* kind;
        QString name;
        QString server;
    };
    std::vector<Case> cases;
    for (const test::LongText& big : test::longTexts(8192)) {
        cases.push_back({big.kind, big.text, QStringLiteral("https://other.example")});
    }
    cases.push_back({"long host", QStringLiteral("读书会"), longHost});
    for (Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // The longest name whose code still fits the paste limit.
        std::string code = inviteCode(c.server.toStdString(), c.name.toStdString());
        // Each round chops about a twentieth of the name plus one unit, so the loop always ends;
        // an 8000-unit name loses 401 units in one round.
        while (code.size() > kMaxInviteTextLength) {
            c.name.chop(c.name.size() / 20 + 1);
            code = inviteCode(c.server.toStdString(), c.name.toStdString());
        }
        asked.clear();
        settings.clear();
        join.setCode(QString::fromStdString(code));
        join.join();
        ASSERT_TRUE(join.previewVisible());
        // Bounds are checked against the server as parsed from the code, not as built here.
        const std::string server = join.preview()->server;
        EXPECT_TRUE(test::shownWithin(join.previewName(), c.name, 60));
        EXPECT_TRUE(test::shownWithin(join.previewServer(), server, 267));
        ASSERT_EQ(asked.size(), 1);
        EXPECT_EQ(asked[0][1].toString(), JoinPageModel::otherServerText(join.previewServer()));
        join.answerOtherServer(true);
        ASSERT_EQ(settings.size(), 1);
        // The settings page receives the parsed server at full length.
        EXPECT_EQ(settings[0][1].toString().toStdString(), server);
        // Leaving settings unsaved ends the flow with no join, so the next case starts idle.
        join.settingsClosed(false);
        ASSERT_TRUE(waitWithDeletes([&] { return !join.busy(); }));
    }
}

// An empty clipboard leaves the code untouched; text replaces it exactly as pasted, surrounding
// spaces included.
TEST_F(JoinPageModelTest, PasteReplacesTheWholeCodeOnlyWithText) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    join.setCode(QStringLiteral("old"));
    clipboard->clear();
    join.paste();
    EXPECT_EQ(join.code(), QStringLiteral("old"));
    clipboard->setText(QStringLiteral("  pasted code "));
    join.paste();
    EXPECT_EQ(join.code(), QStringLiteral("  pasted code "));
}

} // namespace
} // namespace lumaret
