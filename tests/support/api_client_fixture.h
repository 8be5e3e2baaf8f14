/*
 * Builds ApiClient instances against a local HTTPS server, with a fake clock, fake timers and a
 * fake proxy resolver, and replaces the client's transport selection with a probe. Each selection
 * goes through probeSelect, which counts the call and may throw a planned failure. Otherwise it
 * creates a direct transport that trusts the test CA, optionally held back by a gate. Helpers
 * rebuild the signing text from what the server recorded and check Ed25519 signatures with the
 * openssl command.
 */
#pragma once

#include "core/async/clock.h"
#include "core/async/fake_timer_factory.h"
#include "core/crypto_service.h"
#include "services/api_client.h"

#include "support/service_fixtures.h"
#include "support/task_helpers.h"
#include "support/test_https_server.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumaret::test {

// Stands in for the transport selection: one direct transport to the server per call, trusting
// the test CA. A closed gate holds selections back; a planned failure fails the next one.
struct SelectorProbe {
    // Counted before a planned failure is thrown, so failed selections are included.
    int calls = 0;
    // Each transport is recorded before the gate is awaited, so a test can see it while its
    // selection is still held back.
    std::vector<std::shared_ptr<ServiceTransport>> made;
    std::optional<PendingResult<void>> gate;
    // Taken with std::exchange on the next selection, so one assignment fails exactly one call.
    std::exception_ptr failNext;
    HttpClientOptions http = trustingTestCa();
};

inline QCoro::Task<std::shared_ptr<ServiceTransport>> probeSelect(std::shared_ptr<SelectorProbe> probe,
                                                                  std::string server) {
    ++probe->calls;
    if (auto failure = std::exchange(probe->failNext, nullptr)) {
        std::rethrow_exception(failure);
    }
    auto transport = std::make_shared<ServiceTransport>(server, "DIRECT", probe->http);
    probe->made.push_back(transport);
    if (probe->gate) {
        co_await awaitResult(*probe->gate);
    }
    co_return transport;
}

// Verifies an Ed25519 signature with the openssl command, apart from the client's own code.
inline bool opensslVerifies(const QByteArray& publicKeyB64, const QByteArray& text,
                            const QByteArray& signatureB64) {
    const auto options = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
    const QByteArray key = QByteArray::fromBase64(publicKeyB64, options);
    const QByteArray signature = QByteArray::fromBase64(signatureB64, options);
    // After base64url decoding, Ed25519 keys must be 32 bytes and signatures 64; any other length
    // is rejected before openssl runs.
    if (key.size() != 32 || signature.size() != 64) {
        return false;
    }
    QTemporaryDir dir;
    auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile file(dir.filePath(name));
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    // SubjectPublicKeyInfo of an Ed25519 key: a fixed prefix and the 32 key bytes.
    if (!write("key.der", QByteArray::fromHex("302a300506032b6570032100") + key) || !write("text", text) ||
        !write("sig", signature)) {
        return false;
    }
    QProcess openssl;
    openssl.setWorkingDirectory(dir.path());
    openssl.start("openssl", {"pkeyutl", "-verify", "-pubin", "-inkey", "key.der", "-keyform", "DER",
                              "-rawin", "-in", "text", "-sigfile", "sig"});
    // True only if openssl finished within ten seconds, exited normally and returned status 0; if
    // the program cannot start, waitForFinished returns false.
    return openssl.waitForFinished(10000) && openssl.exitStatus() == QProcess::NormalExit &&
           openssl.exitCode() == 0;
}

// Unpadded base64url, the same encoding as the keys and signatures decoded above.
inline QByteArray sha256B64(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// The nine-line signing text as the service rebuilds it from what it received.
inline QByteArray receivedSigningText(const RecordedRequest& request) {
    // The body enters only as its SHA-256 hash, and no newline follows the last header value.
    return "tarnwick-request-v2\n" + request.method + "\n" + request.target + "\n" +
           request.header("X-Timestamp") + "\n" + request.header("X-Nonce") + "\n" + sha256B64(request.body) +
           "\n" + request.header("X-Client-Build") + "\n" + request.header("X-Protocol-Version") + "\n" +
           request.header("X-Privacy-Epoch");
}

// An ApiClient on a local HTTPS server, with a fake clock and fake timers for its time limits.
class ApiClientFixture : public ::testing::Test {
protected:
    std::unique_ptr<ApiClient> makeClient(std::string registrationCode = {},
                                          std::unique_ptr<HttpClient> injected = nullptr) {
        ApiClientOptions options;
        options.registrationCode = std::move(registrationCode);
        options.client = std::move(injected);
        options.clock = clock;
        options.timers = timers;
        options.proxyResolver = resolver.resolver();
        // The lambda holds its own copy of the shared pointer, so the probe outlives the fixture
        // member if that is reset.
        auto selector = probe;
        // The resolver and selection scope the client passes are ignored; only the server reaches
        // probeSelect.
        options.transportSelector = [selector](std::string server, ProxyResolver,
                                               std::shared_ptr<SelectionScope>) {
            return probeSelect(selector, std::move(server));
        };
        return std::make_unique<ApiClient>(server.origin(), identity, crypto, std::move(options));
    }

    void answerJson(int status, Json body) {
        server.setHandler(
            [status, body](const RecordedRequest&, const TestResponder& r) { r.json(status, body); });
    }
    void hang() {
        // Leaves each request unanswered, so only the client's own time limits, driven by the fake
        // timers, can end the call.
        server.setHandler([](const RecordedRequest&, const TestResponder&) {});
    }

    TestHttpsServer server;
    CryptoService crypto;
    // Copied from crypto's identity, which relies on crypto being declared, and so constructed,
    // above this member.
    std::shared_ptr<const Identity> identity = std::make_shared<Identity>(crypto.identity());
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    // Built from *clock, so clock must stay declared above it, because members initialize in
    // declaration order.
    std::shared_ptr<FakeTimerFactory> timers = std::make_shared<FakeTimerFactory>(*clock);
    std::shared_ptr<SelectorProbe> probe = std::make_shared<SelectorProbe>();
    FakeResolver resolver;
};

} // namespace lumaret::test
