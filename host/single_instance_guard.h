#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace lumaret::host {

// Keeps one running program per user data folder. The first launch holds a lock file in the
// folder and listens on a local socket; a later launch on the same folder finds the lock taken,
// asks the first one over the socket to raise its window and steps back. A lock that nobody
// answers for and no live process holds (left by a crash, by another machine sharing the home
// folder, or restored from a backup) is taken over.
class SingleInstanceGuard : public QObject {
    Q_OBJECT

public:
    enum class Role {
        primary,   // this process owns the folder
        secondary, // another process owns it and was asked to show itself
        failed,    // another process owns it but could not be reached, or the folder is unusable
    };

    explicit SingleInstanceGuard(QString dataFolder, QObject* parent = nullptr);
    ~SingleInstanceGuard() override;

    // Decides this process's role; `patienceMs` bounds the wait for a first process that holds
    // the lock but is not listening yet.
    Role claim(int patienceMs = 5000);

    // Why the role is `failed`, in words for the user; empty otherwise.
    const QString& failureMessage() const { return _failure; }

    // The socket path for a data folder: inside the folder when the path fits a socket address,
    // else a name derived from the folder in `privateFolder` (a folder only this user may enter);
    // empty when neither fits.
    static QString socketPath(const QString& dataFolder, const QString& privateFolder);

    // The steps of taking over a lock that nobody holds. Test seam: the hook runs before each
    // step, so a test can let another launch act in between.
    enum class TakeoverStep { removing, locking };
    void setTakeoverHook(std::function<void(TakeoverStep)> hook) { _takeoverHook = std::move(hook); }

Q_SIGNALS:
    // A later launch on the same folder asked for the window.
    void activationRequested();

private:
    Role fail(const QString& message);
    bool tryToOwn();
    bool takeOverUnheldLock(bool evenUnreadable);
    bool listen();
    bool notifyRunning();

    QString _folder;
    QString _socketPath;
    QString _failure;
    std::unique_ptr<QLockFile> _lock;
    std::unique_ptr<QLocalServer> _server;
    std::function<void(TakeoverStep)> _takeoverHook;
};

} // namespace lumaret::host
