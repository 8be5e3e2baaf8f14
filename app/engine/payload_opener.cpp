/*
 * Splits parsing and opening of stored rows into chunks of 64 rows each. A chunk either goes to
 * one process-wide pool of workers or, for small, called-off or application-less loads, runs at
 * once on the calling thread. `_chunks` is the path both `parse` and `open` take, and it returns
 * one task per chunk in row order. In the pooled case it builds a `Batch`, and each task awaits
 * that batch's promise for its chunk. Workers claim chunk indices from one atomic counter, so
 * cancelling a `Load` ends every unclaimed chunk at once through the stop it registered; an empty
 * result means the chunk never ran.
 */
#include "engine/payload_opener.h"

#include "core/json.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <utility>

namespace lumaret {

namespace {

// Up to this many rows are opened at once on the calling thread: less than the trip to a worker
// and back, and well within a frame.
constexpr std::size_t kInlineRows = 8;

// True only when the payload has a text member "type" equal to `wanted`; a missing or non-text
// type matches nothing.
bool isPayloadType(const Json& payload, std::string_view wanted) {
    const std::string* type = textMember(payload, "type");
    return type && *type == wanted;
}

// A task that already holds `value`, so the inline path returns the same task type the pooled path
// gives.
template <class R> QCoro::Task<R> ready(R value) {
    co_return value;
}

// The chunks of one call. The workers take them one at a time; each chunk is claimed exactly
// once, by a worker that runs it or by `stop`, which ends it unrun.
template <class R> struct Batch {
    struct Slot {
        std::optional<R> value;
        std::exception_ptr error;
    };

    // The chunk count rounds up: 130 rows give (130 + 63) / 64 = 3 chunks, [0, 64), [64, 128) and
    // [128, 130). `counter` is the process-wide count of started chunks, held by reference.
    Batch(std::function<R(std::size_t, std::size_t)> job, std::size_t count,
          std::atomic<std::size_t>& counter)
        : work(std::move(job)), rows(count),
          chunks((count + PayloadOpener::kChunkRows - 1) / PayloadOpener::kChunkRows), slots(chunks),
          started(counter) {
        // Every chunk gets a promise started at once; finishing it, after a run or by `stop`, is
        // what wakes the task awaiting that chunk.
        ends.reserve(chunks);
        for (std::size_t index = 0; index < chunks; ++index) {
            ends.emplace_back().start();
        }
    }

    // Run by each worker: chunk after chunk until none is left to claim.
    void runChunks() {
        for (;;) {
            // fetch_add hands each index to exactly one caller; a worker that overshoots past
            // `chunks`, or arrives after `stop` moved the counter to the end, simply returns.
            const std::size_t index = next.fetch_add(1);
            if (index >= chunks) {
                return;
            }
            started.fetch_add(1);
            const std::size_t begin = index * PayloadOpener::kChunkRows;
            try {
                // The last chunk is cut at `rows`: with 130 rows, index 2 runs [128, 130). A
                // thrown error is kept in the slot and rethrown to the awaiter instead of escaping
                // the worker.
                slots[index].value.emplace(work(begin, std::min(rows, begin + PayloadOpener::kChunkRows)));
            } catch (...) {
                slots[index].error = std::current_exception();
            }
            // Finished only after the slot is written, so the awaiter that wakes on it reads a
            // complete slot.
            ends[index].finish();
        }
    }

    // Claims every chunk not taken yet and ends it without a result.
    void stop() {
        // exchange returns the first index nobody has claimed and, in the same step, makes every
        // later fetch_add land past the end; chunks from there on are finished with an empty slot.
        // When all were claimed it returns at least `chunks` and nothing is ended here.
        for (std::size_t index = next.exchange(chunks); index < chunks; ++index) {
            ends[index].finish();
        }
    }

    const std::function<R(std::size_t, std::size_t)> work;
    const std::size_t rows;
    const std::size_t chunks;
    std::atomic<std::size_t> next{0};
    std::vector<Slot> slots;
    std::vector<QPromise<void>> ends;
    std::atomic<std::size_t>& started;
};

template <class R>
QCoro::Task<std::optional<R>> chunkResult(std::shared_ptr<Batch<R>> batch, QFuture<void> end,
                                          std::size_t index) {
    // Holding `batch` keeps the slots alive until this task reads them, even after the opener and
    // the load are gone.
    co_await end;
    typename Batch<R>::Slot& slot = batch->slots[index];
    if (slot.error) {
        std::rethrow_exception(slot.error);
    }
    // An empty value here means `stop` ended the chunk before any worker claimed it.
    co_return std::move(slot.value);
}

struct Workers {
    // Made on the first call to `workers()` and kept for the process; at least one thread even
    // when the ideal count reports less.
    Workers() { pool.setMaxThreadCount(std::max(1, QThread::idealThreadCount())); }
    QThreadPool pool;
};

} // namespace

PayloadOpener::Load::Load() : _state(std::make_shared<State>()) {}

void PayloadOpener::Load::cancel() const {
    if (_state->cancelled) {
        return;
    }
    _state->cancelled = true;
    // The stops are taken out before running, so each runs once and a second cancel returns early.
    // Batches handed out after cancelling register no stop: `_chunks` sees the flag and runs none
    // of their work.
    for (const std::function<void()>& stop : std::exchange(_state->stops, {})) {
        stop();
    }
}

bool PayloadOpener::Load::cancelled() const {
    return _state->cancelled;
}

PayloadOpener::PayloadOpener() = default;

PayloadOpener::~PayloadOpener() = default;

QThreadPool& PayloadOpener::workers() {
    static Workers workers;
    return workers.pool;
}

template <class R>
std::vector<QCoro::Task<std::optional<R>>>
PayloadOpener::_chunks(std::size_t count, std::function<R(std::size_t, std::size_t)> work, const Load& load) {
    std::vector<QCoro::Task<std::optional<R>>> tasks;
    tasks.reserve((count + kChunkRows - 1) / kChunkRows);
    // With 64 rows to a chunk, a load of up to 8 rows is always a single chunk, run here.
    if (load.cancelled() || QCoreApplication::instance() == nullptr || count <= kInlineRows) {
        // Called off already, or no event loop would resume the awaiter, or the work is small:
        // it is done here and now. The work is pure and runs right here, so nothing can call the
        // load off meanwhile.
        const bool calledOff = load.cancelled();
        // A called-off load still gets one task per chunk, each with no result, so callers see the
        // same count and order either way.
        for (std::size_t begin = 0; begin < count; begin += kChunkRows) {
            if (calledOff) {
                tasks.push_back(ready<std::optional<R>>(std::nullopt));
                continue;
            }
            // Counted before the work runs, as the workers do, so the count includes chunks that
            // then throw.
            _started.fetch_add(1);
            tasks.push_back(ready<std::optional<R>>(work(begin, std::min(count, begin + kChunkRows))));
        }
        return tasks;
    }
    // The work moves into the shared batch; from here the workers and the tasks keep it alive.
    auto batch = std::make_shared<Batch<R>>(std::move(work), count, _started);
    for (std::size_t index = 0; index < batch->chunks; ++index) {
        tasks.push_back(chunkResult<R>(batch, batch->ends[index].future(), index));
    }
    // Only a weak handle goes into the load, so a load kept after its tasks are done does not hold
    // the batch and its results.
    load._state->stops.push_back([weak = std::weak_ptr<Batch<R>>(batch)]() {
        if (const std::shared_ptr<Batch<R>> held = weak.lock()) {
            held->stop();
        }
    });
    QThreadPool& pool = workers();
    // No more runners than chunks: 3 chunks on an 8-thread pool start 3 runnables, each of which
    // keeps claiming until none is left.
    const std::size_t runners =
        std::min(batch->chunks, static_cast<std::size_t>(std::max(1, pool.maxThreadCount())));
    for (std::size_t n = 0; n < runners; ++n) {
        pool.start([batch]() { batch->runChunks(); });
    }
    return tasks;
}

std::vector<QCoro::Task<std::optional<std::vector<std::optional<Envelope>>>>>
PayloadOpener::parse(std::shared_ptr<const std::vector<std::string>> texts, const Load& load) {
    const std::size_t count = texts->size();
    // The texts are captured by shared pointer, so they outlive this call for as long as any
    // worker still reads them.
    return _chunks<std::vector<std::optional<Envelope>>>(
        count, [texts](std::size_t begin, std::size_t end) { return parseRange(*texts, begin, end); }, load);
}

std::vector<QCoro::Task<std::optional<std::vector<PayloadOpener::Result>>>>
PayloadOpener::open(std::shared_ptr<std::vector<Sealed>> sealed, std::shared_ptr<const Keys> keys,
                    const Load& load) {
    const std::size_t count = sealed->size();
    // Counts every envelope handed over, including those of a load already called off.
    _opened += count;
    return _chunks<std::vector<Result>>(
        count,
        [sealed, keys](std::size_t begin, std::size_t end) { return openRange(*sealed, *keys, begin, end); },
        load);
}

std::vector<std::optional<Envelope>> PayloadOpener::parseRange(const std::vector<std::string>& texts,
                                                               std::size_t begin, std::size_t end) {
    // Indexed relative to `begin`: row 70 of the chunk starting at 64 lands in slot 6.
    std::vector<std::optional<Envelope>> envelopes(end - begin);
    for (std::size_t index = begin; index < end; ++index) {
        try {
            envelopes[index - begin] = Envelope::fromJson(parseJson(texts[index]));
        } catch (...) {
            // Left empty: the caller quarantines the row.
        }
    }
    return envelopes;
}

OpenedPayload PayloadOpener::openedRecord(Envelope envelope, std::string text, std::string senderKey,
                                          const Json& payload) {
    // The reaction and the message start empty; only one of them is filled below.
    OpenedPayload opened{std::move(text), std::move(senderKey), std::nullopt, {}};
    if (isPayloadType(payload, "reaction")) {
        // A reaction returns early with its message left default, since it is not shown as a row
        // of its own.
        opened.reaction = ReactionEvent::fromPayload(std::move(envelope), payload);
        return opened;
    }
    ChatMessage& message = opened.message;
    if (isPayloadType(payload, "voice")) {
        // A voice payload takes its attachment from the "voice" member; its "text" member, if any,
        // is not read.
        message.voice = VoiceAttachment::fromJson(payload.at("voice"));
    } else if (const std::string* text = textMember(payload, "text")) {
        message.text = *text;
    }
    if (const std::string* name = textMember(payload, "senderName")) {
        message.senderName = *name;
    }
    message.createdAt = lenientInteger(payload, "createdAt", 0);
    message.envelope = std::move(envelope);
    return opened;
}

std::vector<PayloadOpener::Result> PayloadOpener::openRange(std::vector<Sealed>& sealed, const Keys& keys,
                                                            std::size_t begin, std::size_t end) {
    // One service per chunk, local to the worker running it, so chunks share no crypto object.
    const CryptoService crypto;
    std::vector<Result> results(end - begin);
    for (std::size_t index = begin; index < end; ++index) {
        Sealed& entry = sealed[index];
        Result& result = results[index - begin];
        // A row left untouched keeps the default kind, Unreadable, with no payload.
        const auto key = keys.groupKeys.find(entry.envelope.keyEpoch);
        if (key == keys.groupKeys.end()) {
            continue; // the caller hands over only envelopes with a key; unreadable otherwise
        }
        Json payload;
        try {
            // Decryption reads the entry in place; only after it succeeds are the entry's parts
            // moved out, so a row that fails to decrypt leaves its entry in `sealed` as it was.
            payload = crypto.decrypt(entry.envelope, key->second.view(), entry.senderKey, keys.groupId);
        } catch (...) {
            continue;
        }
        try {
            // An exception while building the record marks the row Failed rather than Unreadable
            // and keeps the error for the caller.
            result.payload = openedRecord(std::move(entry.envelope), std::move(entry.text),
                                          std::move(entry.senderKey), payload);
            result.kind = Result::Kind::Opened;
        } catch (...) {
            result.kind = Result::Kind::Failed;
            result.failure = std::current_exception();
        }
    }
    return results;
}

} // namespace lumaret
