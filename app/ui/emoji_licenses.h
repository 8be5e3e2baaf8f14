#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace lumaret {

// One entry of the licence page: the packages it covers and its text, read only when the page
// asks for it (then kept). Reading a missing text fails that entry alone.
struct LicenseEntry {
    QStringList packages;
    std::function<QString()> text;
};

// The process-wide list the licence page reads. Collectors run when the page asks, in the
// order they were added.
class LicenseRegistry {
public:
    using Collector = std::function<std::vector<LicenseEntry>()>;
    static void addCollector(Collector collector);
    static std::vector<LicenseEntry> collect();
};

// An entry whose text is the resource at `path`.
LicenseEntry assetLicense(QString package, QString path);

// Adds the emoji licences (images, code, data, annotations, attribution) once per process.
void registerEmojiLicenses();

} // namespace lumaret
