#pragma once

#include <optional>
#include <string>

namespace lumaret {

// What an existing local database already holds, read without changing the file in any way.
struct ExistingData {
    bool chatData = false;
    std::optional<std::string> sealedAliasState;
};

// Reads the database at `path` read-only: no file is created, no schema is upgraded, so a start
// that is then refused leaves it byte for byte as it was. A missing file holds nothing.
ExistingData probeExistingData(const std::string& path);

} // namespace lumaret
