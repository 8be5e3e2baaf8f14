#include "host/single_instance_guard.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QThread>

#include <algorithm>

namespace lumaret::host {

namespace {

constexpr QByteArrayView kActivate = "activate\n";
// sockaddr_un holds 108 bytes including the terminating zero.
constexpr qsizetype kLongestSocketPath = 107;

} // namespace

SingleInstanceGuard::SingleInstanceGuard(QString dataFolder, QObject* parent)
    : QObject(parent), _folder(QDir(dataFolder).absolutePath()) {
    // Read directly: asking QStandardPaths would create a runtime folder that is almost never used.
    _socketPath = socketPath(_folder, qEnvironmentVariable("XDG_RUNTIME_DIR"));
}

SingleInstanceGuard::~SingleInstanceGuard() {
    // Close the socket before the lock goes, so a launch that wins the lock next finds no listener
    // of ours left.
    _server.reset();
    _lock.reset();
}

QString SingleInstanceGuard::socketPath(const QString& dataFolder, const QString& runtimeFolder) {
    const QString inFolder = QDir(dataFolder).filePath("instance.sock");
    if (inFolder.toLocal8Bit().size() <= kLongestSocketPath) {
        return inFolder;
    }
    const QByteArray digest =
        QCryptographicHash::hash(QDir(dataFolder).absolutePath().toUtf8(), QCryptographicHash::Sha256)
            .toHex();
    const QString base = runtimeFolder.isEmpty() ? QDir::tempPath() : runtimeFolder;
    return QDir(base).filePath("lumaret-" + QString::fromLatin1(digest.left(32)) + ".sock");
}

SingleInstanceGuard::Role SingleInstanceGuard::claim(int patienceMs) {
    if (!QDir(_folder).exists()) {
        // The folder will hold the chat history: only its owner may look inside.
        if (!QDir().mkpath(_folder) ||
            !QFile::setPermissions(_folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
            qWarning("Cannot create the data folder %s", qPrintable(_folder));
            return Role::failed;
        }
    }
    _lock = std::make_unique<QLockFile>(QDir(_folder).filePath("instance.lock"));
    // The lock is held for the whole run: it is stale only when its process is gone, never by age.
    _lock->setStaleLockTime(0);
    if (_lock->tryLock(0)) {
        return listen() ? Role::primary : Role::failed;
    }
    if (_lock->error() != QLockFile::LockFailedError) {
        qWarning("Cannot lock the data folder %s", qPrintable(_folder));
        return Role::failed;
    }
    _lock.reset();
    return notifyRunning(patienceMs) ? Role::secondary : Role::failed;
}

bool SingleInstanceGuard::listen() {
    // Holding the lock means any socket file left here belongs to a process that is gone.
    QLocalServer::removeServer(_socketPath);
    _server = std::make_unique<QLocalServer>();
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!_server->listen(_socketPath)) {
        qWarning("Cannot listen on %s: %s", qPrintable(_socketPath), qPrintable(_server->errorString()));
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

bool SingleInstanceGuard::notifyRunning(int patienceMs) {
    const QDeadlineTimer deadline(patienceMs);
    // The first process takes the lock a moment before it listens: try again until the deadline.
    do {
        QLocalSocket socket;
        socket.connectToServer(_socketPath);
        if (socket.waitForConnected(std::max<qint64>(1, std::min<qint64>(deadline.remainingTime(), 1000)))) {
            socket.write(kActivate.data(), kActivate.size());
            const bool sent = socket.waitForBytesWritten(1000) || socket.bytesToWrite() == 0;
            socket.disconnectFromServer();
            return sent;
        }
        QThread::msleep(50);
    } while (!deadline.hasExpired());
    qWarning("Another Lumaret holds %s but does not answer", qPrintable(_folder));
    return false;
}

} // namespace lumaret::host
