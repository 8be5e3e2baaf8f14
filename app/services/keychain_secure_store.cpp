/*
 * Implements the secure store's read, write and remove on qtkeychain jobs. Each call builds a job
 * for the entry name under one fixed account, starts it, awaits its finished signal and then turns
 * the job's error code into a result or a SecureStoreError. Jobs are not deleted automatically, so
 * a finished job stays readable until its owning pointer is dropped, and the secret bytes it
 * shares can be zero-filled first.
 */
#include "keychain_secure_store.h"

#include <QCoro/QCoroSignal>
#include <qt6keychain/keychain.h>

#include <memory>

namespace lumaret {

namespace {

// Releases a job through deleteLater, so deletion waits for the event loop instead of running
// while a signal the job emitted may still be being delivered.
struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

template <class JobType> std::unique_ptr<JobType, DeleteLater> makeJob(const std::string& name) {
    std::unique_ptr<JobType, DeleteLater> job(
        new JobType(QString::fromLatin1(KeychainSecureStore::kAccount)));
    // With auto-delete off, the job stays alive after it finishes so its error and data can still
    // be read, and only the owning pointer decides when it goes.
    job->setAutoDelete(false);
    // No plain-file fallback: without a keyring backend the job fails and the call throws.
    job->setInsecureFallback(false);
    job->setKey(QString::fromStdString(name));
    return job;
}

// Starts the job and resumes when it has finished. The awaiter is connected before the start,
// so a job that finishes at once is not missed.
QCoro::Task<> run(QKeychain::Job* job) {
    auto finished = qCoro(job, &QKeychain::Job::finished);
    job->start();
    co_await std::move(finished);
}

// Sorts the job's error into three messages: backend missing or not implemented, access denied (by
// the system or the user), and anything else as an unreachable service. Each message names the
// action and ends with the job's own error text.
SecureStoreError failure(const char* action, const QKeychain::Job& job) {
    const std::string detail = job.errorString().toStdString();
    switch (job.error()) {
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        return SecureStoreError(std::string("系统密钥环不可用，未能") + action +
                                "：请安装并解锁 Secret Service（例如 GNOME 密钥环）后重试（" + detail + "）");
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        return SecureStoreError(std::string("系统密钥环拒绝访问，未能") + action + "（" + detail + "）");
    default:
        // libsecret reports a missing or unreachable service this way (e.g. "Could not connect").
        return SecureStoreError(std::string("系统密钥环无法访问，未能") + action +
                                "：请确认 Secret Service（例如 GNOME 密钥环）正在运行并已解锁（" + detail +
                                "）");
    }
}

// Zero-fills the buffer that `bytes` shares with the finished job, without detaching a copy.
void wipeShared(const QByteArray& bytes) {
    // An empty array has no shared buffer to clear, so nothing is written.
    if (!bytes.isEmpty()) {
        // Writes through the const pointer on purpose. A non-const data() would detach a private
        // copy and leave the job's buffer unwiped.
        wipe(const_cast<char*>(bytes.constData()), static_cast<std::size_t>(bytes.size()));
    }
}

} // namespace

QCoro::Task<std::optional<SecretBytes>> KeychainSecureStore::read(std::string name) {
    auto job = makeJob<QKeychain::ReadPasswordJob>(name);
    co_await run(job.get());
    // A missing entry is not an error: the caller gets nullopt.
    if (job->error() == QKeychain::EntryNotFound) {
        co_return std::nullopt;
    }
    if (job->error() != QKeychain::NoError) {
        throw failure("读取密钥", *job);
    }
    const QByteArray data = job->binaryData();
    SecretBytes value(ByteView(reinterpret_cast<const std::uint8_t*>(data.constData()),
                               static_cast<std::size_t>(data.size())));
    wipeShared(data);
    co_return value;
}

QCoro::Task<> KeychainSecureStore::write(std::string name, SecretBytes value) {
    auto job = makeJob<QKeychain::WritePasswordJob>(name);
    // The secret is copied into the buffer the job will share, and the caller's copy is cleared at
    // once, so only this buffer holds it while the job runs.
    const QByteArray data(reinterpret_cast<const char*>(value.data()), static_cast<qsizetype>(value.size()));
    value.clear();
    job->setBinaryData(data);
    co_await run(job.get());
    // The buffer is wiped before the error check, so it is cleared even when the write failed.
    wipeShared(data);
    if (job->error() != QKeychain::NoError) {
        throw failure("保存密钥", *job);
    }
}

QCoro::Task<> KeychainSecureStore::remove(std::string name) {
    auto job = makeJob<QKeychain::DeletePasswordJob>(name);
    co_await run(job.get());
    // Deleting an entry that does not exist counts as success, so remove can be repeated.
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
        throw failure("删除密钥", *job);
    }
}

} // namespace lumaret
