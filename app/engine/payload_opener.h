#pragma once

#include "engine/opened_payload_cache.h"

#include "core/bytes.h"
#include "core/crypto_service.h"
#include "core/records.h"

#include <QCoro/QCoroTask>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QThreadPool;

namespace lumaret {

// Parses and opens (verifies and decrypts) stored envelopes on worker threads, one per core, in
// chunks of rows. Every job works on its own chunk of inputs shared read-only or owned by that
// chunk alone, and touches nothing of its caller: the opening is pure given the keys. The workers
// take the chunks one by one, so a load that is called off stops handing them out at once; the
// tasks resume their awaiter on its own thread. Without a running application everything is done
// at once on the calling thread.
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

    // The chunks one load handed out, called off together. Used on the caller's thread only.
    class Load {
    public:
        Load();
        // No chunk of the load that has not started yet will start: their tasks end with no
        // result. Chunks running on a worker finish; nobody waits for them.
        void cancel() const;
        bool cancelled() const;

    private:
        friend class PayloadOpener;
        struct State {
            bool cancelled = false;
            std::vector<std::function<void()>> stops; // one per batch of chunks handed out
        };
        std::shared_ptr<State> _state;
    };

    PayloadOpener();
    // Waits for nothing: the workers belong to the process and hold only their own inputs.
    ~PayloadOpener();
    PayloadOpener(const PayloadOpener&) = delete;
    PayloadOpener& operator=(const PayloadOpener&) = delete;

    // The envelopes of `texts`, one task per chunk in order; none for a text that is no envelope.
    // A chunk that never ran because `load` was called off gives no result.
    std::vector<QCoro::Task<std::optional<std::vector<std::optional<Envelope>>>>>
    parse(std::shared_ptr<const std::vector<std::string>> texts, const Load& load);
    // `sealed` opened under `keys`, one task per chunk in order, as `parse`. Each chunk's job
    // moves its own entries out of `sealed`.
    std::vector<QCoro::Task<std::optional<std::vector<Result>>>>
    open(std::shared_ptr<std::vector<Sealed>> sealed, std::shared_ptr<const Keys> keys, const Load& load);

    // Envelopes handed to `open` since construction (tests and benchmarks look).
    std::size_t openedCount() const { return _opened; }
    // Chunks whose work has begun in this process, by any opener (tests and benchmarks look).
    static std::size_t chunksStarted() { return _started.load(); }

    // The worker threads every opener shares. They outlive any one opener, so dropping an opener
    // (closing the controller) never waits for a chunk still running.
    static QThreadPool& workers();

    // The work of one chunk, [begin, end).
    static std::vector<std::optional<Envelope>> parseRange(const std::vector<std::string>& texts,
                                                           std::size_t begin, std::size_t end);
    static std::vector<Result> openRange(std::vector<Sealed>& sealed, const Keys& keys, std::size_t begin,
                                         std::size_t end);
    // The record the decrypted `payload` of `envelope` makes; throws when it makes none.
    static OpenedPayload openedRecord(Envelope envelope, std::string text, std::string senderKey,
                                      const Json& payload);

private:
    template <class R>
    std::vector<QCoro::Task<std::optional<R>>>
    _chunks(std::size_t count, std::function<R(std::size_t, std::size_t)> work, const Load& load);

    std::size_t _opened = 0;
    static inline std::atomic<std::size_t> _started{0};
};

} // namespace lumaret
