#include "host/single_instance_guard.h"

#include "services/runtime_folder.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumaret::host {

namespace {

constexpr QByteArrayView kActivate = "activate\n";
// sockaddr_un holds 108 bytes including the terminating zero.
constexpr qsizetype kLongestSocketPath = 107;
constexpr const char* kLockFileName = "instance.lock";

// The folder for a socket that does not fit in the data folder: the runtime folder when it is
// private to this user, else a folder of the user's cache (made private when it is created).
QString privateSocketFolder() {
    if (auto runtime = privateRuntimeFolder()) {
        return QString::fromStdString(*runtime);
    }
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    return cache.startsWith('/') ? QDir(cache).filePath("instance") : QString();
}

// Deletes the lock file at `path` when no process holds it: the lock a running program keeps on
// the file (both kinds, as the lock file takes them) is taken here first, and the path must still
// name that very file, so a lock file made meanwhile by another launch is never the one removed.
bool removeUnheldLockFile(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT; // gone already
    }
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    struct stat opened {};
    struct stat named {};
    const bool removed = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fcntl(fd, F_SETLK, &range) == 0 &&
                         ::fstat(fd, &opened) == 0 && ::lstat(name.constData(), &named) == 0 &&
                         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino &&
                         ::unlink(name.constData()) == 0;
    ::close(fd);
    return removed;
}

// What tells one holder's lock file from the next one's: the file itself (device, inode and the
// time it was made or changed) and what it says. Empty when there is no lock file.
QByteArray lockFileFingerprint(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    QByteArray fingerprint;
    struct stat info {};
    if (::fstat(fd, &info) == 0) {
        fingerprint = QByteArray::number(static_cast<qulonglong>(info.st_dev)) + ':' +
                      QByteArray::number(static_cast<qulonglong>(info.st_ino)) + ':' +
                      QByteArray::number(static_cast<qlonglong>(info.st_ctim.tv_sec)) + '.' +
                      QByteArray::number(static_cast<qlonglong>(info.st_ctim.tv_nsec)) + '\n';
        char contents[512];
        const ssize_t read = ::read(fd, contents, sizeof contents);
        if (read > 0) {
            fingerprint.append(contents, read);
        }
    }
    ::close(fd);
    return fingerprint;
}

bool makePrivateFolder(const QString& folder) {
    if (!QDir(folder).exists() &&
        (!QDir().mkpath(folder) ||
         !QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))) {
        return false;
    }
    return true;
}

} // namespace

SingleInstanceGuard::SingleInstanceGuard(QString dataFolder, QObject* parent)
    : QObject(parent), _folder(QDir(dataFolder).absolutePath()) {
    _socketPath = socketPath(_folder, privateSocketFolder());
}

SingleInstanceGuard::~SingleInstanceGuard() {
    // Close the socket before the lock goes, so a launch that wins the lock next finds no listener
    // of ours left.
    _server.reset();
    _lock.reset();
}

QString SingleInstanceGuard::socketPath(const QString& dataFolder, const QString& privateFolder) {
    const QString inFolder = QDir(dataFolder).filePath("instance.sock");
    if (inFolder.toLocal8Bit().size() <= kLongestSocketPath) {
        return inFolder;
    }
    if (privateFolder.isEmpty()) {
        return {};
    }
    const QByteArray digest =
        QCryptographicHash::hash(QDir(dataFolder).absolutePath().toUtf8(), QCryptographicHash::Sha256)
            .toHex();
    const QString path =
        QDir(privateFolder).filePath("lumaret-" + QString::fromLatin1(digest.left(32)) + ".sock");
    return path.toLocal8Bit().size() <= kLongestSocketPath ? path : QString();
}

SingleInstanceGuard::Role SingleInstanceGuard::fail(const QString& message) {
    _failure = message;
    return Role::failed;
}

SingleInstanceGuard::Role SingleInstanceGuard::claim(int patienceMs) {
    // The folder will hold the chat history: only its owner may look inside.
    if (!makePrivateFolder(_folder)) {
        return fail(QString::fromUtf8("无法创建数据文件夹 %1，请检查它所在位置的权限。").arg(_folder));
    }
    if (_socketPath.isEmpty()) {
        return fail(QString::fromUtf8("数据文件夹 %1 的路径过长，无法启动。").arg(_folder));
    }
    const QString lockPath = QDir(_folder).filePath(kLockFileName);
    QDeadlineTimer deadline(patienceMs);
    std::optional<QByteArray> holder; // the lock file as first found taken
    for (;;) {
        _lock = std::make_unique<QLockFile>(lockPath);
        // The lock is held for the whole run: it is stale only when no process holds it, never by age.
        _lock->setStaleLockTime(0);
        if (_lock->tryLock(0)) {
            break;
        }
        if (_lock->error() != QLockFile::LockFailedError) {
            _lock.reset();
            return fail(QString::fromUtf8("无法锁定数据文件夹 %1，请检查它的权限。").arg(_folder));
        }
        if (notifyRunning()) {
            _lock.reset();
            return Role::secondary;
        }
        if (!holder) {
            holder = lockFileFingerprint(lockPath);
        }
        // Nobody answers: a lock that no live process holds is left over and can go. A lock file
        // still being written is only given up on once the patience is over.
        if (takeOverUnheldLock(deadline.hasExpired())) {
            break;
        }
        // The lock changed hands while we waited: another launch won the takeover of a leftover
        // lock (or the owner quit and another one started). The new holder gets the whole patience
        // to start listening, as any first process does, and is asked again.
        if (QByteArray now = lockFileFingerprint(lockPath); now != *holder) {
            holder = std::move(now);
            deadline = QDeadlineTimer(patienceMs);
        } else if (deadline.hasExpired()) {
            _lock.reset();
            return fail(
                QString::fromUtf8("另一个露玛瑞正在使用数据文件夹 %1，但没有响应。请关闭它后重新打开。")
                    .arg(_folder));
        }
        // The first process takes the lock a moment before it listens.
        QThread::msleep(50);
    }
    if (!listen()) {
        return fail(QString::fromUtf8("无法在 %1 建立启动通道，请检查文件夹权限。").arg(_socketPath));
    }
    return Role::primary;
}

bool SingleInstanceGuard::takeOverUnheldLock(bool evenUnreadable) {
    qint64 pid = 0;
    QString host;
    QString application;
    if (!evenUnreadable && !_lock->getLockInfo(&pid, &host, &application)) {
        return false;
    }
    if (_takeoverHook) {
        _takeoverHook(TakeoverStep::removing);
    }
    if (!removeUnheldLockFile(_lock->fileName())) {
        return false;
    }
    if (_takeoverHook) {
        _takeoverHook(TakeoverStep::locking);
    }
    return _lock->tryLock(0);
}

bool SingleInstanceGuard::listen() {
    if (QFileInfo(_socketPath).absolutePath() != _folder) {
        const QString folder = QFileInfo(_socketPath).absolutePath();
        if (!makePrivateFolder(folder) || !isPrivateFolder(folder.toStdString())) {
            return false;
        }
    }
    // Holding the lock means any socket file left here belongs to a process that is gone.
    QLocalServer::removeServer(_socketPath);
    _server = std::make_unique<QLocalServer>();
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!_server->listen(_socketPath)) {
        return false;
    }
    connect(_server.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* connection = _server->nextPendingConnection()) {
            connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
            connect(connection, &QLocalSocket::readyRead, this, [this, connection] {
                if (!connection->canReadLine()) {
                    if (connection->bytesAvailable() > kActivate.size()) {
                        connection->disconnectFromServer();
                    }
                    return; // the rest of the line is on its way
                }
                if (connection->readLine() == kActivate) {
                    Q_EMIT activationRequested();
                }
                connection->disconnectFromServer();
            });
        }
    });
    return true;
}

bool SingleInstanceGuard::notifyRunning() {
    QLocalSocket socket;
    socket.connectToServer(_socketPath);
    if (!socket.waitForConnected(1000)) {
        return false;
    }
    socket.write(kActivate.data(), kActivate.size());
    const bool sent = socket.waitForBytesWritten(1000) || socket.bytesToWrite() == 0;
    socket.disconnectFromServer();
    return sent;
}

} // namespace lumaret::host
