#pragma once

#include "core/errors.h"

namespace lumaret {

// A failure on the road to the service: connection, TLS, proxy, socket or WebSocket. Messages are
// the platform's (English) texts; screens show them through the engine's own wording.
class NetworkError : public Error {
public:
    using Error::Error;
};

// A refusal at the HTTP level: a request to another origin than the transport's, or a service
// that does not answer the health check as expected.
class HttpError : public NetworkError {
public:
    using NetworkError::NetworkError;
};

// No usable network road to the service.
class SocketError : public NetworkError {
public:
    using NetworkError::NetworkError;
};

} // namespace lumaret
