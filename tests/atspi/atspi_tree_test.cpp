// The program's pages read from outside the process through the accessibility bus, the way a
// screen reader reads them: what reaches the bus is what the user hears, whatever Qt's in-process
// tree holds. Runs inside run_with_atspi.sh (a private display and session bus).

#include <atspi/atspi.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

// One object of the tree as the bus reports it.
struct Node {
    QString role;
    QString name;
    QString description;
    QStringList actions;
    bool focusable = false;
    QString path; // the names above it, for failure messages
};

QString take(gchar* text) {
    QString result = text != nullptr ? QString::fromUtf8(text) : QString();
    g_free(text);
    return result;
}

// Roles a user acts on: a screen reader has nothing but the name to say what they do.
bool interactive(const QString& role) {
    static const QStringList roles = {
        QStringLiteral("push button"), QStringLiteral("toggle button"), QStringLiteral("radio button"),
        QStringLiteral("check box"),   QStringLiteral("text"),          QStringLiteral("password text"),
        QStringLiteral("entry"),       QStringLiteral("scroll bar"),    QStringLiteral("list item"),
        QStringLiteral("menu item"),   QStringLiteral("combo box"),     QStringLiteral("slider"),
        QStringLiteral("spin button"), QStringLiteral("link"),
    };
    return roles.contains(role);
}

// Roles whose whole point is a click.
bool clickable(const QString& role) {
    static const QStringList roles = {
        QStringLiteral("push button"), QStringLiteral("toggle button"), QStringLiteral("radio button"),
        QStringLiteral("check box"),   QStringLiteral("list item"),     QStringLiteral("link"),
        QStringLiteral("menu item"),
    };
    return roles.contains(role);
}

// Hands the bus client the events that have reached it.
void takeEvents() {
    while (g_main_context_pending(nullptr)) {
        g_main_context_iteration(nullptr, FALSE);
    }
}

QString describe(const Node& node) {
    return node.role + QStringLiteral(" \"") + node.name + QStringLiteral("\" in ") + node.path;
}

// The program started on one page, found on the accessibility bus by its process ID.
class Host {
public:
    explicit Host(const QString& scene) {
        _process.setProgram(QStringLiteral(LUMARET_ATSPI_HOST));
        _process.setArguments({scene});
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start();
    }

    ~Host() {
        if (_app != nullptr) {
            g_object_unref(_app);
        }
        // Closing its input ends it; it is killed only when it does not.
        _process.closeWriteChannel();
        if (!_process.waitForFinished(30000)) {
            _process.kill();
            _process.waitForFinished();
        }
    }

    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Waits for the page to stand and the application to be on the bus; empty on success.
    QString start() {
        QDeadlineTimer deadline(60000);
        while (!_process.canReadLine()) {
            if (_process.state() == QProcess::NotRunning) {
                return QStringLiteral("the host ended before its page showed");
            }
            if (deadline.hasExpired()) {
                return QStringLiteral("the host's page did not show");
            }
            _process.waitForReadyRead(200);
        }
        if (_process.readLine().trimmed() != "ready") {
            return QStringLiteral("the host did not report ready");
        }
        while ((_app = findApplication()) == nullptr) {
            if (deadline.hasExpired()) {
                return QStringLiteral("the host never appeared on the accessibility bus");
            }
            // The bridge registers the application from the host's own event loop.
            QThread::msleep(50);
        }
        // Each read goes to the program: the test reads again after the page has changed.
        atspi_accessible_set_cache_mask(_app, ATSPI_CACHE_NONE);
        return {};
    }

    // Sends one command line to the host and waits for its answer; empty on success. The bus
    // client's own events are taken in while it waits.
    QString command(const QString& line) {
        _process.write(line.toUtf8() + '\n');
        QDeadlineTimer deadline(60000);
        while (!_process.canReadLine()) {
            if (_process.state() == QProcess::NotRunning || deadline.hasExpired()) {
                return QStringLiteral("no answer to ") + line;
            }
            _process.waitForReadyRead(50);
            takeEvents();
        }
        const QString answer = QString::fromUtf8(_process.readLine().trimmed());
        return answer == QStringLiteral("done") ? QString() : answer;
    }

    // Every visible object below the application, depth first. `visit` may act on one.
    std::vector<Node> tree(const std::function<void(const Node&, AtspiAccessible*)>& visit = {}) const {
        std::vector<Node> nodes;
        walk(_app, QString(), 0, nodes, visit);
        return nodes;
    }

private:
    AtspiAccessible* findApplication() const {
        AtspiAccessible* desktop = atspi_get_desktop(0);
        AtspiAccessible* found = nullptr;
        const gint count = atspi_accessible_get_child_count(desktop, nullptr);
        for (gint i = 0; i < count && found == nullptr; ++i) {
            AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
            if (app == nullptr) {
                continue;
            }
            if (atspi_accessible_get_process_id(app, nullptr) == guint(_process.processId())) {
                found = app;
            } else {
                g_object_unref(app);
            }
        }
        g_object_unref(desktop);
        return found;
    }

    static void walk(AtspiAccessible* at, const QString& path, int depth, std::vector<Node>& nodes,
                     const std::function<void(const Node&, AtspiAccessible*)>& visit) {
        if (depth > 200) {
            return;
        }
        AtspiStateSet* states = atspi_accessible_get_state_set(at);
        const bool visible = states != nullptr && atspi_state_set_contains(states, ATSPI_STATE_VISIBLE);
        Node node;
        node.focusable = states != nullptr && atspi_state_set_contains(states, ATSPI_STATE_FOCUSABLE);
        if (states != nullptr) {
            g_object_unref(states);
        }
        if (!visible && depth > 0) {
            return;
        }
        node.role = take(atspi_accessible_get_role_name(at, nullptr));
        node.name = take(atspi_accessible_get_name(at, nullptr));
        node.description = take(atspi_accessible_get_description(at, nullptr));
        node.path = path;
        if (AtspiAction* action = atspi_accessible_get_action_iface(at)) {
            const gint count = atspi_action_get_n_actions(action, nullptr);
            for (gint i = 0; i < count; ++i) {
                node.actions << take(atspi_action_get_action_name(action, i, nullptr));
            }
            g_object_unref(action);
        }
        if (depth > 0) {
            nodes.push_back(node);
            if (visit) {
                visit(node, at);
            }
        }
        const QString below = path + QStringLiteral(" / ") + node.role + QStringLiteral(" ") + node.name;
        const gint count = atspi_accessible_get_child_count(at, nullptr);
        for (gint i = 0; i < count; ++i) {
            if (AtspiAccessible* child = atspi_accessible_get_child_at_index(at, i, nullptr)) {
                walk(child, below, depth + 1, nodes, visit);
                g_object_unref(child);
            }
        }
    }

    QProcess _process;
    AtspiAccessible* _app = nullptr;
};

const Node* findNode(const std::vector<Node>& nodes, const QString& role, const QString& name) {
    for (const Node& node : nodes) {
        if (node.role == role && node.name == name) {
            return &node;
        }
    }
    return nullptr;
}

QString listing(const std::vector<Node>& nodes) {
    QStringList lines;
    for (const Node& node : nodes) {
        lines << node.role + QStringLiteral(" \"") + node.name + QStringLiteral("\"");
    }
    return lines.join(u'\n');
}

// What a screen reader hears on each page: every control named, without interface glyphs in the
// name, and every control that does something on click focusable and offering that action.
TEST(AtspiTreeTest, EveryControlIsNamedFocusableAndOffersItsAction) {
    struct Expected {
        const char* scene;
        QString role;
        QString name;
    };
    const Expected expected[] = {
        {"settings", QStringLiteral("text"), QStringLiteral("服务地址")},
        {"settings", QStringLiteral("password text"), QStringLiteral("服务接入码")},
        {"settings", QStringLiteral("push button"), QStringLiteral("表情资源与开源许可")},
        {"home", QStringLiteral("push button"), QStringLiteral("创建群聊")},
        {"home", QStringLiteral("push button"), QStringLiteral("读书会，邀请加入的群聊")},
        {"join", QStringLiteral("text"), QStringLiteral("邀请码")},
    };
    for (const char* scene : {"home", "settings", "join"}) {
        SCOPED_TRACE(scene);
        Host host(QString::fromLatin1(scene));
        const QString failure = host.start();
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
        const std::vector<Node> nodes = host.tree();
        ASSERT_FALSE(nodes.empty());
        for (const Expected& want : expected) {
            if (QLatin1String(want.scene) == QLatin1String(scene)) {
                EXPECT_NE(findNode(nodes, want.role, want.name), nullptr)
                    << want.role.toStdString() << " \"" << want.name.toStdString() << "\" not among:\n"
                    << listing(nodes).toStdString();
            }
        }
        for (const Node& node : nodes) {
            if (interactive(node.role)) {
                EXPECT_FALSE(node.name.trimmed().isEmpty()) << "unnamed " << describe(node).toStdString();
            }
            // An interface symbol belongs in an icon; a screen reader would read it out.
            EXPECT_FALSE(node.name.contains(QChar(0xFF0B)) || node.name.contains(QChar(u'›')))
                << describe(node).toStdString();
            if (clickable(node.role)) {
                EXPECT_TRUE(node.focusable) << "not focusable: " << describe(node).toStdString();
                const bool acts = node.actions.contains(QStringLiteral("Press"), Qt::CaseInsensitive) ||
                                  node.actions.contains(QStringLiteral("Toggle"), Qt::CaseInsensitive);
                EXPECT_TRUE(acts) << "no action (" << node.actions.join(u',').toStdString()
                                  << "): " << describe(node).toStdString();
            }
        }
    }
}

// The licence page opens by the action a screen reader offers on its row.
TEST(AtspiTreeTest, TheLicenceRowOpensItsPageByItsAction) {
    Host host(QStringLiteral("settings"));
    const QString failure = host.start();
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    bool pressed = false;
    host.tree([&](const Node& node, AtspiAccessible* at) {
        if (pressed || node.name != QStringLiteral("表情资源与开源许可")) {
            return;
        }
        if (AtspiAction* action = atspi_accessible_get_action_iface(at)) {
            for (gint i = 0; i < node.actions.size() && !pressed; ++i) {
                if (node.actions.at(i).compare(QStringLiteral("Press"), Qt::CaseInsensitive) == 0) {
                    pressed = atspi_action_do_action(action, i, nullptr);
                }
            }
            g_object_unref(action);
        }
    });
    ASSERT_TRUE(pressed) << "the row offers no press action";
    // The page is named by its title once it is pushed.
    QDeadlineTimer deadline(30000);
    std::vector<Node> nodes;
    while (findNode(nodes = host.tree(), QStringLiteral("page tab"), QStringLiteral("开源许可")) == nullptr) {
        ASSERT_FALSE(deadline.hasExpired()) << "no licence page among:\n" << listing(nodes).toStdString();
        QThread::msleep(50);
    }
}

// Every way a program on the session bus can read a field, each as how it was read and what it
// gave: what it is called and described as, its text through the Text interface whole and piece by
// piece, and its attributes.
std::vector<std::pair<QString, QString>> readableTexts(AtspiAccessible* at) {
    std::vector<std::pair<QString, QString>> texts = {
        {QStringLiteral("name"), take(atspi_accessible_get_name(at, nullptr))},
        {QStringLiteral("description"), take(atspi_accessible_get_description(at, nullptr))},
    };
    if (AtspiText* text = atspi_accessible_get_text_iface(at)) {
        texts.emplace_back(QStringLiteral("text"), take(atspi_text_get_text(text, 0, -1, nullptr)));
        const gint count = atspi_text_get_character_count(text, nullptr);
        QString characters;
        for (gint i = 0; i < count && i < 1000; ++i) {
            const guint c = atspi_text_get_character_at_offset(text, i, nullptr);
            characters += QString::fromUcs4(reinterpret_cast<const char32_t*>(&c), 1);
        }
        texts.emplace_back(QStringLiteral("characters"), characters);
        if (AtspiTextRange* line =
                atspi_text_get_string_at_offset(text, 0, ATSPI_TEXT_GRANULARITY_LINE, nullptr)) {
            texts.emplace_back(QStringLiteral("line"), take(line->content));
            g_free(line);
        }
        g_object_unref(text);
    }
    if (GHashTable* attributes = atspi_accessible_get_attributes(at, nullptr)) {
        GHashTableIter it;
        gpointer key = nullptr;
        gpointer value = nullptr;
        g_hash_table_iter_init(&it, attributes);
        while (g_hash_table_iter_next(&it, &key, &value)) {
            texts.emplace_back(QStringLiteral("attribute ") +
                                   QString::fromUtf8(static_cast<const char*>(key)),
                               QString::fromUtf8(static_cast<const char*>(value)));
        }
        g_hash_table_unref(attributes);
    }
    return texts;
}

// What the bus told its listeners, each event as its type, detail and text.
struct HeardEvents {
    QStringList events;

    static void heard(AtspiEvent* event, void* self) {
        QString text;
        if (G_VALUE_HOLDS_STRING(&event->any_data)) {
            text = QString::fromUtf8(g_value_get_string(&event->any_data));
        }
        static_cast<HeardEvents*>(self)->events
            << QString::fromUtf8(event->type) + QStringLiteral(" \"") + text + QStringLiteral("\"");
        g_boxed_free(ATSPI_TYPE_EVENT, event);
    }
};

// The access code is a secret: typed into its field, it reaches no other program on the session
// bus, neither read from the field nor told in an event, while the field is still a password field
// named for the screen reader.
TEST(AtspiTreeTest, ATypedAccessCodeCannotBeReadFromTheBus) {
    const QString secret = QStringLiteral("k7Qz-access-9041");
    HeardEvents heard;
    AtspiEventListener* listener = atspi_event_listener_new(&HeardEvents::heard, &heard, nullptr);
    // Listening before the program starts: its bridge sends only the events someone listens to.
    for (const char* kind : {"object:", "focus:"}) {
        ASSERT_TRUE(atspi_event_listener_register(listener, kind, nullptr)) << kind;
    }
    {
        Host host(QStringLiteral("settings"));
        const QString failure = host.start();
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
        const QString typed = host.command(QStringLiteral("type code-field ") + secret);
        ASSERT_TRUE(typed.isEmpty()) << typed.toStdString();

        bool field = false;
        const std::vector<Node> nodes = host.tree([&](const Node& node, AtspiAccessible* at) {
            field = field || (node.role == QStringLiteral("password text") &&
                              node.name == QStringLiteral("服务接入码"));
            for (const auto& [how, text] : readableTexts(at)) {
                EXPECT_FALSE(text.contains(secret)) << how.toStdString() << " \"" << text.toStdString()
                                                    << "\" read from " << describe(node).toStdString();
            }
        });
        EXPECT_TRUE(field) << "no password text named 服务接入码 among:\n" << listing(nodes).toStdString();
        takeEvents();
    }
    for (const char* kind : {"object:", "focus:"}) {
        atspi_event_listener_deregister(listener, kind, nullptr);
    }
    g_object_unref(listener);
    for (const QString& event : heard.events) {
        EXPECT_FALSE(event.contains(secret)) << "told the bus " << event.toStdString();
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    if (atspi_init() < 0) {
        std::fprintf(stderr, "the accessibility client library did not start\n");
        return 1;
    }
    // A page busy laying out answers late on a loaded machine; the reader waits for it.
    atspi_set_timeout(30000, 60000);
    const int result = RUN_ALL_TESTS();
    atspi_exit();
    return result;
}
