#include "ui/settings_page_model.h"

#include "long_texts.h"
#include "page_model_fixture.h"

#include "services/default_connection.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>

namespace lumaret {
namespace {

using test::PageModelFixture;
using test::waitWithDeletes;

class SettingsPageModelTest : public PageModelFixture {
protected:
    std::unique_ptr<SettingsPageModel> page;

    SettingsPageModel& openPage(bool firstRun, const QString& suggested = {}) {
        page = std::make_unique<SettingsPageModel>();
        page->setFirstRun(firstRun);
        page->setSuggestedServer(suggested);
        page->setRoot(root.get());
        page->open();
        return *page;
    }
};

TEST_F(SettingsPageModelTest, FieldsStartFromTheControllerOrTheInvitation) {
    controller->server = "https://relay.example";
    controller->registrationCode = "current-code";
    SettingsPageModel& own = openPage(false);
    EXPECT_EQ(own.server().toStdString(), controller->suggestedServer());
    EXPECT_EQ(own.code(), QStringLiteral("current-code"));
    EXPECT_EQ(own.title(), QStringLiteral("设置"));

    // An invitation's service never inherits the current access code.
    SettingsPageModel& invited = openPage(true, QStringLiteral("https://other.example"));
    EXPECT_EQ(invited.server(), QStringLiteral("https://other.example"));
    EXPECT_EQ(invited.code(), QString());
    EXPECT_EQ(invited.title(), QStringLiteral("连接你的聊天空间"));

    // Later changes of the controller do not overwrite what was typed.
    invited.setCode(QStringLiteral("typed"));
    controller->registrationCode = "changed";
    Q_EMIT controller->changed(ChatController::kAllChanges);
    invited.open();
    EXPECT_EQ(invited.code(), QStringLiteral("typed"));
    EXPECT_EQ(invited.codeHelpVisible(), DefaultConnection().available());
}

// Only a first run that an invitation led to says why the settings come first, naming its service.
TEST_F(SettingsPageModelTest, AFirstRunFromAnInvitationSaysWhyItLandsHere) {
    struct Case {
        const char* name;
        bool firstRun;
        QString suggested;
        bool noted;
    };
    const Case cases[] = {
        {"first run from an invitation", true, QStringLiteral("https://other.example"), true},
        {"first run from the welcome face", true, QString(), false},
        {"another service of a set-up installation", false, QStringLiteral("https://other.example"), false},
        {"settings opened from home", false, QString(), false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const QString note = openPage(row.firstRun, row.suggested).inviteNote();
        EXPECT_EQ(!note.isEmpty(), row.noted) << note.toStdString();
        if (row.noted) {
            EXPECT_TRUE(note.contains(row.suggested));
        }
    }
}

// An invitation's address and the temporary ID are shown within their bounds (the 267 units of an
// address, the 80 of a sender name); the address field itself holds the whole address to save.
TEST_F(SettingsPageModelTest, LongAddressesAndIdsAreShownCutToTheirBounds) {
    const QString noteWithout = openPage(true, QStringLiteral("x")).inviteNote().remove(QStringLiteral("x"));
    for (const test::LongText& big : test::longTexts()) {
        SCOPED_TRACE(big.kind);
        const QString server = QStringLiteral("https://") + big.text;
        controller->displayName = big.text.toStdString();
        SettingsPageModel& model = openPage(true, server);
        EXPECT_EQ(model.server(), server);
        const QString note = model.inviteNote();
        EXPECT_LE(note.size(), noteWithout.size() + 267);
        EXPECT_TRUE(note.contains(server.left(200)));
        EXPECT_TRUE(model.currentAlias().startsWith(QStringLiteral("当前：")));
        EXPECT_TRUE(test::shownWithin(model.currentAlias().mid(3), big.text, 80));
    }
}

// Each row edits the address field of a page that opened on https://relay.example with a code.
TEST_F(SettingsPageModelTest, AnotherValidAddressEmptiesTheCode) {
    struct Case {
        const char* name;
        std::vector<QString> edits;
        bool codeKept;
    };
    const std::vector<Case> cases = {
        {"trailing slash", {QStringLiteral("https://relay.example/")}, true},
        {"surrounding spaces", {QStringLiteral("  https://relay.example  ")}, true},
        {"typing through invalid texts", {QStringLiteral("https://"), QStringLiteral("h"), QString()}, true},
        {"another service", {QStringLiteral("https://other.example")}, false},
        {"another port", {QStringLiteral("https://relay.example:8443")}, false},
        {"away and back",
         {QStringLiteral("https://other.example"), QStringLiteral("https://relay.example")},
         false},
    };
    controller->server = "https://relay.example";
    controller->registrationCode = "secret";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsPageModel& model = openPage(false);
        ASSERT_EQ(model.code(), QStringLiteral("secret"));
        for (const QString& edit : c.edits) {
            model.addressChanged(edit);
        }
        EXPECT_EQ(model.code().isEmpty(), !c.codeKept);
        EXPECT_EQ(model.server(), c.edits.back());
    }

    // After the code was emptied by a move, a new code typed for the new service stays.
    SettingsPageModel& model = openPage(false);
    model.addressChanged(QStringLiteral("https://other.example"));
    model.setCode(QStringLiteral("new"));
    model.addressChanged(QStringLiteral("https://other.example/"));
    EXPECT_EQ(model.code(), QStringLiteral("new"));
}

TEST_F(SettingsPageModelTest, SaveResults) {
    struct Case {
        const char* name;
        QString server;
        QString code;
        bool saved;
    };
    // Nothing listens on port 9 of the loopback address: the save stores and stays offline.
    const std::vector<Case> cases = {
        {"malformed address", QStringLiteral("not an address"), QStringLiteral("x"), false},
        {"unreachable service", QStringLiteral("https://127.0.0.1:9"), QStringLiteral("code"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        root->snackBar()->dismiss();
        SettingsPageModel& model = openPage(true);
        QSignalSpy closed(&model, &SettingsPageModel::savedConnected);
        model.addressChanged(c.server);
        model.setCode(c.code);
        model.save();
        if (c.saved) { // a malformed address fails before anything is awaited
            EXPECT_TRUE(model.saving());
            EXPECT_EQ(model.saveLabel(), QStringLiteral("正在连接…"));
            model.save(); // the button cannot start a second save meanwhile
        }
        ASSERT_TRUE(waitWithDeletes([&] { return !model.saving(); }));
        EXPECT_EQ(closed.size(), 0); // the page stays either way
        EXPECT_TRUE(root->snackBar()->showing());
        EXPECT_EQ(!controller->server.empty(), c.saved);
        if (c.saved) {
            const QString expected = controller->notice ? QString::fromStdString(*controller->notice)
                                                        : SettingsPageModel::kUnreachable;
            EXPECT_EQ(snackText(), expected);
        } else {
            EXPECT_NE(snackText(), kGenericFailure) << snackText().toStdString(); // the format error's text
        }
    }
}

// The way back to the build's own service from another one: offered whenever the address field
// names another service, in a build whose own service asks for no access code as well; one press
// puts the own service in the fields, empties the code and saves (the controller fills in the
// build's code where it has one). Nothing listens on these loopback ports.
struct OwnServiceCase {
    const char* name;
    std::string ownService; // the build's own service, blank for none
    std::string ownCode;    // the build's access code, blank for none
    QString field;          // what the address field holds when "改用默认服务" is pressed
    bool offered;
};

void PrintTo(const OwnServiceCase& c, std::ostream* out) {
    *out << c.name;
}

class SettingsOwnServiceTest : public SettingsPageModelTest,
                               public ::testing::WithParamInterface<OwnServiceCase> {
protected:
    static constexpr const char* kOtherService = "https://127.0.0.1:7";
    static constexpr const char* kOtherCode = "其他服务的接入码";
    void SetUp() override {
        builtIn = DefaultConnection(GetParam().ownService, GetParam().ownCode);
        SettingsPageModelTest::SetUp();
    }
};

TEST_P(SettingsOwnServiceTest, OnePressGoesBackToTheOwnService) {
    const OwnServiceCase& c = GetParam();
    test::runTask(controller->configure(kOtherService, kOtherCode));
    ASSERT_EQ(controller->server, kOtherService);
    SettingsPageModel& model = openPage(false);
    model.addressChanged(c.field);
    EXPECT_EQ(model.defaultServiceOffered(), c.offered);

    model.useDefaultService();
    EXPECT_EQ(model.saving(), c.offered);
    ASSERT_TRUE(waitWithDeletes([&] { return !model.saving(); }));
    EXPECT_EQ(root->snackBar()->showing(), c.offered); // the save's outcome, or nothing
    if (!c.offered) {
        EXPECT_EQ(controller->server, kOtherService);
        EXPECT_EQ(controller->registrationCode, kOtherCode);
        return;
    }
    EXPECT_EQ(controller->server, c.ownService);
    EXPECT_EQ(controller->registrationCode, c.ownCode);
    EXPECT_EQ(model.server().toStdString(), c.ownService);
    EXPECT_EQ(model.code(), QString());
    EXPECT_FALSE(model.defaultServiceOffered());
}

INSTANTIATE_TEST_SUITE_P(
    Builds, SettingsOwnServiceTest,
    ::testing::Values(OwnServiceCase{"WithAccessCodeOnAnotherService", "https://127.0.0.1:9",
                                     "AAAAAAAAAAAAAAAAAAAAAAAA", QStringLiteral("https://127.0.0.1:7"), true},
                      OwnServiceCase{"WithoutAccessCodeOnAnotherService", "https://127.0.0.1:9", "",
                                     QStringLiteral("https://127.0.0.1:7"), true},
                      OwnServiceCase{"WithoutAccessCodeOnItsOwnService", "https://127.0.0.1:9", "",
                                     QStringLiteral(" https://127.0.0.1:9/"), false},
                      OwnServiceCase{"WithoutAServiceOfItsOwn", "", "", QStringLiteral("https://127.0.0.1:7"),
                                     false}),
    [](const ::testing::TestParamInfo<OwnServiceCase>& info) { return std::string(info.param.name); });

TEST_F(SettingsPageModelTest, AppearanceAndRotationFollowWhatIsInForce) {
    SettingsPageModel& model = openPage(false);
    EXPECT_EQ(model.rotationIndex(), 0); // no temporary-ID state yet: 1 条
    EXPECT_EQ(model.usedLine(), QStringLiteral("当前ID已发 0 条；更换档位不会重置已发条数。"));

    test::runTask(model.selectPaletteTask(1));
    EXPECT_EQ(model.paletteIndex(), 1);
    EXPECT_EQ(keychain->text(secure_names::kAppearance), "black");

    keychain->failWith = "locked";
    test::runTask(model.selectPaletteTask(0));
    EXPECT_EQ(model.paletteIndex(), 1);
    EXPECT_EQ(snackText(), QStringLiteral("主题未保存，请重试"));
}

TEST_F(SettingsPageModelTest, DeviceIdentityPushStatusAndCopy) {
    SettingsPageModel& model = openPage(false);
    EXPECT_EQ(model.deviceId().toStdString(), controller->identity->deviceId);
    EXPECT_EQ(model.pushStatus().toStdString(), controller->push->statusText());
    model.copyDeviceId();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), controller->identity->deviceId);
}

} // namespace
} // namespace lumaret
