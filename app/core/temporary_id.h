#pragma once

#include "bytes.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lumaret {

// Source of random bytes; the default is the operating system's secure generator. Tests pass a
// scripted one.
using RandomSource = std::function<Bytes(std::size_t)>;

// The short random label every message carries instead of a chosen name: "临时·" and six
// characters of an alphabet without the look-alikes 0, 1, I and O.
class TemporaryId {
public:
    static constexpr std::string_view kPrefix = "临时·";
    static constexpr std::string_view kAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
    static constexpr std::size_t kLength = 6;

    // A fresh ID, drawn again while it equals `previous`.
    static std::string generate(const std::optional<std::string>& previous = std::nullopt,
                                const RandomSource& random = {});
    static bool isValid(std::string_view text);
    // Label of senders whose messages carry no temporary ID.
    static std::string legacy(const std::string& deviceId);
};

} // namespace lumaret
