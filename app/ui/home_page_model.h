#pragma once

#include "ui/group_list_model.h"
#include "ui/page_model.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumaret {

// A chat page pushed from the home page and not closed yet.
struct OpenChatPage {
    QPointer<QObject> page;
    QString storageId;
};

// The storage IDs of the chat pages in `open` that the navigator's `stack` no longer holds: the user
// closed them. They leave `open`. While the home page leaves with its whole navigator (the gate
// replaced the pages), nothing counts as closed and `open` stays.
QStringList closedChatPages(std::vector<OpenChatPage>& open, const QList<QObject*>& stack, bool leaving);

// The home page's rules: which face shows, the identity row, the group tiles, and the flows that
// open a group's chat page (from a tile, a new group, a joined group or a notification).
// The view pushes the chat page when told (`pushChat`) and reports when it has closed
// (`chatClosed`); this model closes the group then, unless another one became active.
class HomePageModel : public PageModel {
    Q_OBJECT
    QML_ELEMENT
    // Each part of the page has its own notification, sent only when what it shows differs: the
    // controller changes often (status lines, sync progress), and a rebuilt list of tiles would
    // cost a frame's worth of work each time.
    Q_PROPERTY(Face face READ face NOTIFY faceChanged)
    Q_PROPERTY(QString waitingText READ waitingText NOTIFY noticeChanged)
    Q_PROPERTY(QString displayName READ displayName NOTIFY identityChanged)
    Q_PROPERTY(QString rotationLine READ rotationLine NOTIFY identityChanged)
    Q_PROPERTY(bool online READ online NOTIFY identityChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY identityChanged)
    Q_PROPERTY(bool participationAllowed READ participationAllowed NOTIFY participationChanged)
    Q_PROPERTY(bool noticeVisible READ noticeVisible NOTIFY noticeChanged)
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    Q_PROPERTY(lumaret::GroupListModel* groups READ groups CONSTANT)
    Q_PROPERTY(int groupCount READ groupCount NOTIFY groupsChanged)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY refreshingChanged)
    Q_PROPERTY(bool openingNotification READ openingNotification NOTIFY refreshingChanged)

public:
    enum class Face { Waiting, Welcome, Main };
    Q_ENUM(Face)

    explicit HomePageModel(QObject* parent = nullptr);
    ~HomePageModel() override;

    Face face() const;
    QString waitingText() const;
    QString displayName() const;
    QString rotationLine() const;
    bool online() const;
    QString statusText() const { return online() ? QStringLiteral("已连接") : QStringLiteral("等待网络"); }
    bool participationAllowed() const;
    bool noticeVisible() const;
    QString notice() const;
    // One row per joined group, in the controller's order.
    GroupListModel* groups() const { return _groups; }
    // What the rows hold after the controller's current state (the rows follow it on each change).
    std::vector<GroupTile> groupTiles() const;
    int groupCount() const;
    bool refreshing() const { return _refreshing; }
    bool openingNotification() const { return _openingNotification; }

    // Pull-to-refresh: one reconnect pass; `refreshing` holds until it ends.
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void retryConnection();
    Q_INVOKABLE void showParticipationGate();
    // Opens a group (a tile's or a joined one) and then asks the view for its chat page. One open
    // at a time: a second one for the group being opened, or while a chat page from here is up,
    // does nothing; an open overtaken by an open of another group pushes nothing.
    Q_INVOKABLE void open(const QVariant& group);
    // Opens the group of the tile in row `row` of `groups`, as its record stands now.
    Q_INVOKABLE void openTile(int row);
    // The chat page of `storageId` has been closed by the user.
    Q_INVOKABLE void chatClosed(const QString& storageId);
    // The view pushed the chat page `page` of `storageId`.
    Q_INVOKABLE void chatPushed(QObject* page, const QString& storageId);
    // The navigator's pages changed: a chat page gone from them was closed.
    Q_INVOKABLE void stackChanged(const QList<QObject*>& pages);
    // The home page goes away with the navigator: the pages it takes along are not closed.
    Q_INVOKABLE void leave() { _leaving = true; }
    // The create dialog closed with a name (untrimmed, possibly empty).
    Q_INVOKABLE void create(const QString& name);

    // The same flows as tasks, for tests that wait for their end.
    QCoro::Task<> refreshTask();
    QCoro::Task<> openTask(Group group);
    QCoro::Task<> finishTask(QString storageId);
    QCoro::Task<> createTask(QString name);

    // The first user-perceived character of a name (a whole emoji, a letter with its marks);
    // "#" for an empty name.
    static QString initialOf(const QString& name);

Q_SIGNALS:
    void pushChat(const QString& storageId);
    // A notification's group is about to open: every page above home closes first.
    void popToHome();
    void faceChanged();
    void identityChanged();
    void participationChanged();
    void noticeChanged();
    // Any change of a joined group's record or its tile, after `groups` has taken it.
    void groupsChanged();
    void refreshingChanged();

protected:
    void attached() override;
    // The group list, the status line, the identity card and the notification to open; never the
    // open chat's messages, members or peers.
    ChatController::Changes shownChanges() const override {
        return ChatController::Change::Connection | ChatController::Change::Participation |
               ChatController::Change::Groups | ChatController::Change::Notice |
               ChatController::Change::Identity;
    }

private:
    // What the notifications were last sent for.
    struct Shown {
        Face face = Face::Waiting;
        bool noticeVisible = false;
        QString notice;
        QString displayName;
        QString rotationLine;
        bool online = false;
        bool participationAllowed = false;
        std::vector<Group> groups;
        std::vector<bool> unseen;
        std::string ownId;
        bool refreshing = false;
        bool openingNotification = false;
    };
    Shown current() const;
    void notifyDifferences();
    void notificationChanged();
    QCoro::Task<> openNotifiedGroup(std::string groupId);

    bool _refreshing = false;
    bool _openingNotification = false;
    std::optional<QString> _opening; // storage ID of the open in flight
    std::uint64_t _openSequence = 0;
    QString _shownChat; // storage ID of the chat page pushed from here and not closed yet
    std::vector<OpenChatPage> _openChats;
    bool _leaving = false;
    Shown _shown;
    GroupListModel* _groups = new GroupListModel(this);
};

} // namespace lumaret
