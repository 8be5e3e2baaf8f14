/*
 * Finds the user's runtime folder and accepts it only when a single lstat shows a private folder
 * that this user owns.
 */
#include "services/runtime_folder.h"

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace lumaret {

bool isPrivateFolder(const std::string& path) {
    struct stat status {};
    // lstat does not follow links, so a link fails S_ISDIR; the 07777 mask makes setuid, setgid or
    // sticky bits fail the 0700 test too.
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
           (status.st_mode & 07777) == 0700;
}

std::optional<std::string> privateRuntimeFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') {
        return std::nullopt;
    }
    std::string folder = runtime;
    // Example: "/run/x//" becomes "/run/x", while "/" stays as it is.
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back(); // folder paths are compared as text
    }
    if (!isPrivateFolder(folder)) {
        return std::nullopt;
    }
    return folder;
}

} // namespace lumaret
