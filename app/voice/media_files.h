#pragma once

#include "core/bytes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumaret {

// Blocking file operations of the voice media store. They are run off the event loop; failures
// of the file system are raised as std::system_error.
class MediaFiles {
public:
    struct Entry {
        std::string path;
        std::int64_t size = 0;
        std::int64_t modifiedNs = 0; // modification time, ns since the epoch
    };

    // Creates `path` and its missing parents; folders made here are private to the user (0700).
    static void ensureFolder(const std::string& path);

    // The whole file, or none when it does not exist. Reads at most `limit` + 1 bytes, so an
    // oversized file still shows as too long without being loaded whole.
    static std::optional<Bytes> read(const std::string& path, std::size_t limit);

    // Writes `bytes` to `temporary`, flushes it to disk, renames it over `path` and flushes the
    // folder. The temporary file never survives the call.
    static void writeAtomically(const std::string& path, const std::string& temporary, ByteView bytes);

    // Deletes the file; false when there was none.
    static bool remove(const std::string& path);

    // Renames `from` to `to` (same file system) and flushes both folders; false when `from` did
    // not exist.
    static bool move(const std::string& from, const std::string& to);

    // The regular files directly in `folder` (no recursion, links not followed). Leftover
    // temporary files ending in ".part" are deleted, not listed: callers hold the only writer.
    static std::vector<Entry> listRegularFiles(const std::string& folder);
};

} // namespace lumaret
