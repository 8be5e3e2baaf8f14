#include "engine/chat_controller.h"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

// What `notice` shows for a failure: the part of the project's own text written for the user,
// never a decoder's or the service's internal English.
TEST(Friendly, InternalTextNeverReachesTheNotice) {
    const char* const unavailable = "网络或本机存储暂时不可用，请稍后重试";
    const struct {
        const char* name;
        std::exception_ptr failure;
        std::string text;
    } rows[] = {
        {"format error in English",
         std::make_exception_ptr(FormatError("Invalid UTF-8 byte sequence in the reply body")), unavailable},
        {"decoder detail", std::make_exception_ptr(FormatError("JSON 格式无效: parse error at line 1")),
         "JSON 格式无效"},
        {"service text in English",
         std::make_exception_ptr(ApiException("wrap recipient is not a member", "bad", 400)), unavailable},
        {"service text",
         std::make_exception_ptr(ApiException("群密钥封装格式无效", "invalid_wrapped_key", 400)),
         "群密钥封装格式无效"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ChatController::friendly(row.failure), row.text);
    }
}

} // namespace
} // namespace lumaret
