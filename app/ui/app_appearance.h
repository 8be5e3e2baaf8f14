#pragma once

#include "ui/app_palette.h"

#include "core/async/life_token.h"
#include "core/async/serial_chain.h"
#include "services/secure_store.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <memory>

namespace lumaret {

// The chosen look, kept in the keychain as "appearance-v1". Listeners hear `changed()`
// synchronously; nothing is emitted after dispose.
class AppAppearance : public QObject {
    Q_OBJECT

public:
    explicit AppAppearance(std::shared_ptr<SecureStore> store, QObject* parent = nullptr);
    ~AppAppearance() override;

    // Used where no appearance is handed down: never loaded, so warm unless selected on.
    static AppAppearance& fallback();

    AppPalette palette() const { return _palette; }
    bool disposed() const { return _disposed; }
    bool userSelected() const { return _userSelected; }

    // Reads the stored look; never fails. A choice made earlier in this run wins over it.
    QCoro::Task<> load();
    // Writes the look, then applies it; fails (leaving the look as it was) when the write fails.
    // Writes run one after another, so the last call decides what is stored and shown.
    QCoro::Task<> select(AppPalette palette);
    void dispose();

Q_SIGNALS:
    void changed();

private:
    static QCoro::Task<> loadStep(AppAppearance* self, LifeGuard guard, std::shared_ptr<SecureStore> store);
    static QCoro::Task<> writeStep(AppAppearance* self, LifeGuard guard, std::shared_ptr<SecureStore> store,
                                   AppPalette palette);
    void apply(AppPalette palette);

    std::shared_ptr<SecureStore> _store;
    AppPalette _palette = AppPalette::warm;
    bool _disposed = false;
    bool _userSelected = false;
    SerialChain _writeChain;
    LifeToken _life;
};

} // namespace lumaret
