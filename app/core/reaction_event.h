#pragma once

#include "json.h"
#include "reaction_summary.h"
#include "records.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumaret {

// One member's decrypted reaction to one message.
struct ReactionEvent {
    Envelope envelope; // its senderId, messageId and signature decide between events
    std::string targetMessageId;
    std::int64_t counter = 0;
    std::optional<std::string> emoji; // none: the reaction was withdrawn

    // The event of a decrypted reaction payload (already checked by CryptoService::decrypt), with
    // the emoji it shows (ReactionEmoji::displayEmoji).
    static ReactionEvent fromPayload(Envelope envelope, const Json& payload);

    // True when this event replaces `other` as its sender's current reaction: a greater counter,
    // then a greater message ID, then a greater signature.
    bool supersedes(const ReactionEvent& other) const;

    bool operator==(const ReactionEvent&) const = default;
};

// The winning event of each sender, by sender device ID.
using ReactionSenders = std::map<std::string, ReactionEvent>;

// Target message ID -> sender -> that sender's winning event (withdrawals included). The result
// does not depend on the order of `events`.
std::map<std::string, ReactionSenders> foldReactions(const std::vector<ReactionEvent>& events);

// The same fold over events the caller holds, unchanged, for as long as it uses the result:
// nothing is copied, the keys and values point into `events`. For the reactions of a long list.
using ReactionWinners = std::map<std::string_view, const ReactionEvent*>; // by sender device ID
std::unordered_map<std::string_view, ReactionWinners>
foldReactionViews(const std::vector<const ReactionEvent*>& events);
// One event folded into such a result, for a caller that folds a long list in parts.
void foldReactionView(std::unordered_map<std::string_view, ReactionWinners>& folded,
                      const ReactionEvent& event);

// The chips under one message: one per emoji that a winning event names and the catalogue knows,
// the quick six first in their fixed order, then catalogue order. `senders` may be null.
std::vector<ReactionSummary> summarizeReactions(const ReactionSenders* senders, std::string_view ownDeviceId);
std::vector<ReactionSummary> summarizeReactionViews(const ReactionWinners* senders,
                                                    std::string_view ownDeviceId);

} // namespace lumaret
