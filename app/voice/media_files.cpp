/*
 * Blocking POSIX file calls for the voice store; every failed call raises std::system_error built
 * from errno and the path. writeAtomically goes temporary file, fsync, close, rename, folder
 * fsync, so after a crash `path` holds either the old content or the whole new content, and a
 * leftover ".part" file is deleted by the next listRegularFiles. A missing entry is reported as
 * false or skipped by remove, move and listRegularFiles, and as none by read.
 */
#include "voice/media_files.h"

#include "voice/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace lumaret {

namespace {

// `error` defaults to errno as read at the call, before the message string is built, so
// allocations made while building it cannot change the reported code.
[[noreturn]] void fail(const std::string& what, const std::string& path, int error = errno) {
    throw std::system_error(error, std::generic_category(), what + " " + path);
}

using Fd = UniqueFd;

// Examples: "a/b.bin" gives "a", "/x" gives "/" and "x" gives ".", the current folder.
std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A rename is durable only once the folder that holds the new name is on disk.
void syncFolder(const std::string& folder) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
        fail("sync folder", folder);
    }
}

// Unlinks `path` on every exit. After a successful rename the temporary name is already gone, and
// the unlink then fails with ENOENT, which is ignored.
struct RemoveOnExit {
    const std::string& path;
    ~RemoveOnExit() { ::unlink(path.c_str()); }
};

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

// Prefixes ending before each slash are created in turn. The search starts at 1 so a leading slash
// yields no empty prefix: "/a/b" tries "/a", then "/a/b". An existing entry passes mkdir, and the
// final stat raises ENOTDIR if the last part is a file.
void MediaFiles::ensureFolder(const std::string& path) {
    std::string::size_type at = 0;
    while (at != std::string::npos) {
        at = path.find('/', at + 1);
        const std::string part = path.substr(0, at);
        if (part.empty()) {
            continue;
        }
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            fail("create folder", part);
        }
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        fail("create folder", path);
    }
    if (!S_ISDIR(status.st_mode)) {
        fail("create folder", path, ENOTDIR);
    }
}

std::optional<Bytes> MediaFiles::read(const std::string& path, std::size_t limit) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        fail("open", path);
    }
    // One byte over the limit: with limit 1048576, a 2 MiB file comes back as 1048577 bytes, so
    // the caller can see that it is too long.
    Bytes bytes(limit + 1);
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("read", path);
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

void MediaFiles::writeAtomically(const std::string& path, const std::string& temporary, ByteView bytes) {
    // Whatever happens below, the temporary name is gone when this returns.
    const RemoveOnExit removeTemporary{temporary};

    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        fail("create", temporary);
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t put = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("write", temporary);
        }
        written += static_cast<std::size_t>(put);
    }
    // The data must be on disk before the rename, or a crash could leave `path` naming an empty or
    // partial file. Close is checked as well, since it can report a failed write.
    if (::fsync(fd.get()) != 0) {
        fail("sync", temporary);
    }
    if (fd.close() != 0) {
        fail("close", temporary);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        fail("rename", temporary);
    }
    syncFolder(parentOf(path));
}

bool MediaFiles::remove(const std::string& path) {
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        fail("delete", path);
    }
    return true;
}

bool MediaFiles::move(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        fail("rename", from);
    }
    syncFolder(parentOf(to));
    // Removing the old name changes the source folder's entry list, so that folder is synced too
    // when it differs.
    if (parentOf(from) != parentOf(to)) {
        syncFolder(parentOf(from));
    }
    return true;
}

std::vector<MediaFiles::Entry> MediaFiles::listRegularFiles(const std::string& folder) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) {
        fail("list", folder);
    }
    std::vector<Entry> entries;
    for (;;) {
        // readdir returns null both at the end and on error, and only errno tells the two apart,
        // so it is cleared before each call.
        errno = 0;
        const dirent* item = ::readdir(dir.get());
        if (item == nullptr) {
            if (errno != 0) {
                fail("list", folder);
            }
            break;
        }
        const std::string name = item->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string path = folder + "/" + name;
        struct stat status {};
        // lstat does not follow links, so a link to a file is skipped. An entry deleted between
        // readdir and lstat is skipped as well.
        if (::lstat(path.c_str(), &status) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            fail("status", path);
        }
        if (!S_ISREG(status.st_mode)) {
            continue;
        }
        if (endsWith(name, ".part")) {
            // Left behind by a write that a crash or power loss interrupted.
            remove(path);
            continue;
        }
        entries.push_back(
            {path, static_cast<std::int64_t>(status.st_size),
             static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec});
    }
    return entries;
}

} // namespace lumaret
