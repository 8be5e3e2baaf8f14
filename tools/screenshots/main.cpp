// Writes PNGs of the program's screens, driven through the real root view against the
// development relay, in both palettes. Fails when a screen is blank or the window did not show.
//
//   LUMARET_DEV_RELAY_RUNTIME=<relay runtime.json> lumaret_screenshots --out <folder> [--only NAME]

#include "screenshot_scenes.h"

#include "core/async/spawn.h"
#include "ui/control_style.h"

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QImage>

#include <cstdio>

using namespace lumaret;
using namespace lumaret::screenshots;

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    useControlStyle();
    QCommandLineParser options;
    options.addHelpOption();
    options.addOption(
        {QStringLiteral("out"), QStringLiteral("Folder for the PNGs."), QStringLiteral("folder")});
    options.process(app);
    if (!options.isSet(QStringLiteral("out"))) {
        std::fprintf(stderr, "--out is required\n");
        return 2;
    }
    std::optional<test::RelayRuntime> relay;
    try {
        relay = test::relayRuntime();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
    if (!relay) {
        std::fprintf(stderr, "LUMARET_DEV_RELAY_RUNTIME must name the development relay's runtime file\n");
        return 2;
    }

    std::vector<QString> written;
    QString current = QStringLiteral("start-up");
    try {
        Session session(*relay, options.value(QStringLiteral("out")));
        for (const Scene& scene : scenes()) {
            current = scene.name;
            scene.enter(session);
            session.shoot(scene.name);
        }
        written = session.written();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "scene %s: %s\n", qPrintable(current), error.what());
        return 1;
    }

    // Read back what was written: every file must exist and show something.
    int failures = 0;
    for (const QString& file : written) {
        const QImage image(file);
        if (image.isNull() || isBlank(image)) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(file),
                         image.isNull() ? "missing or unreadable" : "blank");
            ++failures;
        } else {
            std::printf("%s %dx%d\n", qPrintable(file), image.width(), image.height());
        }
    }
    return failures == 0 ? 0 : 1;
}
