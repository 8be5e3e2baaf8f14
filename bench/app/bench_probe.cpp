// Loaded into a Qt Quick program with LD_PRELOAD by the start-up and memory benchmark, so that
// the desktop program and the minimal program are measured the same way and neither carries any
// code for it. It reports the first frame the program's window swaps and answers commands read
// from standard input, one per line, with one line each on standard output:
//
//   (unasked)       frame NS WIDTH HEIGHT   the first swapped frame (CLOCK_MONOTONIC ns), window size
//   wait NAME       shown NAME NS           an item of that objectName (a trailing * matches a
//                                           prefix) is visible in the window and a frame showing
//                                           it has been swapped at NS; after 60 s instead
//                                           timeout NAME and the names of the visible items
//   gone NAME       gone NAME               no such item is visible in the window any more
//   click NAME      clicked NAME | missing NAME
//   memory MS       memory RSS ANON FILE SHMEM HEAP   after MS ms: kB from /proc/self/status,
//                                           and the bytes malloc holds in use, in kB
//   quit            the application quits

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

namespace {

qint64 monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<qint64>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void reply(const QByteArray& line) {
    const QByteArray text = line + '\n';
    qsizetype written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.constData() + written, text.size() - written);
        if (n <= 0) {
            return;
        }
        written += n;
    }
}

QByteArray statusField(const QByteArray& status, const QByteArray& name) {
    for (const QByteArray& line : status.split('\n')) {
        if (line.startsWith(name + ':')) {
            return line.mid(name.size() + 1).trimmed().split(' ').front();
        }
    }
    return "-1";
}

bool matches(const QString& name, const QString& wanted) {
    return wanted.endsWith(QLatin1Char('*')) ? name.startsWith(wanted.chopped(1)) : name == wanted;
}

// The first item below `from` with a matching objectName that is visible with its centre
// inside `window` (lists keep items beyond their edges).
QQuickItem* findShown(QQuickItem* from, const QString& wanted, const QQuickWindow& window) {
    if (from == nullptr || !from->isVisible()) {
        return nullptr;
    }
    if (matches(from->objectName(), wanted)) {
        const QPointF centre = from->mapToScene(QPointF(from->width() / 2, from->height() / 2));
        if (QRectF(QPointF(0, 0), window.size()).contains(centre)) {
            return from;
        }
    }
    for (QQuickItem* child : from->childItems()) {
        if (QQuickItem* found = findShown(child, wanted, window)) {
            return found;
        }
    }
    return nullptr;
}

void visibleNames(QQuickItem* from, QStringList& names) {
    if (from == nullptr || !from->isVisible()) {
        return;
    }
    if (!from->objectName().isEmpty()) {
        names.append(from->objectName());
    }
    for (QQuickItem* child : from->childItems()) {
        visibleNames(child, names);
    }
}

constexpr qint64 kWaitLimitMs = 60000;

class Probe : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (_window == nullptr) {
            if (auto* window = qobject_cast<QQuickWindow*>(watched)) {
                hook(window);
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    // Made once the window exists: the application has its event dispatcher by then.
    void hook(QQuickWindow* window) {
        _window = window;
        qApp->removeEventFilter(this);
        _input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
        connect(_input, &QSocketNotifier::activated, this, &Probe::readCommands);
        _poll = new QTimer(this);
        _poll->setInterval(25);
        connect(_poll, &QTimer::timeout, this, &Probe::check);
        // Emitted on the render thread when the render loop has one: the time is taken there.
        connect(
            window, &QQuickWindow::frameSwapped, this,
            [this] {
                const qint64 now = monotonicNs();
                qint64 none = 0;
                _firstFrameNs.compare_exchange_strong(none, now);
                _lastFrameNs.store(now);
                _frames.fetch_add(1);
                QMetaObject::invokeMethod(this, &Probe::check, Qt::QueuedConnection);
            },
            Qt::DirectConnection);
    }

    void readCommands() {
        char buffer[512];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            _input->setEnabled(false);
            return;
        }
        _pending.append(buffer, n);
        qsizetype end = 0;
        while ((end = _pending.indexOf('\n')) >= 0) {
            const QByteArray line = _pending.left(end).trimmed();
            _pending.remove(0, end + 1);
            const qsizetype space = line.indexOf(' ');
            _commands.append(
                {space < 0 ? line : line.left(space), space < 0 ? QByteArray() : line.mid(space + 1)});
        }
        check();
    }

    // Runs the commands in order; a wait holds the ones behind it until its item is shown.
    void check() {
        if (_window != nullptr && !_frameReported && _firstFrameNs.load() != 0) {
            _frameReported = true;
            // A bare X display has no window manager to hand the window the focus, and the
            // program covers its content while its window is not the active one.
            _window->requestActivate();
            reply("frame " + QByteArray::number(_firstFrameNs.load()) + ' ' +
                  QByteArray::number(_window->width()) + ' ' + QByteArray::number(_window->height()));
        }
        while (!_commands.isEmpty() && !_busy) {
            const auto [verb, argument] = _commands.front();
            if (verb == "wait") {
                if (!waitStep(QString::fromUtf8(argument))) {
                    _poll->start();
                    return;
                }
                _poll->stop();
            } else if (verb == "gone") {
                if (_window == nullptr ||
                    findShown(_window->contentItem(), QString::fromUtf8(argument), *_window)) {
                    _poll->start();
                    return;
                }
                _poll->stop();
                reply("gone " + argument);
            } else if (verb == "click") {
                click(QString::fromUtf8(argument));
            } else if (verb == "memory") {
                _busy = true;
                QTimer::singleShot(argument.toInt(), this, [this] {
                    _busy = false;
                    reportMemory();
                    check();
                });
            } else if (verb == "quit") {
                QCoreApplication::quit();
            }
            _commands.removeFirst();
        }
    }

    // True once the item is shown and a frame swapped after it was found, or the wait timed out.
    bool waitStep(const QString& name) {
        if (!_waitClock.isValid()) {
            _waitClock.start();
        }
        if (_waitClock.hasExpired(kWaitLimitMs)) {
            _waitClock.invalidate();
            _foundAtFrame = -1;
            QStringList names;
            if (_window != nullptr) {
                visibleNames(_window->contentItem(), names);
            }
            reply("timeout " + name.toUtf8() + ' ' + names.join(QLatin1Char(',')).toUtf8());
            return true;
        }
        if (_window == nullptr) {
            return false;
        }
        if (_foundAtFrame < 0) {
            if (findShown(_window->contentItem(), name, *_window) == nullptr) {
                return false;
            }
            _foundAtFrame = _frames.load();
            _window->update();
            return false;
        }
        if (_frames.load() <= _foundAtFrame) {
            return false;
        }
        _foundAtFrame = -1;
        _waitClock.invalidate();
        reply("shown " + name.toUtf8() + ' ' + QByteArray::number(_lastFrameNs.load()));
        return true;
    }

    void click(const QString& name) {
        QQuickItem* item = _window == nullptr ? nullptr : findShown(_window->contentItem(), name, *_window);
        if (item == nullptr) {
            reply("missing " + name.toUtf8());
            return;
        }
        const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        const QPointF global = _window->mapToGlobal(at);
        QMouseEvent press(QEvent::MouseButtonPress, at, at, global, Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(_window, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, at, at, global, Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QCoreApplication::sendEvent(_window, &release);
        reply("clicked " + name.toUtf8());
    }

    static void reportMemory() {
        QFile file(QStringLiteral("/proc/self/status"));
        const QByteArray status = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        const struct mallinfo2 heap = mallinfo2();
        reply("memory " + statusField(status, "VmRSS") + ' ' + statusField(status, "RssAnon") + ' ' +
              statusField(status, "RssFile") + ' ' + statusField(status, "RssShmem") + ' ' +
              QByteArray::number(static_cast<qulonglong>((heap.uordblks + heap.hblkhd) / 1024)));
    }

    QSocketNotifier* _input = nullptr;
    QTimer* _poll = nullptr;
    QPointer<QQuickWindow> _window;
    std::atomic<qint64> _firstFrameNs{0};
    std::atomic<qint64> _lastFrameNs{0};
    std::atomic<int> _frames{0};
    bool _frameReported = false;
    bool _busy = false;
    int _foundAtFrame = -1;
    QElapsedTimer _waitClock;
    QByteArray _pending;
    QList<std::pair<QByteArray, QByteArray>> _commands;
};

void installProbe() {
    qApp->installEventFilter(new Probe);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installProbe)
