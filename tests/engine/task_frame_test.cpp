#include "engine/task_frame.h"

#include "services/api_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace lumaret {
namespace {

// The owner's state a frame watches, as the controller keeps it.
struct Owner {
    LifeToken life;
    bool disposed = false;
    std::int64_t connectionGeneration = 4;
    std::int64_t groupGeneration = 9;
    std::shared_ptr<ApiClient> api;
    std::int64_t peerSessionGeneration = 2;
    TaskFrameState state{std::make_shared<std::int64_t>(0),
                         &disposed,
                         &connectionGeneration,
                         &groupGeneration,
                         &api,
                         &peerSessionGeneration};

    TaskFrame frame() { return TaskFrame(state, life.guard(), "Controller closed"); }
};

std::shared_ptr<ApiClient> newClient() {
    const CryptoService crypto;
    return std::make_shared<ApiClient>("http://127.0.0.1:9",
                                       std::make_shared<const Identity>(crypto.identity()), crypto);
}

enum class Thrown { Nothing, Closed, Changed };

Thrown thrownBy(const std::function<void()>& check) {
    try {
        check();
    } catch (const StateError& error) {
        EXPECT_EQ(error.message(), "Controller closed");
        return Thrown::Closed;
    } catch (const ConnectionChanged&) {
        return Thrown::Changed;
    }
    return Thrown::Nothing;
}

TEST(TaskFrameTest, ReportsWhatMovedOnWithTheFailureTheCoroutineAskedFor) {
    struct Case {
        std::string name;
        std::function<void(Owner&)> event;
        Thrown plain;   // frame with every dependency, closed reported as StateError
        Thrown owner;   // the same frame's owner-only check (a disposed owner still exists)
        Thrown unbound; // frame that depends on nothing but the owner's life
    };
    const std::vector<Case> cases = {
        {"nothing happened", [](Owner&) {}, Thrown::Nothing, Thrown::Nothing, Thrown::Nothing},
        {"disposed", [](Owner& o) { o.disposed = true; }, Thrown::Closed, Thrown::Nothing, Thrown::Closed},
        {"life ended", [](Owner& o) { o.life.invalidate(); }, Thrown::Closed, Thrown::Changed,
         Thrown::Closed},
        {"connection generation moved", [](Owner& o) { ++o.connectionGeneration; }, Thrown::Changed,
         Thrown::Nothing, Thrown::Nothing},
        {"group generation moved", [](Owner& o) { ++o.groupGeneration; }, Thrown::Changed, Thrown::Nothing,
         Thrown::Nothing},
        {"peer session generation moved", [](Owner& o) { ++o.peerSessionGeneration; }, Thrown::Changed,
         Thrown::Nothing, Thrown::Nothing},
        {"client replaced", [](Owner& o) { o.api = newClient(); }, Thrown::Changed, Thrown::Nothing,
         Thrown::Nothing},
        {"client dropped", [](Owner& o) { o.api.reset(); }, Thrown::Changed, Thrown::Nothing,
         Thrown::Nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Owner owner;
        owner.api = newClient();
        {
            const TaskFrame plain = owner.frame().connection().group().peerSession().client();
            const TaskFrame unbound = owner.frame();
            EXPECT_EQ(*owner.state.taskCount, 2);
            c.event(owner);
            EXPECT_EQ(thrownBy([&] { plain.check(); }), c.plain);
            EXPECT_EQ(thrownBy([&] { plain.checkOwner(); }), c.owner);
            EXPECT_EQ(thrownBy([&] { unbound.check(); }), c.unbound);
            EXPECT_EQ(plain.live(), c.plain == Thrown::Nothing);
        }
        EXPECT_EQ(*owner.state.taskCount, 0);
    }
}

// A source with its comments and its string and character literals blanked (line breaks kept):
// a frame named in a comment is no frame, and a brace in a text ends no body.
std::string codeOnly(const std::string& source) {
    std::string code = source;
    const std::size_t n = source.size();
    const auto blank = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < std::min(to, n); ++k) {
            if (code[k] != '\n') {
                code[k] = ' ';
            }
        }
    };
    const auto identifier = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    std::size_t i = 0;
    while (i < n) {
        const char c = source[i];
        const char next = i + 1 < n ? source[i + 1] : '\0';
        std::size_t end = i + 1;
        if (c == '/' && next == '/') {
            end = std::min(source.find('\n', i), n);
        } else if (c == '/' && next == '*') {
            const std::size_t close = source.find("*/", i + 2);
            end = close == std::string::npos ? n : close + 2;
        } else if (c == 'R' && next == '"' && (i == 0 || !identifier(source[i - 1]))) {
            const std::size_t open = source.find('(', i + 2);
            const std::string closing = ")" + source.substr(i + 2, open - i - 2) + "\"";
            const std::size_t close = source.find(closing, open);
            end = close == std::string::npos ? n : close + closing.size();
        } else if (c == '"' || (c == '\'' && (i == 0 || !identifier(source[i - 1])))) {
            // A quote after a digit is a digit separator, not a character literal.
            std::size_t k = i + 1;
            while (k < n && source[k] != c && source[k] != '\n') {
                k += source[k] == '\\' ? 2 : 1;
            }
            end = k + 1;
        } else {
            ++i;
            continue;
        }
        blank(i, end);
        i = end;
    }
    return code;
}

// What the frame scan found in one source.
struct FrameScan {
    std::vector<std::string> missing; // "file:line name" of each waiting coroutine without a frame
    std::set<std::string> framed;     // controller members seen opening their frame
};

// Finds the controller's coroutines in `source` that wait without opening a task frame first:
// members of ChatController and lambdas, each read without the bodies of the lambdas inside it
// (a lambda is a coroutine of its own; its caller's frame does not watch it). A lambda that
// captures nothing of the controller (no `this`, no default capture) touches no controller
// state. Members in `forwarding` are exempt.
FrameScan scanFrames(const std::string& file, const std::string& source,
                     const std::set<std::string>& forwarding) {
    struct Block {
        std::size_t open = 0;
        std::size_t close = 0;
        int parent = -1;
        bool space = false; // a namespace: what is directly inside is a definition
        bool lambda = false;
        std::string name;     // the member a definition defines
        std::string captures; // a lambda's capture list
    };
    const std::string code = codeOnly(source);
    static const std::regex lambdaTail(
        R"(\[([^\[\]]*)\]\s*(\((?:[^()]|\([^()]*\))*\))?\s*(?:(?:mutable|constexpr|noexcept)\s*)*(?:->\s*[^;{}]+?)?\s*$)");
    static const std::regex memberName(R"(ChatController::(\w+)\s*\()");
    static const std::regex frameOpened(R"(\bTaskFrame\s+\w+\s*=\s*(?:this->)?_frame\(\))");
    static const std::regex wait(R"(\bco_await\b)");
    static const std::regex spaceTail(R"(\bnamespace(\s+[\w:]+)?\s*$)");
    static const std::regex controllerCapture(R"(\bthis\b|^\s*[&=])");

    std::vector<Block> blocks;
    std::vector<int> open;
    std::size_t headerStart = 0;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (c == ';') {
            headerStart = i + 1;
        } else if (c == '{') {
            Block block;
            block.open = i;
            block.parent = open.empty() ? -1 : open.back();
            const std::string header = code.substr(headerStart, i - headerStart);
            std::smatch match;
            const bool definitionLevel = block.parent < 0 || blocks[block.parent].space;
            if (std::regex_search(header, spaceTail)) {
                block.space = true;
            } else if (std::regex_search(header, match, lambdaTail)) {
                block.lambda = true;
                block.captures = match[1];
            } else if (definitionLevel && std::regex_search(header, match, memberName)) {
                block.name = match[1];
            }
            open.push_back(static_cast<int>(blocks.size()));
            blocks.push_back(block);
            headerStart = i + 1;
        } else if (c == '}') {
            if (!open.empty()) {
                blocks[open.back()].close = i;
                open.pop_back();
            }
            headerStart = i + 1;
        }
    }

    FrameScan scan;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const Block& block = blocks[b];
        if (!block.lambda && block.name.empty()) {
            continue;
        }
        // The block's own text: nested lambdas' bodies left out.
        std::string own;
        std::size_t at = block.open + 1;
        for (std::size_t inner = b + 1; inner < blocks.size() && blocks[inner].open < block.close; ++inner) {
            if (blocks[inner].lambda && blocks[inner].open >= at) {
                own += code.substr(at, blocks[inner].open - at);
                at = blocks[inner].close + 1;
            }
        }
        own += code.substr(at, block.close - at);

        std::smatch firstWait;
        if (!std::regex_search(own, firstWait, wait)) {
            continue; // not a coroutine that waits
        }
        std::smatch frame;
        const bool framed =
            std::regex_search(own, frame, frameOpened) && frame.position(0) < firstWait.position(0);
        if (framed && !block.name.empty()) {
            scan.framed.insert(block.name);
        }
        const bool exempt = block.lambda ? !std::regex_search(block.captures, controllerCapture)
                                         : forwarding.contains(block.name);
        if (!framed && !exempt) {
            const auto line =
                std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(block.open), '\n') + 1;
            scan.missing.push_back(file + ":" + std::to_string(line) + " " +
                                   (block.lambda ? std::string("lambda") : block.name));
        }
    }
    return scan;
}

// Every coroutine of the controller that waits opens a task frame, so that it is counted and has
// one place to ask whether it is still wanted. The few listed here only forward to one framed
// step or stop before their first wait when the controller is gone, and touch nothing after it.
const std::set<std::string> kForwarding = {
    "_refreshMembers", "_syncGroupKey",   "rekeyActiveGroup",         "refreshPolicy",
    "reconnect",       "retryConnection", "_writeConnectionSettings",
};

// The scan itself, on small sources: each fault it must see, and what it must let pass.
TEST(TaskFrameTest, TheFrameScanSeesEveryWaitWithoutAFrame) {
    struct Case {
        const char* name;
        std::string source;
        std::vector<std::string> missing;
    };
    const std::string framed = "QCoro::Task<> ChatController::_runLoad(Group group) {\n"
                               "    TaskFrame frame = _frame().group();\n"
                               "    co_await step();\n"
                               "    frame.check();\n"
                               "}\n";
    const std::vector<Case> cases = {
        {"a member that opens its frame first", framed, {}},
        {"a member that waits without a frame",
         "QCoro::Task<> ChatController::_flush(Group group) {\n    co_await step();\n    online = true;\n}\n",
         {"f.cpp:1 _flush"}},
        {"the frame only named in a line comment",
         "QCoro::Task<> ChatController::_flush(Group group) {\n"
         "    // TaskFrame frame = _frame();\n    co_await step();\n}\n",
         {"f.cpp:1 _flush"}},
        {"the frame only named in a block comment and a text",
         "QCoro::Task<> ChatController::_flush(Group group) {\n"
         "    /* TaskFrame frame = _frame(); */ log(\"TaskFrame frame = _frame()\");\n"
         "    co_await step();\n}\n",
         {"f.cpp:1 _flush"}},
        {"a frame opened after the first wait",
         "QCoro::Task<> ChatController::_flush(Group group) {\n"
         "    co_await step();\n    TaskFrame frame = _frame();\n}\n",
         {"f.cpp:1 _flush"}},
        {"a brace in a text ends no body",
         "QCoro::Task<> ChatController::_flush(Group group) {\n"
         "    const char* close = \"}\";\n    const char brace = '}';\n    co_await step();\n}\n",
         {"f.cpp:1 _flush"}},
        {"a frameless coroutine lambda in a framed member",
         "QCoro::Task<> ChatController::_runLoad(Group group) {\n"
         "    TaskFrame frame = _frame();\n"
         "    auto later = [this]() -> QCoro::Task<> {\n"
         "        co_await step();\n"
         "        online = true;\n"
         "    };\n"
         "    co_await later();\n}\n",
         {"f.cpp:3 lambda"}},
        {"a frameless coroutine lambda in a plain member",
         "void ChatController::start() {\n"
         "    spawn([this, group = *activeGroup](int n) mutable -> QCoro::Task<> {\n"
         "        co_await step();\n"
         "        messages.clear();\n"
         "    }(1));\n}\n",
         {"f.cpp:2 lambda"}},
        {"a lambda with a default capture",
         "void ChatController::start() {\n    spawn([&]() -> QCoro::Task<> { co_await step(); }());\n}\n",
         {"f.cpp:2 lambda"}},
        {"a coroutine lambda that opens its own frame",
         "void ChatController::start() {\n"
         "    spawn([this]() -> QCoro::Task<> {\n"
         "        const TaskFrame frame = _frame().connection();\n"
         "        co_await step();\n"
         "    }());\n}\n",
         {}},
        {"a coroutine lambda that holds nothing of the controller",
         "void ChatController::start() {\n"
         "    spawn([client]() -> QCoro::Task<> { co_await client->ping(); }());\n}\n",
         {}},
        {"a lambda that only hands on a task",
         "QCoro::Task<> ChatController::send(std::string text) {\n"
         "    return _serializeSend<void>([this, text]() { return _send(*activeGroup, text); });\n}\n",
         {}},
        {"a forwarding member",
         "QCoro::Task<> ChatController::reconnect() {\n    co_await retryConnection();\n}\n",
         {}},
        {"a free helper",
         "namespace {\ntemplate <class Done> QCoro::Task<> endingWith(QCoro::Task<> task, Done done) {\n"
         "    co_await task;\n    done();\n}\n}\n",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scanFrames("f.cpp", c.source, kForwarding).missing, c.missing);
    }
}

TEST(TaskFrameTest, EveryWaitingControllerCoroutineOpensAFrame) {
    std::vector<std::string> missing;
    std::set<std::string> framed;
    for (const auto& entry : std::filesystem::directory_iterator(LUMARET_ENGINE_SOURCE_DIR)) {
        const std::string file = entry.path().filename().string();
        if (!file.starts_with("chat_controller") || entry.path().extension() != ".cpp") {
            continue;
        }
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const FrameScan scan = scanFrames(file, text.str(), kForwarding);
        missing.insert(missing.end(), scan.missing.begin(), scan.missing.end());
        framed.insert(scan.framed.begin(), scan.framed.end());
    }
    // Coroutines known to open a frame: the scan read the sources and recognised their frames.
    for (const char* known : {"_runLoad", "_flush", "_syncGroup", "openGroup", "configure"}) {
        EXPECT_TRUE(framed.contains(known)) << known << " was not found with its frame";
    }
    std::ostringstream list;
    for (const std::string& entry : missing) {
        list << entry << "\n";
    }
    EXPECT_TRUE(missing.empty()) << "coroutines without a task frame:\n" << list.str();
}

} // namespace
} // namespace lumaret
