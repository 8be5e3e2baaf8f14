#pragma once

#include "core/bytes.h"
#include "voice/unique_fd.h"

#include <set>
#include <string>

namespace lumaret::voice_playback_files {

// Blocking file steps of voice playback. Failures of the file system raise std::system_error.

// Where playback folders are made: $XDG_RUNTIME_DIR when it is private to the user (owned by
// them, mode 0700), else a folder of the application's cache location. Never a shared folder
// such as /tmp, where another user's folder could take the name, be read or block the clean-up.
std::string temporaryDirectory();

// Creates `directory` and its parents (new folders 0700).
void createDirectory(const std::string& directory);

// A playback folder and the lock that marks it in use. Another instance of the program that
// shares the runtime folder sees the lock and leaves the folder alone; the lock goes with the
// descriptor, so the folders of a crashed run are free to remove.
struct LockedFolder {
    std::string path;
    UniqueFd lock{-1};
};

// A new folder `directory`/`prefix`XXXXXX, mode 0700, with a suffix the system picks, locked
// before anybody else's clean-up could take it.
LockedFolder createLockedFolder(const std::string& directory, const std::string& prefix);

// Writes a new file (mode 0600; an existing file or link there is refused).
void writeNewFile(const std::string& path, ByteView bytes);

// Overwrites every regular file directly in `folder` with zeros, then deletes the folder with
// its contents. Links are removed, never followed. A missing folder is no failure.
void removeFolderWiped(const std::string& folder);

// Removes the folders directly in `directory` whose name begins with `prefix`, except those in
// `keep` and those whose lock another open descriptor holds; files, links and other names are
// left alone.
void removeAbandoned(const std::string& directory, const std::string& prefix,
                     const std::set<std::string>& keep);

} // namespace lumaret::voice_playback_files
