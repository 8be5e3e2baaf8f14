#pragma once

// One installation of the app on the development relay (keychain in memory, database in a
// temporary folder, a fake clock starting at the real time, fake timers) whose open group's peer
// sessions run over real webrtcbin peers that gather on 127.0.0.1 only. The sessions use the
// installation's fake clock and timers too, so no lease renewal or peer deadline fires unasked.

#include "engine/chat_controller.h"

#include "e2e/installation_parts.h"
#include "e2e/mesh_relay_client.h"
#include "mesh/gst_webrtc_peer_connection.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace lumaret::test {

struct MeshInstallation : InstallationParts {
    std::shared_ptr<RtcSession> session; // the last one the controller built

    ~MeshInstallation() {
        disposeController();
        if (session) {
            try {
                runTask(session->stop().wait(), 10000);
            } catch (...) {
                // A stop is bounded by the session itself; nothing more to do here.
            }
        }
    }

    // Starts the controller on a fresh installation; its first pass runs on from here.
    ChatController& start(const RelayRuntime& relay) {
        configureFor(relay);
        return launch(relay);
    }

    // The app quits at once: the controller goes and its session stops without anyone waiting.
    void quit() { disposeController(); }

    // Starts the app again on the same keychain and database.
    ChatController& restart(const RelayRuntime& relay) { return launch(relay); }

private:
    ChatController& launch(const RelayRuntime& relay) {
        ChatControllerOptions options = controllerOptions(relay);
        options.apiOptions = meshRelayApiOptions(relay);
        options.peerSessionFactory = [this](std::shared_ptr<ApiClient> client, Group group,
                                            RtcSessionCallbacks callbacks) {
            RtcSessionOptions sessionOptions;
            GstWebRtcOptions loopback;
            loopback.loopbackOnly = true;
            sessionOptions.peerConnectionFactory = GstWebRtcPeerConnection::factory(loopback);
            sessionOptions.clock = clock;
            sessionOptions.timers = timers;
            sessionOptions.policyKey = relayPolicyKey();
            PeerSession built = makePeerSession(std::move(client), std::move(group), std::move(callbacks),
                                                std::move(sessionOptions));
            session = built.session;
            return built;
        };
        controller = std::make_unique<ChatController>(std::move(options));
        watchController();
        runTask(controller->initialize(), 15000);
        return *controller;
    }

public:
    std::vector<MessageRow> rows(const std::string& messageId) const {
        std::vector<MessageRow> found;
        for (MessageRow& row : controller->store->messages(*controller->activeGroup)) {
            if (row.messageId == messageId) {
                found.push_back(row);
            }
        }
        return found;
    }

    int shown(const std::string& text) const {
        return static_cast<int>(
            std::count_if(controller->messages.begin(), controller->messages.end(),
                          [&](const ChatMessage& message) { return message.text == text; }));
    }

    // The session runs and has authenticated exactly `peers` peers.
    bool meshAuthenticated(std::size_t peers) const {
        if (!session || session->stopped()) {
            return false;
        }
        const auto ids = session->peerIds();
        return ids.size() == peers && std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
                   return session->peerAuthenticated(id);
               });
    }

    std::string status() const { return session ? session->status() : "no session"; }
};

} // namespace lumaret::test
