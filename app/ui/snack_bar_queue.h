#pragma once

#include "core/async/timer_factory.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>

namespace lumaret {

// The text a failure shows: the part of the project's own messages written for the user; anything
// else (internal or a library's text, whatever the failure's type) becomes kGenericFailure.
QString errorText(std::exception_ptr error);
inline const QString kGenericFailure = QStringLiteral("操作失败，请重试");

// One floating message at a time, each for its own duration (kShowMs unless given), later ones
// queued behind it.
class SnackBarQueue : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the application root")
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool showing READ showing NOTIFY changed)

public:
    static constexpr std::int64_t kShowMs = 4000;

    explicit SnackBarQueue(std::shared_ptr<TimerFactory> timers, QObject* parent = nullptr);
    ~SnackBarQueue() override;

    // Shows a failure of an operation a screen started. A call abandoned because its
    // connection was replaced, or a voice step superseded by the user, is never shown.
    void showError(std::exception_ptr error);
    // Shows a text unchanged, for `showMs` (a short confirmation needs less time than a failure).
    Q_INVOKABLE void showText(const QString& text);
    void showText(const QString& text, std::int64_t showMs);
    // The user closed the current message early.
    Q_INVOKABLE void dismiss();

    QString text() const { return _text; }
    bool showing() const { return _timer != nullptr; }
    std::size_t queued() const { return _queue.size(); }

Q_SIGNALS:
    void changed();

private:
    void next();

    std::shared_ptr<TimerFactory> _timers;
    struct Entry {
        QString text;
        std::int64_t showMs;
    };
    std::deque<Entry> _queue;
    QString _text;
    std::unique_ptr<Timer> _timer;
};

} // namespace lumaret
