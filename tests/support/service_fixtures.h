#pragma once

#include "services/http_client.h"
#include "services/service_transport.h"
#include "support/test_certificates.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumaret::test {

// HTTP settings that trust the test CA (and only for the client they are given to).
inline HttpClientOptions trustingTestCa(std::chrono::milliseconds connectTimeout = std::chrono::seconds(3)) {
    HttpClientOptions options;
    options.extraCaCertificates = {TestCertificates::get().ca};
    options.connectTimeout = connectTimeout;
    return options;
}

inline QCoro::Task<std::optional<std::string>> answerDecision(std::optional<std::string> decision,
                                                              std::exception_ptr failure) {
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return decision;
}

// A service client's transport selector that runs the real selection with `options`, under the
// scope the client hands it.
inline auto selectingWith(TransportSelectionOptions options) {
    return [options](std::string server, ProxyResolver resolver, std::shared_ptr<SelectionScope> scope) {
        TransportSelectionOptions scoped = options;
        scoped.scope = std::move(scope);
        return selectServiceTransport(std::move(server), std::move(resolver), std::move(scoped));
    };
}

// A proxy resolver that records the addresses it is asked for and answers a fixed decision.
struct FakeResolver {
    std::vector<QUrl> asked;
    std::optional<std::string> decision = std::string("DIRECT");
    std::exception_ptr failure;

    ProxyResolver resolver() {
        return [this](QUrl address) {
            asked.push_back(address);
            return answerDecision(decision, failure);
        };
    }
};

} // namespace lumaret::test
