#include "host/scene_graph_settings.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QtGlobal>

#include <optional>

using namespace lumaret::host;

namespace {

// Sets or clears an environment variable for the life of the object, then restores it.
class ScopedVariable {
public:
    ScopedVariable(const char* name, std::optional<QByteArray> value) : _name(name) {
        if (qEnvironmentVariableIsSet(name)) {
            _saved = qgetenv(name);
        }
        set(value);
    }
    ~ScopedVariable() { set(_saved); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    void set(const std::optional<QByteArray>& value) {
        if (value) {
            qputenv(_name, *value);
        } else {
            qunsetenv(_name);
        }
    }

    const char* _name;
    std::optional<QByteArray> _saved;
};

std::optional<QByteArray> variable(const char* name) {
    return qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt;
}

TEST(SceneGraphSettings, AtlasGetsTheProgramsSizeUnlessTheUserGaveOne) {
    const struct {
        const char* name;
        std::optional<QByteArray> width, height;
        QByteArray expectedWidth, expectedHeight;
    } cases[] = {
        {"neither given", std::nullopt, std::nullopt, "512", "512"},
        {"both given", "2048", "1024", "2048", "1024"},
        {"only the width given", "4096", std::nullopt, "4096", "512"},
        {"only the height given", std::nullopt, "256", "512", "256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedVariable width(kAtlasWidthVariable, c.width);
        ScopedVariable height(kAtlasHeightVariable, c.height);
        limitTextureAtlas();
        EXPECT_EQ(variable(kAtlasWidthVariable), c.expectedWidth);
        EXPECT_EQ(variable(kAtlasHeightVariable), c.expectedHeight);
    }
}

} // namespace
