/*
 * Drives the home page from the chat controller: each controller change runs notifyDifferences,
 * which snapshots what the page shows into Shown, swaps it with the last snapshot and emits only
 * the notifications whose parts differ, rebuilding the tile rows only when groups, unseen flags or
 * the own ID changed. Opening a chat goes through openTask, which guards against repeated opens
 * with _opening and a sequence number and then asks the view to push the page; the view reports
 * pushes and stack changes, closedChatPages finds the pages that are gone, and finishTask closes
 * the group if it is still the active one. A notification opens its group after the current event
 * through openNotifiedGroup, one at a time under _openingNotification.
 */
#include "ui/home_page_model.h"

#include "ui/app_root_model.h"
#include "ui/freed_memory.h"
#include "ui/shown_text.h"

#include "core/async/spawn.h"
#include "engine/chat_controller.h"

#include <QTextBoundaryFinder>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace lumaret {

namespace {

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

} // namespace

// While leaving, this returns before touching `open`, so pages carried away with the navigator are
// never reported closed. A null QPointer, meaning the page was deleted, counts as closed just like
// a page missing from `stack`.
QStringList closedChatPages(std::vector<OpenChatPage>& open, const QList<QObject*>& stack, bool leaving) {
    QStringList closed;
    if (leaving) {
        return closed;
    }
    std::erase_if(open, [&](const OpenChatPage& chat) {
        const bool gone = chat.page.isNull() || !stack.contains(chat.page.data());
        if (gone) {
            closed << chat.storageId;
        }
        return gone;
    });
    return closed;
}

HomePageModel::HomePageModel(QObject* parent) : PageModel(parent) {
    // Both slots run on each changed signal in the order they were connected: the notifications
    // first, then the check for a pending notification.
    connect(this, &PageModel::changed, this, &HomePageModel::notifyDifferences);
    connect(this, &PageModel::changed, this, &HomePageModel::notificationChanged);
}

HomePageModel::~HomePageModel() = default;

void HomePageModel::attached() {
    notificationChanged();
}

HomePageModel::Shown HomePageModel::current() const {
    Shown now;
    now.face = face();
    now.noticeVisible = noticeVisible();
    now.notice = notice();
    now.displayName = displayName();
    now.rotationLine = rotationLine();
    now.online = online();
    now.participationAllowed = participationAllowed();
    now.refreshing = _refreshing;
    now.openingNotification = _openingNotification;
    // Without a root, every part that reads the controller keeps its default, so a detached page
    // reports the Waiting face and no groups.
    if (root() != nullptr) {
        const ChatController& c = controller();
        now.groups = c.groups;
        now.unseen.reserve(c.groups.size());
        for (const Group& group : c.groups) {
            now.unseen.push_back(c.unseenGroupIds.contains(group.groupId));
        }
        now.ownId = c.identity ? c.identity->deviceId : std::string();
    }
    return now;
}

void HomePageModel::notifyDifferences() {
    Shown now = current();
    // After the swap, `_shown` holds the new snapshot and `now` the previous one, referred to as
    // `before`, so the comparison needs no copy.
    std::swap(now, _shown);
    const Shown& before = now;
    if (_shown.face != before.face) {
        Q_EMIT faceChanged();
        // What the start left freed (the views' compilation, the store's first reads) goes back
        // to the system once the home screen stands.
        if (_shown.face != Face::Waiting) {
            releaseFreedMemorySoon();
        }
    }
    if (_shown.noticeVisible != before.noticeVisible || _shown.notice != before.notice) {
        Q_EMIT noticeChanged();
    }
    if (_shown.displayName != before.displayName || _shown.rotationLine != before.rotationLine ||
        _shown.online != before.online) {
        Q_EMIT identityChanged();
    }
    if (_shown.participationAllowed != before.participationAllowed) {
        Q_EMIT participationChanged();
    }
    if (_shown.groups != before.groups || _shown.unseen != before.unseen || _shown.ownId != before.ownId) {
        // The tiles are rebuilt from the controller, not from _shown, and setTiles decides between
        // updates in place and a reset.
        _groups->setTiles(groupTiles());
        Q_EMIT groupsChanged();
    }
    if (_shown.refreshing != before.refreshing || _shown.openingNotification != before.openingNotification) {
        Q_EMIT refreshingChanged();
    }
}

HomePageModel::Face HomePageModel::face() const {
    if (root() == nullptr || !controller().initialized) {
        return Face::Waiting;
    }
    return controller().configured() ? Face::Main : Face::Welcome;
}

QString HomePageModel::waitingText() const {
    return root() != nullptr ? shownText(controller().notice.value_or(""), kShownNoticeUnits) : QString();
}

QString HomePageModel::displayName() const {
    return root() != nullptr ? shownText(controller().displayName, kShownTemporaryIdUnits) : QString();
}

QString HomePageModel::rotationLine() const {
    const std::int64_t limit =
        root() != nullptr && controller().aliasRotation ? controller().aliasRotation->limit : 1;
    return QStringLiteral("每 %1 条消息自动换ID · 保留群和记录").arg(limit);
}

bool HomePageModel::online() const {
    return root() != nullptr && controller().online;
}

bool HomePageModel::participationAllowed() const {
    return root() != nullptr && controller().participationAllowed();
}

bool HomePageModel::noticeVisible() const {
    return root() != nullptr && controller().notice.has_value();
}

QString HomePageModel::notice() const {
    return waitingText();
}

std::vector<GroupTile> HomePageModel::groupTiles() const {
    std::vector<GroupTile> tiles;
    if (root() == nullptr) {
        return tiles;
    }
    const ChatController& c = controller();
    const std::string ownId = c.identity ? c.identity->deviceId : std::string();
    tiles.reserve(c.groups.size());
    for (const Group& group : c.groups) {
        GroupTile tile;
        // The tile shows a bounded name; its record keeps the whole one.
        tile.name = shownText(group.name, kShownGroupNameUnits);
        // The initial is taken from the bounded name, so it matches what the tile shows.
        tile.initial = initialOf(tile.name);
        // An empty own ID never matches, so without an identity every group reads as invited.
        tile.subtitle = !ownId.empty() && group.ownerId == ownId ? QStringLiteral("你创建的群聊")
                                                                 : QStringLiteral("邀请加入的群聊");
        tile.unseen = c.unseenGroupIds.contains(group.groupId);
        tile.group = group;
        tiles.push_back(std::move(tile));
    }
    return tiles;
}

int HomePageModel::groupCount() const {
    return root() != nullptr ? static_cast<int>(controller().groups.size()) : 0;
}

QString HomePageModel::initialOf(const QString& name) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) {
        return QStringLiteral("#");
    }
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, trimmed);
    // toNextBoundary returns -1 when there is no further boundary, and the whole trimmed name is
    // used then. For example, "  👍🏽 team" trims to "👍🏽 team", and its first cluster is the thumb
    // with its skin tone, four UTF-16 units.
    const qsizetype end = graphemes.toNextBoundary();
    return trimmed.left(end > 0 ? end : trimmed.size());
}

void HomePageModel::refresh() {
    spawn(refreshTask());
}

QCoro::Task<> HomePageModel::refreshTask() {
    // A second pull while one is running is dropped, so only one retry runs at a time.
    if (_refreshing || root() == nullptr) {
        co_return;
    }
    const LifeGuard alive = guard();
    _refreshing = true;
    Q_EMIT changed();
    auto retry = root()->gateActions().retry;
    const std::exception_ptr failure = (co_await failureOf(retry())).failure;
    // The page may have been destroyed during the await; when alive reports so, nothing of it is
    // touched.
    if (!alive) {
        co_return;
    }
    _refreshing = false;
    showError(failure);
    Q_EMIT changed();
}

void HomePageModel::retryConnection() {
    if (root() == nullptr) {
        return;
    }
    const LifeGuard alive = guard();
    spawn(root()->gateActions().retry(), [this, alive](std::exception_ptr failure) {
        if (alive) {
            showError(failure);
        }
    });
}

void HomePageModel::showParticipationGate() {
    if (root() != nullptr) {
        controller().showParticipationGate();
    }
}

void HomePageModel::open(const QVariant& group) {
    if (group.canConvert<Group>()) {
        spawn(openTask(group.value<Group>()));
    }
}

void HomePageModel::openTile(int row) {
    // groupAt returns nullopt for a row that has gone since the view asked, so a stale click does
    // nothing.
    if (const std::optional<Group> group = _groups->groupAt(row)) {
        spawn(openTask(*group));
    }
}

QCoro::Task<> HomePageModel::openTask(Group group) {
    const QString storageId = text(group.storageId());
    // A double-click opens once; a chat page that is up already stays the only one.
    if (root() == nullptr || _opening == storageId || !_shownChat.isEmpty()) {
        co_return;
    }
    const LifeGuard alive = guard();
    // Each open takes a new sequence number, and only the latest may continue after the await. For
    // example, open A takes 1, then open B takes 2 while A loads; A resumes with 1 ≠ 2 and stops,
    // leaving _opening as B's.
    const std::uint64_t sequence = ++_openSequence;
    _opening = storageId;
    const std::exception_ptr failure = (co_await failureOf(controller().openGroup(group))).failure;
    // Overtaken by the open of another group: that one pushes its page, this one nothing.
    if (!alive || sequence != _openSequence) {
        co_return;
    }
    // Only the latest open clears _opening, so a later tap on the same group is accepted again
    // once this one has ended.
    _opening.reset();
    if (failure) {
        showError(failure);
        co_return;
    }
    const std::optional<Group>& active = controller().activeGroup;
    // The controller may have activated another group meanwhile, or a page may already be up; in
    // either case no page is pushed.
    if (!active || text(active->storageId()) != storageId || !_shownChat.isEmpty()) {
        co_return;
    }
    _shownChat = storageId;
    Q_EMIT pushChat(storageId);
}

void HomePageModel::chatPushed(QObject* page, const QString& storageId) {
    if (page != nullptr) {
        _openChats.push_back({page, storageId});
    }
}

void HomePageModel::stackChanged(const QList<QObject*>& pages) {
    for (const QString& storageId : closedChatPages(_openChats, pages, _leaving)) {
        chatClosed(storageId);
    }
}

void HomePageModel::chatClosed(const QString& storageId) {
    if (_shownChat == storageId) {
        // _shownChat is cleared first, so openTask accepts a new open even while the close is
        // still running.
        _shownChat.clear();
    }
    spawn(finishTask(storageId));
}

QCoro::Task<> HomePageModel::finishTask(QString storageId) {
    if (root() == nullptr) {
        co_return;
    }
    // Another group opened meanwhile (a notification) stays open.
    const std::optional<Group>& active = controller().activeGroup;
    // closeGroup acts on the active group, so this check keeps it from closing a group that took
    // this one's place.
    if (!active || text(active->storageId()) != storageId) {
        co_return;
    }
    const LifeGuard alive = guard();
    const std::exception_ptr failure = (co_await failureOf(controller().closeGroup())).failure;
    releaseFreedMemorySoon(); // the closed group's messages
    if (alive) {
        showError(failure);
    }
}

void HomePageModel::create(const QString& name) {
    spawn(createTask(name));
}

QCoro::Task<> HomePageModel::createTask(QString name) {
    if (root() == nullptr) {
        co_return;
    }
    const LifeGuard alive = guard();
    std::optional<Group> created;
    std::exception_ptr failure;
    try {
        // The task is awaited inside try, so a creation failure goes to showError instead of
        // leaving the coroutine.
        QCoro::Task<Group> creating = controller().createGroup(name.toStdString());
        created = co_await creating;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) {
        co_return;
    }
    if (failure) {
        showError(failure);
        co_return;
    }
    co_await openTask(*created);
}

void HomePageModel::notificationChanged() {
    // While one notification is opening, later ones wait; _openingNotification is cleared only at
    // the end of openNotifiedGroup.
    if (_openingNotification || root() == nullptr) {
        return;
    }
    const ChatController& c = controller();
    if (!c.initialized || !c.configured() || !c.pendingNotificationGroupId) {
        return;
    }
    const std::string groupId = *c.pendingNotificationGroupId;
    // A notification for a group that is not among the joined ones is left pending, not consumed.
    const bool joined =
        std::any_of(c.groups.begin(), c.groups.end(), [&](const Group& g) { return g.groupId == groupId; });
    if (!joined) {
        return;
    }
    _openingNotification = true;
    // After the current frame: the notification may arrive in the middle of a rebuild.
    QTimer::singleShot(0, this, [this, groupId] { spawn(openNotifiedGroup(groupId)); });
}

QCoro::Task<> HomePageModel::openNotifiedGroup(std::string groupId) {
    const LifeGuard alive = guard();
    ChatController& c = controller();
    c.consumeNotification(groupId);
    Q_EMIT popToHome();
    std::optional<Group> target;
    // The group is looked up again, because the list may have changed since the notification was
    // seen; a group that is gone by now opens nothing.
    for (const Group& group : c.groups) {
        if (group.groupId == groupId) {
            target = group;
        }
    }
    if (target && alive) {
        co_await openTask(*target); // shows its own failure
    }
    if (!alive) {
        co_return;
    }
    _openingNotification = false;
    Q_EMIT changed(); // and so a notification that arrived meanwhile goes next
}

} // namespace lumaret
