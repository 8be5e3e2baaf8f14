#include "voice/voice_playback_files.h"

#include "services/runtime_folder.h"
#include "voice/media_files.h"
#include "voice/unique_fd.h"

#include <QStandardPaths>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumaret::voice_playback_files {

namespace {

[[noreturn]] void fail(const char* what, const std::string& path, int error = errno) {
    throw std::system_error(error, std::generic_category(), std::string(what) + " " + path);
}

void writeAll(int fd, const std::uint8_t* data, std::size_t size, const std::string& path) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("write", path);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Overwrites a regular file in place with zeros; links and other kinds are left to the removal.
void zeroFill(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        return; // gone, a link, or not ours to write: the removal below still takes it away
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return;
    }
    static const std::vector<std::uint8_t> zeros(65536, 0);
    auto remaining = static_cast<std::size_t>(status.st_size);
    while (remaining > 0) {
        const std::size_t step = std::min(remaining, zeros.size());
        writeAll(fd.get(), zeros.data(), step, path);
        remaining -= step;
    }
    ::fdatasync(fd.get());
}

// The folder opened and locked without waiting; -1 when another descriptor holds its lock or it
// cannot be opened as a folder (links are not followed).
UniqueFd tryLockFolder(const std::string& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        return fd;
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) {
            return UniqueFd(-1);
        }
    }
    return fd;
}

} // namespace

std::string temporaryDirectory() {
    if (auto runtime = privateRuntimeFolder()) {
        return *runtime;
    }
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (cache.isEmpty() || !cache.startsWith('/')) {
        throw std::system_error(ENOENT, std::generic_category(), "no private folder for voice playback");
    }
    return cache.toStdString() + "/voice-playback";
}

void createDirectory(const std::string& directory) {
    MediaFiles::ensureFolder(directory);
}

LockedFolder createLockedFolder(const std::string& directory, const std::string& prefix) {
    // Between mkdtemp and the lock another instance's clean-up may lock and remove the new
    // folder; that folder is then given up for a fresh one.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string pattern = directory + "/" + prefix + "XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) { // mode 0700
            fail("create folder in", directory);
        }
        UniqueFd lock = tryLockFolder(pattern);
        struct stat status {};
        if (lock.get() >= 0 && ::fstat(lock.get(), &status) == 0 && status.st_nlink > 0) {
            return LockedFolder{std::move(pattern), std::move(lock)};
        }
    }
    fail("lock a new folder in", directory, EAGAIN);
}

void writeNewFile(const std::string& path, ByteView bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        fail("create", path);
    }
    writeAll(fd.get(), bytes.data(), bytes.size(), path);
}

void removeFolderWiped(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(folder, error);
    if (error || !fs::exists(status)) {
        return;
    }
    if (fs::is_directory(status)) {
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            std::error_code kindError;
            if (entry.symlink_status(kindError).type() == fs::file_type::regular) {
                zeroFill(entry.path().string());
            }
        }
    }
    fs::remove_all(folder); // removes links themselves, never what they point to
}

void removeAbandoned(const std::string& directory, const std::string& prefix,
                     const std::set<std::string>& keep) {
    namespace fs = std::filesystem;
    createDirectory(directory);
    for (const auto& entry : fs::directory_iterator(directory)) {
        // The last non-empty segment of the entry's path.
        std::string path = entry.path().string();
        while (path.size() > 1 && path.back() == '/') {
            path.pop_back();
        }
        const std::string name = path.substr(path.find_last_of('/') + 1);
        if (name.rfind(prefix, 0) != 0 || keep.count(path) != 0) {
            continue;
        }
        if (entry.symlink_status().type() != fs::file_type::directory) {
            continue;
        }
        // Held while the folder goes, so a playback cannot take it over half removed.
        const UniqueFd lock = tryLockFolder(path);
        if (lock.get() >= 0) {
            removeFolderWiped(path);
        }
    }
}

} // namespace lumaret::voice_playback_files
