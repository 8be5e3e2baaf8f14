/*
 * Keeps the app's palette in a secure store. load() reads it once; select() queues writes on a
 * serial chain and applies each after it is stored. Late coroutine steps check a life guard and
 * the disposed flag before touching the object, and a user selection keeps a slower load from
 * overwriting it.
 */
#include "ui/app_appearance.h"

#include <stdexcept>

namespace lumaret {

namespace {

// The fallback has nowhere to store a choice: a select on it fails like a failed write.
class NoSecureStore final : public SecureStore {
public:
    // Reads find nothing and removes succeed; only write throws, so select() on the fallback fails
    // and leaves the palette unchanged.
    QCoro::Task<std::optional<SecretBytes>> read(std::string) override { co_return std::nullopt; }
    QCoro::Task<> write(std::string, SecretBytes) override {
        throw SecureStoreError("no secure store");
        co_return;
    }
    QCoro::Task<> remove(std::string) override { co_return; }
};

} // namespace

AppAppearance::AppAppearance(std::shared_ptr<SecureStore> store, QObject* parent)
    : QObject(parent), _store(std::move(store)) {}

AppAppearance::~AppAppearance() = default;

AppAppearance& AppAppearance::fallback() {
    // Created once and never deleted, so the returned reference stays valid for the whole run.
    static AppAppearance* instance = new AppAppearance(std::make_shared<NoSecureStore>());
    return *instance;
}

QCoro::Task<> AppAppearance::load() {
    return loadStep(this, _life.guard(), _store);
}

QCoro::Task<> AppAppearance::loadStep(AppAppearance* self, LifeGuard guard,
                                      std::shared_ptr<SecureStore> store) {
    std::optional<std::string> stored;
    try {
        stored = co_await store->readText(secure_names::kAppearance);
    } catch (...) {
        // An unreadable entry leaves the look as it is; nothing to show.
        co_return;
    }
    // The read may finish after destruction (guard false), after dispose(), or after a select().
    // In each case the stored value is dropped.
    if (!guard || self->_disposed || self->_userSelected) {
        co_return;
    }
    self->apply(paletteFromStored(stored));
}

QCoro::Task<> AppAppearance::select(AppPalette palette) {
    // Set before the write is queued, so a load finishing in the meantime yields to this choice
    // even if the write later fails.
    _userSelected = true;
    return _writeChain.run<void>([this, guard = _life.guard(), store = _store, palette]() {
        return writeStep(this, guard, store, palette);
    });
}

// A throwing write skips apply() and reaches the caller of select().
QCoro::Task<> AppAppearance::writeStep(AppAppearance* self, LifeGuard guard,
                                       std::shared_ptr<SecureStore> store, AppPalette palette) {
    co_await store->writeText(secure_names::kAppearance, paletteName(palette));
    if (guard && !self->_disposed) {
        self->apply(palette);
    }
}

void AppAppearance::apply(AppPalette palette) {
    _palette = palette;
    Q_EMIT changed();
}

void AppAppearance::dispose() {
    _disposed = true;
    disconnect(this, &AppAppearance::changed, nullptr, nullptr);
}

} // namespace lumaret
