/*
 * Tracks whether the application is the active one: the GUI source relays QGuiApplication's state
 * changes, and the shield, seeded from its source's current state, flips obscured and signals only
 * when activity really changes.
 */
#include "ui/privacy_shield.h"

#include <QGuiApplication>

namespace lumaret {

GuiApplicationStateSource::GuiApplicationStateSource(QObject* parent) : ApplicationStateSource(parent) {
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &ApplicationStateSource::stateChanged);
}

Qt::ApplicationState GuiApplicationStateSource::current() const {
    return QGuiApplication::applicationState();
}

PrivacyShield::PrivacyShield(ApplicationStateSource& source, QObject* parent)
    : QObject(parent), _obscured(source.current() != Qt::ApplicationActive) {
    connect(&source, &ApplicationStateSource::stateChanged, this, &PrivacyShield::update);
}

void PrivacyShield::update(Qt::ApplicationState state) {
    const bool obscured = state != Qt::ApplicationActive;
    // Inactive, Hidden and Suspended all mean obscured, so moving between them signals nothing.
    if (obscured != _obscured) {
        _obscured = obscured;
        Q_EMIT obscuredChanged();
    }
}

} // namespace lumaret
