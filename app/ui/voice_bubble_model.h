#pragma once

#include "core/async/life_token.h"
#include "core/bytes.h"
#include "engine/app_lifecycle.h"
#include "voice/voice_player.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace lumaret {

class ChatScreenModel;

// The play button of one voice message: fetches the decrypted voice on each press, plays it and
// wipes the fetched bytes as soon as the sound has started or failed. A press while it plays
// stops it; one sound at a time across the application is the player's rule.
class VoiceBubbleModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(lumaret::ChatScreenModel* screen READ screen WRITE setScreen NOTIFY screenChanged)
    Q_PROPERTY(QString messageId READ messageId WRITE setMessageId NOTIFY screenChanged)
    Q_PROPERTY(qint64 durationMs READ durationMs WRITE setDurationMs NOTIFY changed)
    Q_PROPERTY(QString label READ label NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool playing READ playing NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)

public:
    using Load = std::function<QCoro::Task<SecretBytes>()>;

    explicit VoiceBubbleModel(QObject* parent = nullptr);
    ~VoiceBubbleModel() override;

    void setup(std::unique_ptr<VoicePlayer> player, std::shared_ptr<AppLifecycle> lifecycle, Load onLoad);

    ChatScreenModel* screen() const { return _screen; }
    void setScreen(ChatScreenModel* screen);
    QString messageId() const { return _messageId; }
    void setMessageId(const QString& id);
    qint64 durationMs() const { return _durationMs; }
    void setDurationMs(qint64 ms);
    QString label() const;
    bool loading() const { return _loading; }
    bool playing() const { return _player && _player->playing(); }
    QString error() const { return _error.value_or(QString()); }

    Q_INVOKABLE void play();
    QCoro::Task<> playTask();

Q_SIGNALS:
    void changed();
    void screenChanged();

private:
    void setupFromScreen();
    void lifecycleChanged(LifecycleState state);

    ChatScreenModel* _screen = nullptr;
    QString _messageId;
    qint64 _durationMs = 0;
    std::unique_ptr<VoicePlayer> _player;
    std::shared_ptr<AppLifecycle> _lifecycle;
    Load _onLoad;
    QMetaObject::Connection _lifecycleConnection;
    bool _loading = false;
    std::optional<QString> _error;
    std::uint64_t _generation = 0;
    LifeToken _life;
};

} // namespace lumaret
