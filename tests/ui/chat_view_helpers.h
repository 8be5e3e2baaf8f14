#pragma once

#include "ui/quick_view_helpers.h"

#include <functional>

namespace lumaret::test {

// The chat views' wait: sheets and bubbles delete themselves, so deferred deletions are
// delivered too; the bound is wider for pages that sync with a relay first.
inline bool waitForView(const std::function<bool()>& done, int limitMs = 15000) {
    return waitWithDeletes(done, limitMs);
}

} // namespace lumaret::test
