#include "engine/task_frame.h"

#include "services/api_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>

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

// Every coroutine of the controller that waits opens a task frame, so that it is counted and has
// one place to ask whether it is still wanted. The few listed here only forward to one framed
// step or stop before their first wait when the controller is gone, and touch nothing after it.
TEST(TaskFrameTest, EveryWaitingControllerCoroutineOpensAFrame) {
    const std::set<std::string> forwarding = {
        "_refreshMembers", "_syncGroupKey",   "rekeyActiveGroup",         "refreshPolicy",
        "reconnect",       "retryConnection", "_writeConnectionSettings",
    };
    std::vector<std::string> missing;
    std::set<std::string> framed;
    for (const auto& entry : std::filesystem::directory_iterator(LUMARET_ENGINE_SOURCE_DIR)) {
        const std::string file = entry.path().filename().string();
        if (!file.starts_with("chat_controller") || entry.path().extension() != ".cpp") {
            continue;
        }
        std::ifstream in(entry.path());
        std::string line;
        std::string name;
        std::string body;
        bool inCoroutine = false;
        bool inBody = false;
        while (std::getline(in, line)) {
            if (!inCoroutine && line.starts_with("QCoro::Task<")) {
                inCoroutine = true;
                name.clear();
                body.clear();
            }
            if (!inCoroutine) {
                continue;
            }
            if (name.empty() && !inBody) {
                if (const auto at = line.rfind("ChatController::", line.find('(')); at != std::string::npos) {
                    const auto start = at + std::string("ChatController::").size();
                    name = line.substr(start, line.find('(', start) - start);
                }
            }
            if (!inBody) {
                inBody = !line.empty() && line.back() == '{';
                continue;
            }
            if (line == "}") {
                // Free helper coroutines (no ChatController:: in their name) own no controller state.
                const bool opensFrame = body.find("TaskFrame frame = _frame()") != std::string::npos;
                if (!name.empty() && opensFrame) {
                    framed.insert(name);
                }
                if (!name.empty() && body.find("co_await") != std::string::npos && !opensFrame &&
                    !forwarding.contains(name)) {
                    missing.push_back(file + ": " + name);
                }
                inCoroutine = inBody = false;
                continue;
            }
            body += line + "\n";
        }
    }
    // Coroutines known to open a frame: the scan read the sources and recognised their frames.
    for (const char* known : {"_runLoad", "_flush", "_syncGroup", "openGroup"}) {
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
