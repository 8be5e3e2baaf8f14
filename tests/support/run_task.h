#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

namespace lumaret::test {

namespace detail {

template <class T> struct RunBox {
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
    std::exception_ptr error;
    bool done = false;
    QEventLoop* loop = nullptr; // cleared when the wait gives up, so a late end touches nothing
};

template <class T> QCoro::Task<> driveBox(std::shared_ptr<RunBox<T>> box, QCoro::Task<T> task) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            box->value.emplace();
        } else {
            box->value.emplace(co_await task);
        }
    } catch (...) {
        box->error = std::current_exception();
    }
    box->done = true;
    if (box->loop != nullptr) {
        box->loop->quit();
    }
}

} // namespace detail

// Runs the event loop until `task` ends and returns its result (rethrowing its failure). Throws
// std::runtime_error when it has not ended after `timeoutMs`; the task is then left running.
template <class T> T runTask(QCoro::Task<T> task, int timeoutMs = 5000) {
    auto box = std::make_shared<detail::RunBox<T>>();
    detail::driveBox<T>(box, std::move(task));
    if (!box->done) {
        QEventLoop loop;
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
        limit.start(timeoutMs);
        box->loop = &loop;
        loop.exec();
        box->loop = nullptr;
    }
    if (!box->done) {
        throw std::runtime_error("task did not finish within " + std::to_string(timeoutMs) + " ms");
    }
    if (box->error) {
        std::rethrow_exception(box->error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*box->value);
    }
}

// Delivers posted events (such as resumptions of coroutines waiting on a Shared), including
// those posted while delivering, for a few rounds; never waits for timers.
inline void drainEvents(int rounds = 20) {
    for (int i = 0; i < rounds; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

} // namespace lumaret::test
