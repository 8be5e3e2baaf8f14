/*
 * Defines some libpulse stream functions inside the test program itself, so calls bind here first.
 * Each one notes what the accessors report, under one mutex in a State that lives for the whole
 * process. It then forwards the call to the next definition, found with RTLD_NEXT. The underflow
 * and drain callbacks are wrapped: onUnderflow runs the caller's handler and then signals an
 * eventfd, and onDrained passes an answer on unless pa_stream_disconnect marked that request's
 * stream closed first. The drain watches are std::list nodes whose addresses serve as libpulse
 * user data, so they must not move while a request is pending.
 */
#include "pulse_stream_watch.h"

#include <pulse/stream.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <dlfcn.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace lumaret::test::pulse_watch {
namespace {

// F must be a function pointer the size of void*. Each wrapper keeps the result in a
// function-local static, so the lookup happens once per function.
template <class F> F real(const char* name) {
    static_assert(sizeof(F) == sizeof(void*));
    void* symbol = ::dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        ::abort(); // the program cannot run without libpulse
    }
    return reinterpret_cast<F>(symbol);
}

// The caller's handler for one stream. Its address is the user data given to libpulse, and map
// entries are never erased, so a late callback still finds it.
struct UnderflowHook {
    pa_stream_notify_cb_t callback = nullptr;
    void* userdata = nullptr;
};

// answered is set when libpulse replies; streamClosed is set when the stream was disconnected
// before that reply.
struct DrainWatch {
    pa_stream* stream = nullptr;
    pa_stream_success_cb_t callback = nullptr;
    void* userdata = nullptr;
    bool answered = false;
    bool streamClosed = false;
};

// Callbacks run on libpulse's thread, the calls on Qt's threads: everything below is guarded.
struct State {
    std::mutex mutex;
    std::unordered_map<pa_stream*, std::unique_ptr<UnderflowHook>> underflowHooks;
    std::list<DrainWatch> drains; // stable addresses: each is the user data of its request
    // Incremented once per pa_stream_connect_playback call.
    int playbackStreams = 0;
    // Counts only drains that carried a non-null user pointer.
    int drainsWithData = 0;
    int pendingAtDisconnect = 0;
    int answersAfterDisconnect = 0;
    // Empty when the last record stream left the fragment size to the server.
    std::optional<std::uint32_t> recordFragment;
    std::function<void()> atNextDisconnect;
    // A non-blocking eventfd: each write adds 1 to its counter, and a read returns the sum and
    // resets it to zero.
    int underflowEvents = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
};

State& state() {
    // Never destroyed, so callbacks that arrive during exit still find it.
    static State* instance = new State(); // used until the very end of the program
    return *instance;
}

void onUnderflow(pa_stream* stream, void* data) {
    auto* hook = static_cast<UnderflowHook*>(data);
    pa_stream_notify_cb_t callback = nullptr;
    void* userdata = nullptr;
    {
        // Copied under the lock and called outside it, since the caller's handler may call a
        // wrapped function that takes the same mutex.
        const std::lock_guard lock(state().mutex);
        callback = hook->callback;
        userdata = hook->userdata;
    }
    if (callback != nullptr) {
        callback(stream, userdata);
    }
    const std::uint64_t one = 1;
    // Written only after the handler returns, so a test woken by the fd sees the handler's
    // effects.
    [[maybe_unused]] const auto written = ::write(state().underflowEvents, &one, sizeof one);
}

void onDrained(pa_stream* stream, int success, void* data) {
    auto* watch = static_cast<DrainWatch*>(data);
    pa_stream_success_cb_t callback = nullptr;
    void* userdata = nullptr;
    {
        const std::lock_guard lock(state().mutex);
        // Set even when the answer is withheld, so the next drain's pruning can free this watch.
        watch->answered = true;
        if (watch->streamClosed) {
            ++state().answersAfterDisconnect;
            return;
        }
        callback = watch->callback;
        userdata = watch->userdata;
    }
    if (callback != nullptr) {
        callback(stream, success, userdata);
    }
}

} // namespace

int underflowFd() {
    return state().underflowEvents;
}

void clearUnderflows() {
    std::uint64_t count = 0;
    // The loop ends when the non-blocking read finds the counter at zero.
    while (::read(state().underflowEvents, &count, sizeof count) > 0) {
    }
}

int playbackStreamsConnected() {
    const std::lock_guard lock(state().mutex);
    return state().playbackStreams;
}

int drainsWithCallerData() {
    const std::lock_guard lock(state().mutex);
    return state().drainsWithData;
}

int drainsPendingAtDisconnect() {
    const std::lock_guard lock(state().mutex);
    return state().pendingAtDisconnect;
}

int drainAnswersAfterDisconnect() {
    const std::lock_guard lock(state().mutex);
    return state().answersAfterDisconnect;
}

void atNextDisconnect(std::function<void()> action) {
    const std::lock_guard lock(state().mutex);
    state().atNextDisconnect = std::move(action);
}

std::optional<std::uint32_t> lastRecordFragmentBytes() {
    const std::lock_guard lock(state().mutex);
    return state().recordFragment;
}

} // namespace lumaret::test::pulse_watch

using namespace lumaret::test::pulse_watch;

extern "C" {

void pa_stream_set_underflow_callback(pa_stream* s, pa_stream_notify_cb_t cb, void* userdata) {
    static const auto next =
        real<void (*)(pa_stream*, pa_stream_notify_cb_t, void*)>("pa_stream_set_underflow_callback");
    UnderflowHook* hook = nullptr;
    {
        const std::lock_guard lock(state().mutex);
        // One slot per stream, reused, so the pointer already given to libpulse stays valid when
        // the handler changes.
        auto& slot = state().underflowHooks[s];
        if (!slot) {
            slot = std::make_unique<UnderflowHook>();
        }
        slot->callback = cb;
        slot->userdata = userdata;
        hook = slot.get();
    }
    // A null handler clears libpulse's callback; otherwise libpulse calls onUnderflow with this
    // stream's hook.
    cb != nullptr ? next(s, onUnderflow, hook) : next(s, nullptr, nullptr);
}

pa_operation* pa_stream_drain(pa_stream* s, pa_stream_success_cb_t cb, void* userdata) {
    static const auto next =
        real<pa_operation* (*)(pa_stream*, pa_stream_success_cb_t, void*)>("pa_stream_drain");
    // Drains without a user pointer pass straight through and are not counted.
    if (userdata == nullptr) {
        return next(s, cb, userdata);
    }
    DrainWatch* watch = nullptr;
    {
        const std::lock_guard lock(state().mutex);
        ++state().drainsWithData;
        // Only answered watches are freed here; pending ones must keep their addresses until their
        // answer arrives.
        state().drains.remove_if([](const DrainWatch& done) { return done.answered; });
        watch = &state().drains.emplace_back(DrainWatch{s, cb, userdata});
    }
    return next(s, onDrained, watch);
}

int pa_stream_disconnect(pa_stream* s) {
    static const auto next = real<int (*)(pa_stream*)>("pa_stream_disconnect");
    std::function<void()> action;
    {
        const std::lock_guard lock(state().mutex);
        // The action is taken out of the State, so it runs only once, and it is run after the lock
        // is released.
        action = std::exchange(state().atNextDisconnect, nullptr);
        for (DrainWatch& watch : state().drains) {
            // Each pending drain is marked and counted only at the first disconnect of its stream.
            if (watch.stream == s && !watch.answered && !watch.streamClosed) {
                watch.streamClosed = true;
                ++state().pendingAtDisconnect;
            }
        }
    }
    if (action) {
        action();
    }
    return next(s);
}

int pa_stream_connect_playback(pa_stream* s, const char* dev, const pa_buffer_attr* attr,
                               pa_stream_flags_t flags, const pa_cvolume* volume, pa_stream* syncStream) {
    static const auto next = real<int (*)(pa_stream*, const char*, const pa_buffer_attr*, pa_stream_flags_t,
                                          const pa_cvolume*, pa_stream*)>("pa_stream_connect_playback");
    {
        const std::lock_guard lock(state().mutex);
        ++state().playbackStreams;
    }
    return next(s, dev, attr, flags, volume, syncStream);
}

int pa_stream_connect_record(pa_stream* s, const char* dev, const pa_buffer_attr* attr,
                             pa_stream_flags_t flags) {
    static const auto next = real<int (*)(pa_stream*, const char*, const pa_buffer_attr*, pa_stream_flags_t)>(
        "pa_stream_connect_record");
    {
        const std::lock_guard lock(state().mutex);
        // A fragsize of (uint32_t)-1 leaves the size to the server; that value, or no attributes
        // at all, clears the record.
        if (attr != nullptr && attr->fragsize != static_cast<std::uint32_t>(-1)) {
            state().recordFragment = attr->fragsize;
        } else {
            state().recordFragment.reset();
        }
    }
    return next(s, dev, attr, flags);
}

} // extern "C"
