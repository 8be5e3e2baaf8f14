#include "engine/opened_payload_cache.h"

#include <algorithm>

namespace lumaret {

namespace {

// A map node and its key beside the record itself.
constexpr std::size_t kEntryOverhead = 96;

std::size_t envelopeBytes(const Envelope& envelope) {
    return envelope.groupId.size() + envelope.messageId.size() + envelope.senderId.size() +
           envelope.nonce.size() + envelope.ciphertext.size() + envelope.signature.size();
}

} // namespace

std::size_t OpenedPayload::footprint() const {
    std::size_t bytes = sizeof(OpenedPayload) + kEntryOverhead + envelopeText.size() + senderKey.size();
    if (reaction) {
        bytes += envelopeBytes(reaction->envelope) + reaction->targetMessageId.size() +
                 (reaction->emoji ? reaction->emoji->size() : 0);
    } else {
        bytes += envelopeBytes(message.envelope) + message.text.size() +
                 (message.senderName ? message.senderName->size() : 0);
        if (message.voice) {
            bytes += sizeof(VoiceAttachment) + message.voice->mediaId.size() + message.voice->key.size() +
                     message.voice->nonce.size() + message.voice->sha256.size();
        }
    }
    return bytes;
}

void GroupPayloads::endPass() {
    for (auto entry = _payloads.begin(); entry != _payloads.end();) {
        if (entry->second.pass != _pass) {
            _bytes -= entry->second.bytes;
            entry = _payloads.erase(entry);
        } else {
            ++entry;
        }
    }
}

const OpenedPayload* GroupPayloads::reuse(const std::string& messageId, const std::string& envelopeText,
                                          const std::map<std::string, std::string>& senders) {
    const auto found = _payloads.find(messageId);
    if (found == _payloads.end() || found->second.payload.envelopeText != envelopeText) {
        return nullptr;
    }
    const OpenedPayload& payload = found->second.payload;
    const Envelope& envelope = payload.reaction ? payload.reaction->envelope : payload.message.envelope;
    const auto sender = senders.find(envelope.senderId);
    if (sender == senders.end() || sender->second != payload.senderKey) {
        return nullptr;
    }
    found->second.pass = _pass;
    return &payload;
}

const OpenedPayload* GroupPayloads::put(const std::string& messageId, OpenedPayload payload) {
    Entry& entry = _payloads[messageId];
    _bytes -= entry.bytes;
    entry.bytes = payload.footprint();
    entry.payload = std::move(payload);
    entry.pass = _pass;
    _bytes += entry.bytes;
    return &entry.payload;
}

bool GroupPayloads::erase(const std::string& messageId) {
    const auto found = _payloads.find(messageId);
    if (found == _payloads.end()) {
        return false;
    }
    _bytes -= found->second.bytes;
    _payloads.erase(found);
    return true;
}

std::shared_ptr<GroupPayloads> OpenedPayloadCache::open(const std::string& storageId, std::int64_t keyEpoch) {
    Held& held = _groups[storageId];
    if (!held.payloads || held.payloads->keyEpoch() != keyEpoch) {
        held.payloads = std::make_shared<GroupPayloads>(keyEpoch);
    }
    held.lastOpened = ++_opens;
    std::shared_ptr<GroupPayloads> payloads = held.payloads;
    trim();
    return payloads;
}

void OpenedPayloadCache::trim() {
    while (_groups.size() > 1 && bytes() > _budgetBytes) {
        const auto oldest =
            std::min_element(_groups.begin(), _groups.end(), [](const auto& a, const auto& b) {
                return a.second.lastOpened < b.second.lastOpened;
            });
        _groups.erase(oldest);
    }
}

std::shared_ptr<GroupPayloads> OpenedPayloadCache::find(const std::string& storageId) const {
    const auto found = _groups.find(storageId);
    return found != _groups.end() ? found->second.payloads : nullptr;
}

std::size_t OpenedPayloadCache::bytes() const {
    std::size_t total = 0;
    for (const auto& [storageId, held] : _groups) {
        total += held.payloads->bytes();
    }
    return total;
}

} // namespace lumaret
