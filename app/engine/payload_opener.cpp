#include "engine/payload_opener.h"

#include "core/json.h"
#include "services/off_thread.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <utility>

namespace lumaret {

namespace {

// Up to this many rows are opened at once on the calling thread: less than the trip to a worker
// and back, and well within a frame.
constexpr std::size_t kInlineRows = 8;

bool isPayloadType(const Json& payload, std::string_view wanted) {
    const std::string* type = textMember(payload, "type");
    return type && *type == wanted;
}

template <class R> QCoro::Task<R> ready(R value) {
    co_return value;
}

} // namespace

PayloadOpener::PayloadOpener() : _pool(std::make_unique<QThreadPool>()) {
    _pool->setMaxThreadCount(std::max(1, QThread::idealThreadCount()));
}

// Waits for the jobs still running: they hold only their own inputs, never this object.
PayloadOpener::~PayloadOpener() = default;

template <class R, class F> std::vector<QCoro::Task<R>> PayloadOpener::_chunks(std::size_t count, F work) {
    std::vector<QCoro::Task<R>> tasks;
    tasks.reserve((count + kChunkRows - 1) / kChunkRows);
    const bool workers = QCoreApplication::instance() != nullptr && count > kInlineRows;
    for (std::size_t begin = 0; begin < count; begin += kChunkRows) {
        const std::size_t end = std::min(count, begin + kChunkRows);
        if (workers) {
            tasks.push_back(runOffThread([work, begin, end]() { return work(begin, end); }, _pool.get()));
        } else {
            // No event loop would resume the awaiter, or the work is small: it is done here and now.
            tasks.push_back(ready<R>(work(begin, end)));
        }
    }
    return tasks;
}

std::vector<QCoro::Task<std::vector<std::optional<Envelope>>>>
PayloadOpener::parse(std::shared_ptr<const std::vector<std::string>> texts) {
    const std::size_t count = texts->size();
    return _chunks<std::vector<std::optional<Envelope>>>(
        count, [texts](std::size_t begin, std::size_t end) { return parseRange(*texts, begin, end); });
}

std::vector<QCoro::Task<std::vector<PayloadOpener::Result>>>
PayloadOpener::open(std::shared_ptr<std::vector<Sealed>> sealed, std::shared_ptr<const Keys> keys) {
    const std::size_t count = sealed->size();
    _opened += count;
    return _chunks<std::vector<Result>>(count, [sealed, keys](std::size_t begin, std::size_t end) {
        return openRange(*sealed, *keys, begin, end);
    });
}

std::vector<std::optional<Envelope>> PayloadOpener::parseRange(const std::vector<std::string>& texts,
                                                               std::size_t begin, std::size_t end) {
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

std::vector<PayloadOpener::Result> PayloadOpener::openRange(std::vector<Sealed>& sealed, const Keys& keys,
                                                            std::size_t begin, std::size_t end) {
    const CryptoService crypto;
    std::vector<Result> results(end - begin);
    for (std::size_t index = begin; index < end; ++index) {
        Sealed& entry = sealed[index];
        Result& result = results[index - begin];
        const auto key = keys.groupKeys.find(entry.envelope.keyEpoch);
        if (key == keys.groupKeys.end()) {
            continue; // the caller hands over only envelopes with a key; unreadable otherwise
        }
        Json payload;
        try {
            payload = crypto.decrypt(entry.envelope, key->second.view(), entry.senderKey, keys.groupId);
        } catch (...) {
            continue;
        }
        try {
            OpenedPayload opened{std::move(entry.text), std::move(entry.senderKey), std::nullopt, {}};
            if (isPayloadType(payload, "reaction")) {
                opened.reaction = ReactionEvent::fromPayload(std::move(entry.envelope), payload);
            } else {
                ChatMessage& message = opened.message;
                if (isPayloadType(payload, "voice")) {
                    message.voice = VoiceAttachment::fromJson(payload.at("voice"));
                } else if (const std::string* text = textMember(payload, "text")) {
                    message.text = *text;
                }
                if (const std::string* name = textMember(payload, "senderName")) {
                    message.senderName = *name;
                }
                message.createdAt = lenientInteger(payload, "createdAt", 0);
                message.envelope = std::move(entry.envelope);
            }
            result.kind = Result::Kind::Opened;
            result.payload = std::move(opened);
        } catch (...) {
            result.kind = Result::Kind::Failed;
            result.failure = std::current_exception();
        }
    }
    return results;
}

} // namespace lumaret
