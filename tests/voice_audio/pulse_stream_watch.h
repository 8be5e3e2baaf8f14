#pragma once

#include <cstdint>
#include <functional>
#include <optional>

// Sits between Qt Multimedia and libpulse in this test program: the program defines a few of
// libpulse's stream functions itself, so the dynamic linker binds Qt's calls to them, and each
// passes the call on to libpulse (found with RTLD_NEXT) after noting what the tests need to see:
// - when the server reports that a playback stream ran dry, once Qt's own handler has run;
// - drain requests that carry a pointer of the caller's, and whether such a request was still
//   unanswered when its stream was disconnected. Its answer would then reach an object the
//   caller may already have deleted: the watch counts such an answer and withholds it;
// - the fragment size a record stream asks for;
// - and it can run an action of the test's at the next disconnect of a stream.
namespace lumaret::test::pulse_watch {

// Readable (an eventfd) after each reported underflow, once the stream's own handler has run.
int underflowFd();
// Empties underflowFd.
void clearUnderflows();

int playbackStreamsConnected();
int drainsWithCallerData();
// Drains with a pointer of the caller's that had no answer when their stream was disconnected.
int drainsPendingAtDisconnect();
// Answers that came for such drains (withheld from the caller).
int drainAnswersAfterDisconnect();
// Runs `action` once, at the next disconnect of any stream, on the thread that disconnects it
// and before the disconnect goes on (Qt holds libpulse's lock then: the action must not call it).
void atNextDisconnect(std::function<void()> action);

// The fragment size in bytes the last record stream asked for; none when it asked for none.
std::optional<std::uint32_t> lastRecordFragmentBytes();

} // namespace lumaret::test::pulse_watch
