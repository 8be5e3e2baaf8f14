#pragma once

#include "core/bytes.h"

#include <set>
#include <string>

namespace lumaret::voice_playback_files {

// Blocking file steps of voice playback. Failures of the file system raise std::system_error.

// Where playback folders are made: $XDG_RUNTIME_DIR (private to the user, in memory), else a
// folder of the application's cache location. Never the shared /tmp, where a folder another
// user made first could take the name or be read.
std::string temporaryDirectory();

// Creates `directory` and its parents (new folders 0700).
void createDirectory(const std::string& directory);

// A new folder `directory`/`prefix`XXXXXX, mode 0700, with a suffix the system picks.
std::string createUniqueFolder(const std::string& directory, const std::string& prefix);

// Writes a new file (mode 0600; an existing file or link there is refused).
void writeNewFile(const std::string& path, ByteView bytes);

// Overwrites every regular file directly in `folder` with zeros, then deletes the folder with
// its contents. Links are removed, never followed. A missing folder is no failure.
void removeFolderWiped(const std::string& folder);

// Removes the folders directly in `directory` whose name begins with `prefix`, except those in
// `keep`; files, links and other names are left alone.
void removeAbandoned(const std::string& directory, const std::string& prefix,
                     const std::set<std::string>& keep);

} // namespace lumaret::voice_playback_files
