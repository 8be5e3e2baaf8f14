/*
 * Builds the licence page's rows: each registered licence entry and then one for Qt, each row a
 * map of joined package names, its text and a failed flag. Texts are produced by each entry's
 * function only when entries is called, so a failing text is caught per row.
 */
#include "ui/license_list_model.h"

#include "ui/emoji_licenses.h"

#include <QVariantMap>
#include <QtGlobal>

namespace lumaret {

namespace {

LicenseEntry qtLicense() {
    // The title carries the Qt version reported at run time by qVersion.
    return {{QStringLiteral("Qt %1").arg(QString::fromLatin1(qVersion()))}, [] {
                return QStringLiteral(
                    "Qt is used under the terms of the GNU Lesser General Public License version 3 "
                    "(LGPL-3.0-only). The Qt libraries are linked dynamically and can be replaced by "
                    "other builds of the same version. Qt is a registered trademark of The Qt Company "
                    "Ltd. The full licence text is distributed with the Qt libraries.");
            }};
}

} // namespace

QVariantList LicenseListModel::entries() const {
    std::vector<LicenseEntry> licenses = LicenseRegistry::collect();
    licenses.push_back(qtLicense());
    QVariantList rows;
    for (const LicenseEntry& entry : licenses) {
        // Package names are joined with a comma and space, so two names give "a, b".
        QVariantMap row{{QStringLiteral("packages"), entry.packages.join(QStringLiteral(", "))}};
        try {
            row.insert(QStringLiteral("text"), entry.text());
            row.insert(QStringLiteral("failed"), false);
        } catch (...) {
            // A missing text fails its own entry; the page still lists the others.
            row.insert(QStringLiteral("text"), QStringLiteral("许可文本无法读取"));
            row.insert(QStringLiteral("failed"), true);
        }
        rows.append(row);
    }
    return rows;
}

} // namespace lumaret
