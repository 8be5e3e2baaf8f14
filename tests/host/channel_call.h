#pragma once

#include "services/messenger.h"

#include "support/run_task.h"

#include <string>

namespace lumaret::test {

// How the host answered one method call, in one comparable text: "ok:" and the text reply (or
// "ok:null"), "error:" code "|" message, or "not-implemented".
inline std::string channelAnswer(Messenger& messenger, const std::string& channel, const std::string& method,
                                 ChannelValue arguments = {}) {
    try {
        const ChannelValue reply = runTask(messenger.invokeMethod(channel, method, std::move(arguments)));
        if (const auto* text = std::get_if<std::string>(&reply)) {
            return "ok:" + *text;
        }
        return std::holds_alternative<std::monostate>(reply) ? "ok:null" : "ok:(other)";
    } catch (const ChannelError& error) {
        return "error:" + error.code() + "|" + error.text() +
               (std::holds_alternative<std::monostate>(error.details()) ? "" : "|details");
    } catch (const MissingPluginError&) {
        return "not-implemented";
    }
}

} // namespace lumaret::test
