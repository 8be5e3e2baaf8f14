#pragma once

#include "core/async/life_token.h"
#include "core/bytes.h"
#include "engine/app_lifecycle.h"
#include "voice/voice_capture.h"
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

// The text of a failed voice send: a format or service error carries a message meant for the
// user ("聊天已经切换，请在原群重新录制"); anything else is most likely the network.
QString voiceSendFailureText(std::exception_ptr error);
// Seconds with one decimal ("12.3").
QString voiceSeconds(std::int64_t ms);

// The voice sheet's content: record, change the voice on the device, listen, send. Sending needs
// a preview of the very result that is sent. Owns its capture and preview player; leaving the
// foreground discards the recording. A generation counter drops results overtaken by a newer
// recording, by leaving the foreground or by disposal.
class VoiceComposerModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(lumaret::ChatScreenModel* screen READ screen WRITE setScreen NOTIFY screenChanged)
    Q_PROPERTY(QString face READ face NOTIFY changed)
    Q_PROPERTY(QString busyLine READ busyLine NOTIFY changed)
    Q_PROPERTY(QString recordingLine READ recordingLine NOTIFY changed)
    Q_PROPERTY(QString recordingAnnouncement READ recordingAnnouncement NOTIFY changed)
    Q_PROPERTY(QString resultLine READ resultLine NOTIFY changed)
    Q_PROPERTY(bool previewPlaying READ previewPlaying NOTIFY changed)
    Q_PROPERTY(bool previewEnabled READ previewEnabled NOTIFY changed)
    Q_PROPERTY(bool sendEnabled READ sendEnabled NOTIFY changed)
    Q_PROPERTY(bool previewHint READ previewHint NOTIFY changed)
    Q_PROPERTY(bool cancelEnabled READ cancelEnabled NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)

public:
    using Send = std::function<QCoro::Task<>(std::shared_ptr<SecretBytes>)>;

    static const QString kLeftForeground;

    explicit VoiceComposerModel(QObject* parent = nullptr);
    ~VoiceComposerModel() override;

    // Builds on the given parts (the screen's setter passes the real ones).
    void setup(std::unique_ptr<VoiceCapture> capture, std::unique_ptr<VoicePlayer> player,
               std::shared_ptr<AppLifecycle> lifecycle, Send onSend);

    ChatScreenModel* screen() const { return _screen; }
    void setScreen(ChatScreenModel* screen);

    // "idle", "busy" (starting, processing or sending), "recording" or "ready".
    QString face() const;
    QString busyLine() const;
    QString recordingLine() const;
    // The same, changing at most once a second for assistive technology.
    QString recordingAnnouncement() const;
    QString resultLine() const;
    bool previewPlaying() const { return _player && _player->playing(); }
    bool previewEnabled() const { return !_previewBusy && !_sending; }
    bool sendEnabled() const { return _previewed && !_previewBusy && !_sending; }
    bool previewHint() const { return !_previewed; }
    bool cancelEnabled() const { return !_sending; }
    QString message() const;
    bool previewed() const { return _previewed; }
    bool sending() const { return _sending; }
    VoiceCapture* capture() const { return _capture.get(); }

    Q_INVOKABLE void record();
    Q_INVOKABLE void finish();
    Q_INVOKABLE void preview();
    Q_INVOKABLE void send();
    QCoro::Task<> recordTask();
    QCoro::Task<> previewTask();
    QCoro::Task<> sendTask();

Q_SIGNALS:
    void changed();
    void screenChanged();
    // A send succeeded: the sheet closes.
    void closeRequested();

private:
    void lifecycleChanged(LifecycleState state);
    bool sameResult(ByteView bytes) const;
    void dispose();

    ChatScreenModel* _screen = nullptr;
    std::unique_ptr<VoiceCapture> _capture;
    std::unique_ptr<VoicePlayer> _player;
    std::shared_ptr<AppLifecycle> _lifecycle;
    Send _onSend;
    QMetaObject::Connection _lifecycleConnection;
    bool _previewed = false;
    bool _sending = false;
    bool _previewBusy = false;
    std::uint64_t _generation = 0;
    std::optional<QString> _message;
    LifeToken _life;
};

} // namespace lumaret
