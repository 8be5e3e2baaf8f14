#pragma once

namespace lumaret {

// The C library keeps the heap pages a process has freed for its own reuse. After a chat of
// thousands of messages has been left, its rows, texts and delegates are freed but their pages
// would stay resident until another chat filled them again; these hand them back to the system.

// Returns the free heap pages now.
void releaseFreedMemory();
// Returns them once the deletions of the current changes have run (a page that was left is
// deleted after its transition, its group is closed asynchronously): calls within a short
// while make one release.
void releaseFreedMemorySoon();

} // namespace lumaret
