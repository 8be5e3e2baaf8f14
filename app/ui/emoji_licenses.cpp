/*
 * Keeps a process-wide list of collector functions that produce licence entries, and registers one
 * collector for the bundled emoji licence texts. collect runs the collectors in the order they
 * were added and joins their entries. Each asset entry reads its file on first request and keeps
 * the text in a cache shared by its copies.
 */
#include "ui/emoji_licenses.h"

#include "core/errors.h"

#include <QFile>

#include <optional>

namespace lumaret {

namespace {

// A function-local static exists before any caller adds to it, whatever the order of static
// initialisation.
std::vector<LicenseRegistry::Collector>& collectors() {
    static std::vector<LicenseRegistry::Collector> list;
    return list;
}

const QString kLicenseFolder = QStringLiteral(":/assets/emojis/licenses/");

} // namespace

void LicenseRegistry::addCollector(Collector collector) {
    collectors().push_back(std::move(collector));
}

std::vector<LicenseEntry> LicenseRegistry::collect() {
    std::vector<LicenseEntry> entries;
    for (const Collector& collector : collectors()) {
        for (LicenseEntry& entry : collector()) {
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

LicenseEntry assetLicense(QString package, QString path) {
    // A failed read throws and leaves the cache empty, so the next request tries the file again.
    auto cache = std::make_shared<std::optional<QString>>();
    return {QStringList{std::move(package)}, [cache, path = std::move(path)]() {
                if (!*cache) {
                    QFile file(path);
                    if (!file.open(QIODevice::ReadOnly)) {
                        throw StateError("licence text missing: " + path.toStdString());
                    }
                    *cache = QString::fromUtf8(file.readAll());
                }
                return **cache;
            }};
}

void registerEmojiLicenses() {
    static bool registered = false;
    if (registered) {
        return;
    }
    registered = true;
    LicenseRegistry::addCollector([] {
        const struct {
            const char* package;
            const char* file;
        } table[] = {
            {"Twemoji graphics — CC BY 4.0", "LICENSE-TWEMOJI-GRAPHICS.txt"},
            {"Twemoji code — MIT", "LICENSE-TWEMOJI-CODE.txt"},
            {"Unicode emoji data", "LICENSE-UNICODE.txt"},
            {"Unicode CLDR annotations", "LICENSE-CLDR.txt"},
            {"Emoji attribution and source versions", "NOTICE.txt"},
        };
        std::vector<LicenseEntry> entries;
        for (const auto& row : table) {
            // Each entry covers one package name and reads its file from the licence folder in the
            // resources.
            entries.push_back(
                assetLicense(QString::fromUtf8(row.package), kLicenseFolder + QLatin1String(row.file)));
        }
        return entries;
    });
}

} // namespace lumaret
