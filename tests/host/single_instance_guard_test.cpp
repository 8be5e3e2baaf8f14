#include "host/single_instance_guard.h"

#include "support/run_task.h"
#include "support/test_https_server.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>

#include <optional>

using namespace lumaret::host;
using namespace lumaret::test;

namespace {

using Role = SingleInstanceGuard::Role;

TEST(SingleInstanceGuard, OneOwnerPerDataFolderAndALaterLaunchRaisesIt) {
    QTemporaryDir first;
    QTemporaryDir second;
    SingleInstanceGuard owner(first.path());
    ASSERT_EQ(owner.claim(), Role::primary);
    SingleInstanceGuard elsewhere(second.path());
    EXPECT_EQ(elsewhere.claim(), Role::primary) << "another folder is another instance";

    int raised = 0;
    QObject::connect(&owner, &SingleInstanceGuard::activationRequested, [&] { ++raised; });
    {
        SingleInstanceGuard later(first.path());
        EXPECT_EQ(later.claim(2000), Role::secondary);
    }
    ASSERT_TRUE(waitUntil([&] { return raised == 1; }));
    drainEvents();
    EXPECT_EQ(raised, 1);
}

TEST(SingleInstanceGuard, ANewDataFolderIsPrivateToItsOwner) {
    QTemporaryDir parent;
    const QString folder = QDir(parent.path()).filePath("data/lumaret");
    SingleInstanceGuard owner(folder);
    ASSERT_EQ(owner.claim(), Role::primary);
    EXPECT_EQ(QFileInfo(folder).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther), 0);
}

TEST(SingleInstanceGuard, TheFolderIsFreeAgainOnceItsOwnerIsGone) {
    QTemporaryDir folder;
    {
        SingleInstanceGuard owner(folder.path());
        ASSERT_EQ(owner.claim(), Role::primary);
    }
    SingleInstanceGuard next(folder.path());
    EXPECT_EQ(next.claim(), Role::primary);
}

TEST(SingleInstanceGuard, AnOwnerThatDoesNotAnswerIsNotTakenOver) {
    QTemporaryDir folder;
    // A lock of a live process (this one) without a listening socket.
    QLockFile lock(QDir(folder.path()).filePath("instance.lock"));
    lock.setStaleLockTime(0);
    ASSERT_TRUE(lock.tryLock(0));
    SingleInstanceGuard later(folder.path());
    EXPECT_EQ(later.claim(200), Role::failed);
    EXPECT_TRUE(later.failureMessage().contains(QString::fromUtf8("没有响应")))
        << later.failureMessage().toStdString();
    EXPECT_TRUE(QFileInfo::exists(lock.fileName()));
}

// Lock files that no running process holds: written on another machine sharing the home folder,
// restored from a backup, or cut short.
TEST(SingleInstanceGuard, ALockThatNoProcessHoldsIsTakenOverWhenNobodyAnswers) {
    const struct {
        const char* name;
        QByteArray contents;
    } cases[] = {
        {"another machine", "4242\nlumaret\nsome-other-machine\n"},
        {"this machine, a process that is gone",
         QByteArray::number(0x3fffffff) + "\nlumaret\n" + QSysInfo::machineHostName().toUtf8() + "\n"},
        {"unreadable", "garbage"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        const QString lockPath = QDir(folder.path()).filePath("instance.lock");
        QFile file(lockPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.contents);
        file.close();

        SingleInstanceGuard guard(folder.path());
        EXPECT_EQ(guard.claim(300), Role::primary) << guard.failureMessage().toStdString();
        EXPECT_TRUE(guard.failureMessage().isEmpty());
        qint64 pid = 0;
        QString host;
        QString application;
        QLockFile held(lockPath);
        ASSERT_TRUE(held.getLockInfo(&pid, &host, &application));
        EXPECT_EQ(pid, QCoreApplication::applicationPid());

        SingleInstanceGuard later(folder.path());
        EXPECT_EQ(later.claim(2000), Role::secondary) << "the new owner answers";
    }
}

// Two launches at once over a leftover lock: whichever step of its takeover the other launch
// wins at, the loser steps back and raises the winner, as any later launch does.
TEST(SingleInstanceGuard, TheLaunchThatLosesATakeoverRaisesTheWinner) {
    using Step = SingleInstanceGuard::TakeoverStep;
    const struct {
        const char* name;
        Step step;
    } cases[] = {
        {"the winner takes the lock before the loser removes it", Step::removing},
        {"the winner takes the lock between the loser's removal and its lock", Step::locking},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        QFile leftover(QDir(folder.path()).filePath("instance.lock"));
        ASSERT_TRUE(leftover.open(QIODevice::WriteOnly)); // empty: cut short by a crash
        leftover.close();

        SingleInstanceGuard winner(folder.path());
        SingleInstanceGuard loser(folder.path());
        std::optional<Role> winnerRole;
        loser.setTakeoverHook([&](Step at) {
            if (at == c.step && !winnerRole) {
                winnerRole = winner.claim(0);
            }
        });
        int raised = 0;
        QObject::connect(&winner, &SingleInstanceGuard::activationRequested, [&] { ++raised; });

        // No patience left: the loser goes for the unreadable lock at once.
        EXPECT_EQ(loser.claim(0), Role::secondary) << loser.failureMessage().toStdString();
        EXPECT_TRUE(loser.failureMessage().isEmpty());
        EXPECT_EQ(winnerRole, Role::primary) << winner.failureMessage().toStdString();
        EXPECT_TRUE(waitUntil([&] { return raised == 1; }, 10000)) << "the winner was not raised";
    }
}

TEST(SingleInstanceGuard, SocketPathStaysWithinTheSocketAddressLimit) {
    EXPECT_EQ(SingleInstanceGuard::socketPath("/home/a/.local/share/lumaret", "/run/user/1000"),
              "/home/a/.local/share/lumaret/instance.sock");
    const QString deep = "/home/a/" + QString(120, 'x');
    const QString path = SingleInstanceGuard::socketPath(deep, "/run/user/1000");
    EXPECT_TRUE(path.startsWith("/run/user/1000/lumaret-"));
    EXPECT_LE(path.toLocal8Bit().size(), 107);
    EXPECT_NE(path, SingleInstanceGuard::socketPath(deep + "y", "/run/user/1000"));
    // Without a private folder, or with one too deep, there is no place: never a shared one.
    EXPECT_EQ(SingleInstanceGuard::socketPath(deep, ""), "");
    EXPECT_EQ(SingleInstanceGuard::socketPath(deep, "/home/a/" + QString(90, 'c')), "");
}

// A data folder too deep for a socket in it puts the socket in the runtime folder only when that
// folder is private to the user; else in the user's cache.
TEST(SingleInstanceGuard, ASocketOutsideTheDataFolderGoesOnlyToAPrivateFolder) {
    QTemporaryDir root;
    const QString deep = QDir(root.path()).filePath(QString(110, 'd'));
    const QString shared = QDir(root.path()).filePath("shared");
    const QString cache = QDir(root.path()).filePath("cache");
    ASSERT_TRUE(QDir().mkpath(shared));
    ASSERT_TRUE(QFile::setPermissions(shared, QFile::Permissions(0x7777)));
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedCache = qgetenv("XDG_CACHE_HOME");
    qputenv("XDG_RUNTIME_DIR", shared.toUtf8());
    qputenv("XDG_CACHE_HOME", cache.toUtf8());
    {
        SingleInstanceGuard owner(deep);
        ASSERT_EQ(owner.claim(), Role::primary) << owner.failureMessage().toStdString();
        EXPECT_TRUE(QDir(shared).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).isEmpty());
        SingleInstanceGuard later(deep);
        EXPECT_EQ(later.claim(2000), Role::secondary);
    }
    const QStringList cached = QDir(cache).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    EXPECT_FALSE(cached.isEmpty()) << "the socket's folder is in the cache";
    savedRuntime.isNull() ? qunsetenv("XDG_RUNTIME_DIR") : qputenv("XDG_RUNTIME_DIR", savedRuntime);
    savedCache.isNull() ? qunsetenv("XDG_CACHE_HOME") : qputenv("XDG_CACHE_HOME", savedCache);
}

// The real program, twice on one data folder and once on another.
class HostProgram {
public:
    explicit HostProgram(const QString& dataHome) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_DATA_HOME", dataHome);
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("QT_QUICK_BACKEND", "software");
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                 "ALL_PROXY", "LUMARET_DEBUG_LOG"}) {
            environment.remove(name);
        }
        _process.setProcessEnvironment(environment);
        _process.setProcessChannelMode(QProcess::SeparateChannels);
        _process.start(LUMARET_HOST_PROGRAM, {});
    }

    ~HostProgram() {
        if (_process.state() != QProcess::NotRunning) {
            _process.terminate();
            if (!_process.waitForFinished(10000)) {
                _process.kill();
                _process.waitForFinished(10000);
            }
        }
    }

    QProcess& process() { return _process; }
    // What the program wrote to its standard error so far.
    QByteArray errors() {
        _errors += _process.readAllStandardError();
        return _errors;
    }

private:
    QProcess _process;
    QByteArray _errors;
};

TEST(SingleInstanceProgram, ASecondLaunchOnTheSameFolderStepsBack) {
    QTemporaryDir shared;
    QTemporaryDir other;
    const QString sharedSocket = QDir(shared.path()).filePath("lumaret/instance.sock");
    HostProgram first(shared.path());
    ASSERT_TRUE(first.process().waitForStarted(10000));
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(sharedSocket); }, 30000))
        << "the first launch never started listening";

    HostProgram second(shared.path());
    ASSERT_TRUE(second.process().waitForFinished(30000));
    EXPECT_EQ(second.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.process().exitCode(), 0);
    EXPECT_EQ(first.process().state(), QProcess::Running);

    HostProgram separate(other.path());
    ASSERT_TRUE(waitUntil(
        [&] { return QFileInfo::exists(QDir(other.path()).filePath("lumaret/instance.sock")); }, 30000))
        << "a launch on another folder runs on its own";
    EXPECT_EQ(separate.process().state(), QProcess::Running);

    // The program writes no log, and Qt's own messages stay out unless asked for.
    EXPECT_EQ(first.errors().toStdString(), "");
    EXPECT_EQ(second.errors().toStdString(), "");
    EXPECT_EQ(separate.errors().toStdString(), "");
}

} // namespace
