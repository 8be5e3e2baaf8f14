#pragma once

#include "engine/opened_payload_cache.h"

#include "core/bytes.h"
#include "core/crypto_service.h"
#include "core/records.h"

#include <QCoro/QCoroTask>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QThreadPool;

namespace lumaret {

// Parses and opens (verifies and decrypts) stored envelopes on worker threads, one per core, in
// chunks of rows. Every job works on its own chunk of inputs shared read-only or owned by that
// chunk alone, and touches nothing of its caller: the opening is pure given the keys. The tasks
// resume their awaiter on its own thread. Without a running application everything is done at
// once on the calling thread.
class PayloadOpener {
public:
    static constexpr std::size_t kChunkRows = 64;

    // One envelope to open, with its stored text and its sender's public key.
    struct Sealed {
        Envelope envelope;
        std::string text;
        std::string senderKey;
    };
    // What opening one envelope gave.
    struct Result {
        enum class Kind {
            Opened,     // `payload` holds it
            Unreadable, // does not verify, decrypt or validate: quarantined by the caller
            Failed,     // opened, but its payload does not make a record: `failure`
        };
        Kind kind = Kind::Unreadable;
        std::optional<OpenedPayload> payload;
        std::exception_ptr failure;
    };
    // The keys of one load, by key epoch (only epochs with a key), and the group they belong to.
    struct Keys {
        std::string groupId;
        std::map<std::int64_t, SecretBytes> groupKeys;
    };

    PayloadOpener();
    ~PayloadOpener();
    PayloadOpener(const PayloadOpener&) = delete;
    PayloadOpener& operator=(const PayloadOpener&) = delete;

    // The envelopes of `texts`, one task per chunk in order; none for a text that is no envelope.
    std::vector<QCoro::Task<std::vector<std::optional<Envelope>>>>
    parse(std::shared_ptr<const std::vector<std::string>> texts);
    // `sealed` opened under `keys`, one task per chunk in order. Each chunk's job moves its own
    // entries out of `sealed`.
    std::vector<QCoro::Task<std::vector<Result>>> open(std::shared_ptr<std::vector<Sealed>> sealed,
                                                       std::shared_ptr<const Keys> keys);

    // Envelopes opened since construction (tests and benchmarks look).
    std::size_t openedCount() const { return _opened; }

    // The work of one chunk, [begin, end).
    static std::vector<std::optional<Envelope>> parseRange(const std::vector<std::string>& texts,
                                                           std::size_t begin, std::size_t end);
    static std::vector<Result> openRange(std::vector<Sealed>& sealed, const Keys& keys, std::size_t begin,
                                         std::size_t end);

private:
    template <class R, class F> std::vector<QCoro::Task<R>> _chunks(std::size_t count, F work);

    std::unique_ptr<QThreadPool> _pool;
    std::size_t _opened = 0;
};

} // namespace lumaret
