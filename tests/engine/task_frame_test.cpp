#include "engine/task_frame.h"

#include "services/api_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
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
    TaskFrameState state{std::make_shared<std::int64_t>(0), &disposed, &connectionGeneration,
                         &groupGeneration, &api};

    TaskFrame frame() { return TaskFrame(state, life.guard(), "Controller closed"); }
};

std::shared_ptr<ApiClient> newClient() {
    const CryptoService crypto;
    return std::make_shared<ApiClient>("http://127.0.0.1:9",
                                       std::make_shared<const Identity>(crypto.identity()), crypto);
}

enum class Thrown { Nothing, Closed, Changed };

Thrown checkOf(const TaskFrame& frame) {
    try {
        frame.check();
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
        Thrown changed; // same dependencies, every failure as ConnectionChanged
        Thrown unbound; // frame that depends on nothing but the owner's life
    };
    const std::vector<Case> cases = {
        {"nothing happened", [](Owner&) {}, Thrown::Nothing, Thrown::Nothing, Thrown::Nothing},
        {"disposed", [](Owner& o) { o.disposed = true; }, Thrown::Closed, Thrown::Changed, Thrown::Closed},
        {"life ended", [](Owner& o) { o.life.invalidate(); }, Thrown::Closed, Thrown::Changed,
         Thrown::Closed},
        {"connection generation moved", [](Owner& o) { ++o.connectionGeneration; }, Thrown::Changed,
         Thrown::Changed, Thrown::Nothing},
        {"group generation moved", [](Owner& o) { ++o.groupGeneration; }, Thrown::Changed, Thrown::Changed,
         Thrown::Nothing},
        {"client replaced", [](Owner& o) { o.api = newClient(); }, Thrown::Changed, Thrown::Changed,
         Thrown::Nothing},
        {"client dropped", [](Owner& o) { o.api.reset(); }, Thrown::Changed, Thrown::Changed,
         Thrown::Nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Owner owner;
        owner.api = newClient();
        {
            const TaskFrame plain = owner.frame().connection().group().client();
            const TaskFrame changed = owner.frame().connection().group().client().changedOnly();
            const TaskFrame unbound = owner.frame();
            EXPECT_EQ(*owner.state.taskCount, 3);
            c.event(owner);
            EXPECT_EQ(checkOf(plain), c.plain);
            EXPECT_EQ(checkOf(changed), c.changed);
            EXPECT_EQ(checkOf(unbound), c.unbound);
            EXPECT_EQ(plain.live(), c.plain == Thrown::Nothing);
        }
        EXPECT_EQ(*owner.state.taskCount, 0);
    }
}

} // namespace
} // namespace lumaret
