#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <string>

namespace lumaret {

// Root of every failure the application raises. `message()` is the text a screen shows.
class Error : public std::exception {
public:
    explicit Error(std::string message) : _message(std::move(message)) {}
    const char* what() const noexcept override { return _message.c_str(); }
    const std::string& message() const noexcept { return _message; }

private:
    std::string _message;
};

// A validation failure whose message (Chinese) can reach the user as it stands.
class FormatError : public Error {
public:
    using Error::Error;
};

// A cryptographic primitive refused its input (authentication tag, key agreement, ...).
class CryptoError : public Error {
public:
    using Error::Error;
};

// A failure of the relay service, shown to the user by its message.
class ApiException : public Error {
public:
    explicit ApiException(std::string message, std::string code = "request_failed",
                          std::optional<int> status = std::nullopt)
        : Error(std::move(message)), _code(std::move(code)), _status(status) {}
    const std::string& code() const noexcept { return _code; }
    std::optional<int> status() const noexcept { return _status; }

private:
    std::string _code;
    std::optional<int> _status;
};

// The service or the participation gate demands a newer client (HTTP 426).
class UpgradeRequiredException : public ApiException {
public:
    UpgradeRequiredException(std::string message, std::optional<nlohmann::ordered_json> policy,
                             bool retryable)
        : ApiException(std::move(message), "client_upgrade_required", 426), _policy(std::move(policy)),
          _retryable(retryable) {}
    const std::optional<nlohmann::ordered_json>& policy() const noexcept { return _policy; }
    bool retryable() const noexcept { return _retryable; }

private:
    std::optional<nlohmann::ordered_json> _policy;
    bool _retryable;
};

// A call abandoned because its service client or transport was replaced; never shown.
class TransportChangedException : public Error {
public:
    TransportChangedException() : Error("transport changed") {}
};

// An operation on an object that is closed or in the wrong state.
class StateError : public Error {
public:
    using Error::Error;
};

// An operation did not finish within its time limit.
class TimeoutError : public Error {
public:
    using Error::Error;
};

// Ends a superseded recording, transformation or playback silently.
class VoiceCancelled : public Error {
public:
    VoiceCancelled() : Error("voice cancelled") {}
};

} // namespace lumaret
