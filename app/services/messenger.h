#pragma once

#include "core/errors.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace lumaret {

// The values that cross between the native host and the application library: null, booleans,
// texts and maps from text to one of those. Values are copied on every crossing, so the two
// sides never share memory.
using ChannelScalar = std::variant<std::monostate, bool, std::string>;
using ChannelMap = std::map<std::string, ChannelScalar>;
using ChannelValue = std::variant<std::monostate, bool, std::string, ChannelMap>;

// The other side answered with an error.
class ChannelError : public Error {
public:
    ChannelError(std::string code, std::string message, ChannelValue details = {})
        : Error(message.empty() ? code : message), _code(std::move(code)), _text(std::move(message)),
          _details(std::move(details)) {}
    const std::string& code() const noexcept { return _code; }
    // The message as the other side gave it (possibly empty).
    const std::string& text() const noexcept { return _text; }
    const ChannelValue& details() const noexcept { return _details; }

private:
    std::string _code;
    std::string _text;
    ChannelValue _details;
};

// Nobody handles the channel, or its handler does not implement the method.
class MissingPluginError : public Error {
public:
    MissingPluginError(const std::string& channel, const std::string& method)
        : Error("No implementation found for method " + method + " on channel " + channel) {}
};

struct MethodCall {
    std::string method;
    ChannelValue arguments;
};

// The answer handle a method handler receives. Copies share one answer: the first of success,
// error or notImplemented wins and later ones are ignored. It may be used from any thread; the
// caller always receives the answer on the messenger's (main) thread. A call whose handles are all
// dropped unanswered fails with the channel error "no_reply", so no caller waits forever.
class MethodReply {
public:
    void success(ChannelValue value = {}) const;
    void error(std::string code, std::string message = {}, ChannelValue details = {}) const;
    void notImplemented() const;

    struct State;
    explicit MethodReply(std::shared_ptr<State> state) : _state(std::move(state)) {}

private:
    std::shared_ptr<State> _state;
};

using MethodHandler = std::function<void(const MethodCall&, const MethodReply&)>;

// Where an event channel's handler sends its events while the library listens. Events sent after
// the listening period ended are dropped.
class EventSink {
public:
    void success(ChannelValue event) const;
    void error(std::string code, std::string message = {}, ChannelValue details = {}) const;
    void endOfStream() const;

    struct Target;
    explicit EventSink(std::shared_ptr<Target> target) : _target(std::move(target)) {}

private:
    std::shared_ptr<Target> _target;
};

// The host side of an event channel: `onListen` runs when the first listener arrives and
// `onCancel` when the last one leaves.
struct StreamHandler {
    std::function<void(const ChannelValue& arguments, const EventSink& sink)> onListen;
    std::function<void(const ChannelValue& arguments)> onCancel;
};

// The library side of one listener. Errors arrive as ChannelError or MissingPluginError.
struct EventListener {
    std::function<void(const ChannelValue& event)> onEvent;
    std::function<void(std::exception_ptr error)> onError;
    std::function<void()> onDone;
};

class Messenger;

// Keeps one listener registered; cancelling (or destroying) it removes the listener.
class EventSubscription {
public:
    EventSubscription() = default;
    EventSubscription(const EventSubscription&) = delete;
    EventSubscription& operator=(const EventSubscription&) = delete;
    EventSubscription(EventSubscription&& other) noexcept;
    EventSubscription& operator=(EventSubscription&& other) noexcept;
    ~EventSubscription() { cancel(); }

    bool active() const noexcept { return _cancel != nullptr; }
    void cancel();

private:
    friend class Messenger;
    explicit EventSubscription(std::function<void()> cancel) : _cancel(std::move(cancel)) {}

    std::function<void()> _cancel;
};

// The in-process messenger that the native host and the application library share. Named method
// channels carry one call and one answer; named event channels carry a stream of events from the
// host to the library. Handlers run on the messenger's thread and every call is answered exactly
// once, always through the event loop.
class Messenger : public QObject {
    Q_OBJECT

public:
    explicit Messenger(QObject* parent = nullptr);
    ~Messenger() override;

    // The process's messenger, used by the host's channels and by the library's defaults.
    static Messenger& instance();

    // An empty handler removes the channel's handler.
    void setMethodHandler(const std::string& channel, MethodHandler handler);
    void setStreamHandler(const std::string& channel, std::optional<StreamHandler> handler);

    // Calls `method` on `channel`. Fails with ChannelError when the handler answers an error and
    // with MissingPluginError when there is no handler or the method is not implemented.
    QCoro::Task<ChannelValue> invokeMethod(std::string channel, std::string method,
                                           ChannelValue arguments = {});

    // Adds a listener to `channel`. The first listener starts the host's stream, the cancelling of
    // the last one stops it. Without a stream handler the listener receives MissingPluginError.
    EventSubscription listen(const std::string& channel, EventListener listener, ChannelValue arguments = {});

    bool isListening(const std::string& channel) const;

private:
    friend struct EventSink::Target;
    struct EventChannel;

    void removeListener(const std::string& channel, std::uint64_t id);
    void dispatch(const std::string& channel, std::uint64_t period,
                  std::function<void(EventListener&)> deliver, bool ends);

    std::map<std::string, MethodHandler> _methodHandlers;
    std::map<std::string, std::shared_ptr<EventChannel>> _eventChannels;
    std::shared_ptr<int> _life = std::make_shared<int>(0);
    std::uint64_t _lastId = 0;
};

} // namespace lumaret
