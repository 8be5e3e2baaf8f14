#include "host/network_path_handler.h"

#include <QMetaObject>

namespace lumaret::host {

NetworkPathHandler::NetworkPathHandler(PathMonitorFactory monitors, QObject* parent)
    : QObject(parent), _monitors(std::move(monitors)) {}

// Stopping the monitor waits for its thread, so no update can be on its way to this object
// once QObject's destructor drops the updates already queued for it.
NetworkPathHandler::~NetworkPathHandler() {
    cancel();
}

void NetworkPathHandler::onListen(const ChannelValue&, const EventSink& sink) {
    cancel();
    const std::int64_t generation = ++_generation;
    _monitor = _monitors([this, generation, sink](bool available) {
        // On the monitor's thread: only hand the update over to the main thread.
        QMetaObject::invokeMethod(
            this,
            [this, generation, sink, available] {
                if (_generation == generation) {
                    sink.success(ChannelMap{{"available", available}});
                }
            },
            Qt::QueuedConnection);
    });
}

void NetworkPathHandler::onCancel(const ChannelValue&) {
    cancel();
}

StreamHandler NetworkPathHandler::streamHandler() {
    return StreamHandler{
        [this](const ChannelValue& arguments, const EventSink& sink) { onListen(arguments, sink); },
        [this](const ChannelValue& arguments) { onCancel(arguments); }};
}

void NetworkPathHandler::cancel() {
    ++_generation;
    _monitor.reset();
}

} // namespace lumaret::host
