#pragma once

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace lumaret {

// What the licence page lists: the registered licences (the emoji ones) followed by Qt's own.
// Each row has "packages" (joined names) and "text", or "failed" when its text cannot be read.
class LicenseListModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString applicationName READ applicationName CONSTANT)
    Q_PROPERTY(QString version READ version CONSTANT)

public:
    explicit LicenseListModel(QObject* parent = nullptr) : QObject(parent) {}

    QString applicationName() const { return QStringLiteral("露玛瑞 Lumaret"); }
    QString version() const { return QStringLiteral("0.4.0"); }
    Q_INVOKABLE QVariantList entries() const;
};

} // namespace lumaret
