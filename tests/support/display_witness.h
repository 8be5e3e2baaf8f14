#pragma once

#include "engine/chat_controller.h"
#include "engine/payload_opener.h"

#include "core/base64.h"
#include "core/reaction_event.h"
#include "services/local_store.h"

#include <QObject>
#include <QPointer>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumaret::test {

// Watches a controller's notifications: whenever one names Messages, the list the controller
// shows must be the list a full reload of its store gives at that moment, however the list got
// there (a load, a peer's text added to its end). The reload here is built afresh from every
// stored row, without the controller's kept payloads or its record of what the list was built
// from, so a shortcut that missed a write to the rows shows as a difference. Only a list the
// controller holds out as built from the store is compared (`listBuilt`): while a load is still
// reading, or after one that could not read the rows, the list is known to be on its way.
class DisplayWitness {
public:
    using Changes = ChatController::Changes;
    // The secure store's entry of that name (a group key as the store writes it), none when absent.
    using SecretReader = std::function<std::optional<std::string>(const std::string& name)>;

    DisplayWitness(const ChatController& controller, SecretReader secrets, std::function<bool()> listBuilt)
        : _controller(&controller), _secrets(std::move(secrets)), _listBuilt(std::move(listBuilt)) {
        QObject::connect(&controller, &ChatController::changed, &_context, [this](Changes kinds) {
            if (!kinds.testFlag(ChatController::Change::Messages) || !_controller ||
                (_controller->activeGroup && !_listBuilt())) {
                return;
            }
            const std::vector<std::string> reloaded = _reload();
            const std::vector<std::string> shown = lines(_controller->messages);
            if (shown != reloaded) {
                ADD_FAILURE() << "a notification of kinds 0x" << std::hex << kinds.toInt() << std::dec
                              << " shows a list that a reload of the store would not give:\n  shown    "
                              << joined(shown) << "\n  reloaded " << joined(reloaded);
            }
        });
    }
    DisplayWitness(const DisplayWitness&) = delete;
    DisplayWitness& operator=(const DisplayWitness&) = delete;

    // What the list shows of each message, one line each.
    static std::vector<std::string> lines(const std::vector<ChatMessage>& list) {
        std::vector<std::string> result;
        for (const ChatMessage& m : list) {
            std::string line = m.envelope.messageId + "|" + m.text + "|" + m.senderName.value_or("-") + "|" +
                               m.state + "|" + std::to_string(m.createdAt) + "|" +
                               (m.expiredAlias ? "E" : "-") + "|" +
                               (m.voice ? m.voice->mediaId : std::string("-"));
            for (const ReactionSummary& r : m.reactions) {
                line += "|" + r.emoji + ":" + std::to_string(r.count) + (r.mine ? "*" : "");
            }
            result.push_back(std::move(line));
        }
        return result;
    }

private:
    static std::string joined(const std::vector<std::string>& list) {
        std::string text = "[";
        for (const std::string& line : list) {
            text += (text.size() > 1 ? ", " : "") + line;
        }
        return text + "]";
    }

    // Every row of the open group opened again: rows that do not parse, whose sender is not a
    // stored member, whose key this device lacks or that do not open are not shown; reactions of
    // rows that never went out count for nobody.
    std::vector<std::string> _reload() const {
        const ChatController& c = *_controller;
        if (!c.activeGroup) {
            return {};
        }
        const Group& group = *c.activeGroup;
        std::map<std::string, std::string> senders;
        for (const Member& member : c.store->members(group)) {
            senders[member.deviceId] = member.publicKey;
        }
        if (c.identity) {
            senders[c.identity->deviceId] = c.identity->publicKey;
        }
        const std::vector<MessageRow> rows = c.store->messages(group);
        std::vector<std::string> texts;
        for (const MessageRow& row : rows) {
            texts.push_back(row.envelope);
        }
        std::vector<std::optional<Envelope>> envelopes = PayloadOpener::parseRange(texts, 0, texts.size());

        PayloadOpener::Keys keys;
        keys.groupId = group.groupId;
        std::vector<PayloadOpener::Sealed> sealed;
        std::vector<std::string> states; // of each sealed row
        for (std::size_t at = 0; at < rows.size(); ++at) {
            std::optional<Envelope>& envelope = envelopes[at];
            const auto sender = envelope ? senders.find(envelope->senderId) : senders.end();
            if (sender == senders.end()) {
                continue;
            }
            if (!keys.groupKeys.contains(envelope->keyEpoch)) {
                const std::optional<std::string> stored =
                    _secrets(groupKeyName(group.storageId(), envelope->keyEpoch));
                if (!stored) {
                    continue;
                }
                keys.groupKeys.emplace(envelope->keyEpoch, SecretBytes(unb64(*stored)));
            }
            sealed.push_back(PayloadOpener::Sealed{std::move(*envelope), texts[at], sender->second});
            states.push_back(rows[at].state);
        }
        std::vector<PayloadOpener::Result> opened = PayloadOpener::openRange(sealed, keys, 0, sealed.size());

        std::vector<ReactionEvent> reactions;
        std::vector<ChatMessage> list;
        for (std::size_t at = 0; at < opened.size(); ++at) {
            if (opened[at].kind != PayloadOpener::Result::Kind::Opened) {
                continue;
            }
            OpenedPayload& payload = *opened[at].payload;
            if (payload.reaction) {
                if (!message_state::neverDelivered(states[at])) {
                    reactions.push_back(*payload.reaction);
                }
                continue;
            }
            ChatMessage& message = list.emplace_back(std::move(payload.message));
            message.state = states[at] == message_state::kLocked ? message_state::kStored : states[at];
        }
        const std::string ownId = c.identity ? c.identity->deviceId : std::string();
        const std::map<std::string, ReactionSenders> folded = foldReactions(reactions);
        for (ChatMessage& message : list) {
            message.expiredAlias = message.envelope.senderId == ownId && message.senderName != c.displayName;
            const auto target = folded.find(message.envelope.messageId);
            message.reactions = summarizeReactions(target != folded.end() ? &target->second : nullptr, ownId);
        }
        return lines(list);
    }

    QPointer<const ChatController> _controller;
    SecretReader _secrets;
    std::function<bool()> _listBuilt;
    QObject _context;
};

} // namespace lumaret::test
