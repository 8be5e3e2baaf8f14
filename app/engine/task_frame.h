#pragma once

#include "core/async/life_token.h"
#include "core/errors.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace lumaret {

class ApiClient;

// Raised when an awaited step finds that its connection, client or open group moved on.
// Dropped silently by background work.
class ConnectionChanged : public Error {
public:
    ConnectionChanged() : Error("connection changed") {}
};

// What a task frame watches: the owner's state that tells whether work started earlier may still
// touch it. The owner keeps one and hands it to every frame; the frame reads it only while the
// owner's life guard holds.
struct TaskFrameState {
    // The owner's count of running frames; null in a moved-from frame (which then counts nothing).
    std::shared_ptr<std::int64_t> taskCount;
    const bool* disposed = nullptr;
    const std::int64_t* connectionGeneration = nullptr;
    const std::int64_t* groupGeneration = nullptr;
    const std::shared_ptr<ApiClient>* client = nullptr;
    // Bumped whenever the peer session is dropped or a new one is started.
    const std::int64_t* peerSessionGeneration = nullptr;
};

// The one way a coroutine of the controller checks that it is still wanted after an await. It is
// opened on the coroutine's first line (it counts the task for as long as the coroutine lives),
// names the generations the work depends on, and is asked after every suspension:
//
//     TaskFrame frame = _frame().connection();
//     co_await step;
//     frame.check();                      // or: if (!frame.live()) co_return;
//
// A dead owner or a disposed one is "closed"; a moved connection generation, group generation,
// peer session generation or replaced service client is "moved on".
class TaskFrame {
public:
    enum class State { Live, Closed, MovedOn };

    TaskFrame(const TaskFrameState& state, LifeGuard guard, const char* closedMessage)
        : _state(state), _guard(std::move(guard)), _closedMessage(closedMessage) {
        ++*_state.taskCount;
    }
    ~TaskFrame() {
        if (_state.taskCount) {
            --*_state.taskCount;
        }
    }
    TaskFrame(TaskFrame&& other) noexcept
        : _state(std::exchange(other._state, {})), _guard(std::move(other._guard)),
          _closedMessage(other._closedMessage), _connection(other._connection), _group(other._group),
          _peerSession(other._peerSession), _client(std::move(other._client)) {}
    TaskFrame(const TaskFrame&) = delete;
    TaskFrame& operator=(const TaskFrame&) = delete;
    TaskFrame& operator=(TaskFrame&&) = delete;

    // The dependencies, captured as they are now (on the opening line, or later on a named frame
    // when the work's generation is only known after a first step).
    TaskFrame&& connection() && { return std::move(connection()); }
    TaskFrame&& group() && { return std::move(group()); }
    TaskFrame&& client() && { return std::move(client()); }
    TaskFrame&& peerSession() && { return std::move(peerSession()); }
    TaskFrame&& connection(std::int64_t generation) && { return std::move(connection(generation)); }
    TaskFrame&& client(std::shared_ptr<ApiClient> client) && {
        return std::move(this->client(std::move(client)));
    }
    TaskFrame& connection() & {
        _connection = *_state.connectionGeneration;
        return *this;
    }
    TaskFrame& group() & {
        _group = *_state.groupGeneration;
        return *this;
    }
    TaskFrame& client() & { return client(*_state.client); }
    TaskFrame& peerSession() & {
        _peerSession = *_state.peerSessionGeneration;
        return *this;
    }
    // A generation the work was handed by its caller.
    TaskFrame& connection(std::int64_t generation) & {
        _connection = generation;
        return *this;
    }
    // A client the work was handed: a null one is never current.
    TaskFrame& client(std::shared_ptr<ApiClient> client) & {
        _client = std::move(client);
        return *this;
    }

    State state() const noexcept {
        if (!_guard || *_state.disposed) {
            return State::Closed;
        }
        if (connectionMoved() || groupMoved() || peerSessionMoved() ||
            (_client && (!*_client || *_client != *_state.client))) {
            return State::MovedOn;
        }
        return State::Live;
    }
    bool live() const noexcept { return state() == State::Live; }
    bool closed() const noexcept { return state() == State::Closed; }
    // The owner object itself is gone (a disposed owner still exists).
    bool ownerGone() const noexcept { return !_guard; }
    // Throws ConnectionChanged when the owner object is gone; a disposed owner passes.
    void checkOwner() const {
        if (ownerGone()) {
            throw ConnectionChanged();
        }
    }
    // The client the frame was bound to; null when it was bound to none.
    const std::shared_ptr<ApiClient>& boundClient() const noexcept {
        static const std::shared_ptr<ApiClient> none;
        return _client ? *_client : none;
    }
    // Each dependency on its own; ask only while the frame is not closed.
    bool connectionMoved() const noexcept {
        return _connection && *_connection != *_state.connectionGeneration;
    }
    bool groupMoved() const noexcept { return _group && *_group != *_state.groupGeneration; }
    bool peerSessionMoved() const noexcept {
        return _peerSession && *_peerSession != *_state.peerSessionGeneration;
    }

    // Throws StateError(closedMessage) when the owner is closed, ConnectionChanged when a
    // dependency moved on. (_checkLive is the form that reports every failure as ConnectionChanged.)
    void check() const {
        switch (state()) {
        case State::Live:
            return;
        case State::Closed:
            throw StateError(_closedMessage);
        case State::MovedOn:
            throw ConnectionChanged();
        }
    }

private:
    TaskFrameState _state;
    LifeGuard _guard;
    const char* _closedMessage;
    std::optional<std::int64_t> _connection;
    std::optional<std::int64_t> _group;
    std::optional<std::int64_t> _peerSession;
    std::optional<std::shared_ptr<ApiClient>> _client;
};

} // namespace lumaret
