/*
 * Turns decrypted reaction payloads into events, keeps each sender's latest event per message, and
 * builds display chips from those winners. fromPayload checks the target and counter. supersedes
 * gives the order that picks a winner, and foldReactionView keeps one winner per target and sender
 * using pointers into the events. foldReactions copies that borrowed fold into owning maps.
 * summarize groups the winners into counted chips, quick six first, then by catalogue index.
 */
#include "reaction_event.h"

#include "emoji_catalog.h"
#include "errors.h"
#include "quick_reactions.h"
#include "reaction_emoji.h"

#include <algorithm>

namespace lumaret {

ReactionEvent ReactionEvent::fromPayload(Envelope envelope, const Json& payload) {
    const std::string* target = payload.is_object() ? textMember(payload, "targetMessageId") : nullptr;
    // A missing counter reads as null and fails, as does one outside [1, 2^53 - 1] or one written
    // with a fraction. A withdrawal still becomes an event, with no emoji.
    const auto counter = payload.is_object()
                             ? jsonInteger(payload.value("counter", Json()), 1, kMaxSafeInteger)
                             : std::nullopt;
    if (target == nullptr || !counter)
        throw FormatError("表情事件无效");
    return ReactionEvent{std::move(envelope), *target, *counter, ReactionEmoji::displayEmoji(payload)};
}

// Orders events by higher counter, then larger message ID, then larger signature, so every device
// picks the same winner whatever the arrival order. For example, counters 4 and 4 with IDs "b" and
// "a" keep "b".
bool ReactionEvent::supersedes(const ReactionEvent& other) const {
    if (counter != other.counter)
        return counter > other.counter;
    // IDs and signatures are ASCII, so byte order is code-unit order.
    if (envelope.messageId != other.envelope.messageId)
        return envelope.messageId > other.envelope.messageId;
    return envelope.signature > other.envelope.signature;
}

std::unordered_map<std::string_view, ReactionWinners>
foldReactionViews(const std::vector<const ReactionEvent*>& events) {
    std::unordered_map<std::string_view, ReactionWinners> folded;
    for (const ReactionEvent* event : events)
        foldReactionView(folded, *event);
    return folded;
}

void foldReactionView(std::unordered_map<std::string_view, ReactionWinners>& folded,
                      const ReactionEvent& event) {
    // The outer key views the event's own targetMessageId and the stored value points at the
    // event, so the events must stay alive and unmoved while the map is used. A sender's first
    // event stays until one that supersedes it arrives.
    ReactionWinners& senders = folded[event.targetMessageId];
    const auto [it, inserted] = senders.try_emplace(event.envelope.senderId, &event);
    if (!inserted && event.supersedes(*it->second))
        it->second = &event;
}

std::map<std::string, ReactionSenders> foldReactions(const std::vector<ReactionEvent>& events) {
    std::vector<const ReactionEvent*> views;
    views.reserve(events.size());
    for (const ReactionEvent& event : events)
        views.push_back(&event);
    std::map<std::string, ReactionSenders> folded;
    // Copies each winner out of the borrowed fold into string keys and event copies, so the result
    // does not depend on the temporary views.
    for (const auto& [target, winners] : foldReactionViews(views)) {
        ReactionSenders& senders = folded[std::string(target)];
        for (const auto& [senderId, event] : winners)
            senders.emplace(senderId, *event);
    }
    return folded;
}

namespace {

// The chips of one message's winning events, `eventOf` giving the event of a map entry's value.
template <class Senders, class EventOf>
std::vector<ReactionSummary> summarize(const Senders* senders, std::string_view ownDeviceId,
                                       EventOf eventOf) {
    std::vector<ReactionSummary> summaries;
    if (senders == nullptr)
        return summaries;

    // Quick reactions take positions 0 to 5 and other emojis take 6 plus their catalogue index, so
    // the map below puts the quick six first.
    const auto position = [](std::string_view emoji) {
        const auto quick = std::ranges::find(kQuickReactions, emoji);
        if (quick != kQuickReactions.end())
            return static_cast<int>(quick - kQuickReactions.begin());
        return static_cast<int>(kQuickReactions.size()) + EmojiCatalog::indexOf(emoji);
    };

    std::map<int, ReactionSummary> byPosition;
    for (const auto& [senderId, value] : *senders) {
        const ReactionEvent& event = eventOf(value);
        // Withdrawals and emojis outside the catalogue give no chip. For example, two senders on 👍
        // and the own device on ❤️ give 👍 with count 2, then ❤️ with count 1 and mine set.
        if (!event.emoji || !EmojiCatalog::contains(*event.emoji))
            continue;
        ReactionSummary& summary = byPosition[position(*event.emoji)];
        summary.emoji = *event.emoji;
        ++summary.count;
        if (senderId == ownDeviceId)
            summary.mine = true;
    }
    summaries.reserve(byPosition.size());
    for (auto& [_, summary] : byPosition)
        summaries.push_back(std::move(summary));
    return summaries;
}

} // namespace

std::vector<ReactionSummary> summarizeReactions(const ReactionSenders* senders,
                                                std::string_view ownDeviceId) {
    return summarize(senders, ownDeviceId,
                     [](const ReactionEvent& event) -> const ReactionEvent& { return event; });
}

std::vector<ReactionSummary> summarizeReactionViews(const ReactionWinners* senders,
                                                    std::string_view ownDeviceId) {
    return summarize(senders, ownDeviceId,
                     [](const ReactionEvent* event) -> const ReactionEvent& { return *event; });
}

} // namespace lumaret
