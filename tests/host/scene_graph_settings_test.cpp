#include "host/scene_graph_settings.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QtGlobal>

#include <map>
#include <optional>
#include <string>

using namespace lumaret::host;

namespace {

std::optional<QByteArray> variable(const char* name) {
    return qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt;
}

void setVariable(const char* name, const std::optional<QByteArray>& value) {
    if (value) {
        qputenv(name, *value);
    } else {
        qunsetenv(name);
    }
}

// Gives each scene graph variable the value of `given` (unset when absent) for the life of the
// object, then restores what the process had.
class ScopedVariables {
public:
    explicit ScopedVariables(const std::map<std::string, QByteArray>& given) {
        for (const SceneGraphDefault& setting : kSceneGraphDefaults) {
            _saved[setting.variable] = variable(setting.variable);
            const auto it = given.find(setting.variable);
            setVariable(setting.variable, it == given.end() ? std::nullopt : std::optional(it->second));
        }
    }
    ~ScopedVariables() {
        for (const auto& [name, value] : _saved) {
            setVariable(name.c_str(), value);
        }
    }
    ScopedVariables(const ScopedVariables&) = delete;
    ScopedVariables& operator=(const ScopedVariables&) = delete;

private:
    std::map<std::string, std::optional<QByteArray>> _saved;
};

TEST(SceneGraphSettings, DefaultsFillOnlyWhatTheUserLeftUnset) {
    const std::map<std::string, QByteArray> programs = {
        {"QSG_ATLAS_WIDTH", "512"}, {"QSG_ATLAS_HEIGHT", "512"}, {"QSG_RENDER_LOOP", "basic"}};
    const struct {
        const char* name;
        std::map<std::string, QByteArray> given;
    } cases[] = {
        {"nothing given", {}},
        {"everything given",
         {{"QSG_ATLAS_WIDTH", "2048"}, {"QSG_ATLAS_HEIGHT", "1024"}, {"QSG_RENDER_LOOP", "threaded"}}},
        {"only the width given", {{"QSG_ATLAS_WIDTH", "4096"}}},
        {"only the render loop given, empty", {{"QSG_RENDER_LOOP", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedVariables scope(c.given);
        useSceneGraphDefaults();
        for (const auto& [name, value] : programs) {
            const auto given = c.given.find(name);
            EXPECT_EQ(variable(name.c_str()), given == c.given.end() ? value : given->second) << name;
        }
    }
}

} // namespace
