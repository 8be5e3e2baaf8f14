#include "host/single_instance_guard.h"

#include "support/run_task.h"
#include "support/test_https_server.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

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
}

TEST(SingleInstanceGuard, SocketPathStaysWithinTheSocketAddressLimit) {
    EXPECT_EQ(SingleInstanceGuard::socketPath("/home/a/.local/share/lumaret", "/run/user/1000"),
              "/home/a/.local/share/lumaret/instance.sock");
    const QString deep = "/home/a/" + QString(120, 'x');
    const QString path = SingleInstanceGuard::socketPath(deep, "/run/user/1000");
    EXPECT_TRUE(path.startsWith("/run/user/1000/lumaret-"));
    EXPECT_LE(path.toLocal8Bit().size(), 107);
    EXPECT_NE(path, SingleInstanceGuard::socketPath(deep + "y", "/run/user/1000"));
}

// The real program, twice on one data folder and once on another.
class HostProgram {
public:
    explicit HostProgram(const QString& dataHome) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_DATA_HOME", dataHome);
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("QT_QUICK_BACKEND", "software");
        for (const char* name :
             {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
            environment.remove(name);
        }
        _process.setProcessEnvironment(environment);
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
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

private:
    QProcess _process;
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
}

} // namespace
