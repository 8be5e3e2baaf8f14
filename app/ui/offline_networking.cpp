#include "ui/offline_networking.h"

#include <QLoggingCategory>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QQmlEngine>
#include <QQmlNetworkAccessManagerFactory>

#include <atomic>

namespace lumaret {

namespace {

Q_LOGGING_CATEGORY(offlineLog, "lumaret.ui.offline")

std::atomic<int> refusedCount{0};

// The answer to every request: failed, no data, finished on the next turn of the event loop as a
// real reply would.
class RefusedReply final : public QNetworkReply {
public:
    RefusedReply(QNetworkAccessManager::Operation operation, const QNetworkRequest& request, QObject* parent)
        : QNetworkReply(parent) {
        setRequest(request);
        setUrl(request.url());
        setOperation(operation);
        setError(ContentAccessDenied, QStringLiteral("the view does not use the network"));
        open(QIODevice::ReadOnly);
        setFinished(true);
        QMetaObject::invokeMethod(
            this,
            [this] {
                Q_EMIT errorOccurred(ContentAccessDenied);
                Q_EMIT finished();
            },
            Qt::QueuedConnection);
    }

    void abort() override {}
    qint64 bytesAvailable() const override { return 0; }

protected:
    qint64 readData(char*, qint64) override { return -1; }
};

class OfflineAccessManager final : public QNetworkAccessManager {
public:
    using QNetworkAccessManager::QNetworkAccessManager;

protected:
    QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request,
                                 QIODevice* /*outgoingData*/) override {
        ++refusedCount;
        // A request here is a view that tried to load something it should not: say which.
        qCWarning(offlineLog) << "refused" << request.url().toDisplayString(QUrl::RemoveUserInfo);
        return new RefusedReply(operation, request, this);
    }
};

// Stateless, so one instance serves every engine and every thread an engine asks it from.
class OfflineAccessFactory final : public QQmlNetworkAccessManagerFactory {
public:
    QNetworkAccessManager* create(QObject* parent) override { return new OfflineAccessManager(parent); }
};

} // namespace

void installOfflineNetworking(QQmlEngine& engine) {
    // Never destroyed: an engine's image loading thread may still ask for a manager at exit.
    static auto* const factory = new OfflineAccessFactory;
    engine.setNetworkAccessManagerFactory(factory);
}

int refusedViewRequests() {
    return refusedCount.load();
}

} // namespace lumaret
