#pragma once

#include <functional>

namespace lumaret::detail {

// Runs `fn` from the application's event loop (main thread) once the current call stack has
// unwound. Continuations go through here so that a producer never runs its waiters' code inline.
void postToEventLoop(std::function<void()> fn);

} // namespace lumaret::detail
