/*
 * Keeps opened message payloads per group so a repeated listing can reuse them. A listing is a
 * pass: beginPass, then reuse or put for each row, then endPass. endPass drops every payload the
 * pass did not meet and records the met order, so the next pass can predict rows.
 * OpenedPayloadCache holds one GroupPayloads per storage id, swaps it on a new key epoch and
 * evicts least recently opened groups over budget.
 */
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

// An estimate: fixed sizes plus string lengths, counting the reaction envelope or the message
// envelope, whichever the payload carries.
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

void GroupPayloads::beginPass() {
    ++_pass;
    _touched.clear();
    _expected = 0;
}

void GroupPayloads::endPass() {
    // Every payload was met in this pass: nothing to drop.
    if (_touched.size() != _payloads.size()) {
        for (auto entry = _payloads.begin(); entry != _payloads.end();) {
            if (entry->second.pass != _pass) {
                _bytes -= entry->second.bytes;
                entry = _payloads.erase(entry);
            } else {
                ++entry;
            }
        }
    }
    // The met order becomes the next pass's prediction list, and each node's order is its index
    // there.
    _previous.swap(_touched);
    _touched.clear();
    for (std::size_t at = 0; at < _previous.size(); ++at) {
        _previous[at]->second.order = at;
    }
    _expected = 0;
}

GroupPayloads::Node* GroupPayloads::_find(std::string_view messageId) {
    // Lists change little between passes: the row after the one met last is most often the next.
    if (_expected < _previous.size()) {
        Node* expected = _previous[_expected];
        if (expected != nullptr && expected->first == messageId) {
            ++_expected;
            return expected;
        }
    }
    const auto found = _payloads.find(messageId);
    if (found == _payloads.end()) {
        return nullptr;
    }
    Node& node = *found;
    // Met in the previous pass: the rows after it are expected next.
    if (node.second.order < _previous.size() && _previous[node.second.order] == &node) {
        _expected = node.second.order + 1;
    }
    return &node;
}

void GroupPayloads::_touch(Node& node) {
    if (node.second.pass != _pass) {
        node.second.pass = _pass;
        _touched.push_back(&node);
    }
}

const OpenedPayload* GroupPayloads::reuse(std::string_view messageId, std::string_view envelopeText,
                                          const std::map<std::string, std::string>& senders) {
    Node* node = _find(messageId);
    // A changed envelope text or a changed sender key both answer nullptr. Only a hit marks the
    // node as met in this pass.
    if (node == nullptr || node->second.payload.envelopeText != envelopeText) {
        return nullptr;
    }
    const OpenedPayload& payload = node->second.payload;
    const Envelope& envelope = payload.reaction ? payload.reaction->envelope : payload.message.envelope;
    const auto sender = senders.find(envelope.senderId);
    if (sender == senders.end() || sender->second != payload.senderKey) {
        return nullptr;
    }
    _touch(*node);
    return &payload;
}

const OpenedPayload* GroupPayloads::put(const std::string& messageId, OpenedPayload payload) {
    Node& node = *_payloads.try_emplace(messageId).first;
    Entry& entry = node.second;
    // An id already held is replaced in place, its old bytes leaving the total before the new ones
    // are added.
    _bytes -= entry.bytes;
    entry.bytes = payload.footprint();
    entry.payload = std::move(payload);
    _bytes += entry.bytes;
    _touch(node);
    return &entry.payload;
}

bool GroupPayloads::erase(const std::string& messageId) {
    const auto found = _payloads.find(messageId);
    if (found == _payloads.end()) {
        return false;
    }
    Node* node = &*found;
    // The orders keep their places, with a gap where it was.
    std::replace(_previous.begin(), _previous.end(), node, static_cast<Node*>(nullptr));
    std::erase(_touched, node);
    _bytes -= found->second.bytes;
    _payloads.erase(found);
    return true;
}

std::shared_ptr<GroupPayloads> OpenedPayloadCache::open(const std::string& storageId, std::int64_t keyEpoch) {
    Held& held = _groups[storageId];
    // A new key epoch starts a fresh empty set. A caller still holding the old pointer keeps the
    // old set alive.
    if (!held.payloads || held.payloads->keyEpoch() != keyEpoch) {
        held.payloads = std::make_shared<GroupPayloads>(keyEpoch);
    }
    held.lastOpened = ++_opens;
    std::shared_ptr<GroupPayloads> payloads = held.payloads;
    trim();
    return payloads;
}

void OpenedPayloadCache::trim() {
    // One group always stays, even over budget, and the group just opened is newest, so it is not
    // evicted. Example: budget 10 MB, A 6 MB opened first, B 7 MB opened second. A is erased and 7
    // MB remains.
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
    // Null for an id never opened or since evicted.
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
