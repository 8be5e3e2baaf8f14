/*
 * Writes and reads the emoji of a reaction payload so that clients knowing only the quick six stay
 * consistent. payloadFields sends a quick emoji as a plain "set", and any other catalogue emoji as
 * "remove" with a "reactionV2" extension. displayEmoji reverses this and lets the extension decide
 * whenever it is present.
 */
#include "reaction_emoji.h"

#include "emoji_catalog.h"
#include "errors.h"
#include "quick_reactions.h"

namespace lumaret {

Json ReactionEmoji::payloadFields(std::optional<std::string_view> emoji) {
    Json fields = Json::object();
    if (!emoji) {
        fields["action"] = "remove";
        return fields;
    }
    if (!EmojiCatalog::contains(*emoji))
        throw FormatError("不支持这个表情");
    if (isQuickReaction(*emoji)) {
        fields["action"] = "set";
        fields["emoji"] = std::string(*emoji);
        return fields;
    }
    Json extension = Json::object();
    extension["v"] = 1;
    extension["emoji"] = std::string(*emoji);
    // For example, a catalogue emoji outside the quick six yields
    // {"action":"remove","reactionV2":{"v":1,"emoji":…}}, which older readers take as a
    // withdrawal.
    fields["action"] = "remove";
    fields["reactionV2"] = std::move(extension);
    return fields;
}

std::optional<std::string> ReactionEmoji::displayEmoji(const Json& payload) {
    if (!payload.is_object())
        return std::nullopt;
    if (const auto extension = payload.find("reactionV2"); extension != payload.end()) {
        // The extension alone decides; its action is always "remove" for older readers. Its "v"
        // is compared by value, so 1.0 is the form 1 too.
        if (!extension->is_object())
            return std::nullopt;
        const auto version = extension->find("v");
        if (version == extension->end() || !version->is_number() || version->get<double>() != 1)
            return std::nullopt;
        const std::string* emoji = textMember(*extension, "emoji");
        if (emoji == nullptr || !EmojiCatalog::contains(*emoji))
            return std::nullopt;
        return *emoji;
    }
    // Without an extension, only action "set" with a text emoji shows. The catalogue is not
    // consulted on this path; summarize skips emojis outside it.
    const std::string* action = textMember(payload, "action");
    const std::string* emoji = textMember(payload, "emoji");
    if (action == nullptr || *action != "set" || emoji == nullptr)
        return std::nullopt;
    return *emoji;
}

} // namespace lumaret
