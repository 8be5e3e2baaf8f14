#pragma once

#include <optional>
#include <string>

namespace lumaret {

// What an existing local database already holds, read before start-up writes anything.
struct ExistingData {
    bool chatData = false;
    std::optional<std::string> sealedAliasState;
    std::optional<std::string> policyFloor; // the stored floor's JSON text
};

// Reads the database at `path` without creating the file or upgrading its schema, so a start that
// is then refused leaves it as it was. The one change it may make is SQLite's own recovery: a
// journal left behind by a crash in the middle of a commit is rolled back, bringing back the last
// committed state (a read-only connection could never do that, and every later start would fail).
// A missing file holds nothing.
ExistingData probeExistingData(const std::string& path);

} // namespace lumaret
