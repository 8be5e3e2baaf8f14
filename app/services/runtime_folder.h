#pragma once

#include <optional>
#include <string>

namespace lumaret {

// True when `path` is a folder (not a link to one) that belongs to this process's user and that
// nobody else may enter or change: mode 0700.
bool isPrivateFolder(const std::string& path);

// $XDG_RUNTIME_DIR, without trailing slashes, when it is an absolute path to a private folder;
// none otherwise. A runtime folder that others can read or write (a shared one, or one another
// user made) would let them see, block or take the names placed in it.
std::optional<std::string> privateRuntimeFolder();

} // namespace lumaret
