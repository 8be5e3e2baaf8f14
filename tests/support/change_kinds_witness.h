/*
 * Checks that a ChatController's change notifications name every kind of state that actually
 * changed. On construction and after each changed signal, it takes a snapshot with one text per
 * change kind, built from the fields that kind covers. A notification fails the test for any kind
 * whose text differs from the previous snapshot but whose flag it leaves out. expectAllAnnounced
 * catches changes that no notification followed, and acceptWrites rebases after a test's own
 * writes; both do nothing once the QPointer finds the controller gone.
 */
#pragma once

#include "engine/chat_controller.h"

#include <QObject>
#include <QPointer>
#include <gtest/gtest.h>

#include <array>
#include <string>

namespace lumaret::test {

// Watches a controller's notifications: whatever changed since the previous one must be among
// the kinds the notification names, or a listener that follows only those kinds would keep a
// stale copy. Each kind's fields are written out as text and compared.
class ChangeKindsWitness {
public:
    using Change = ChatController::Change;
    using Changes = ChatController::Changes;

    explicit ChangeKindsWitness(const ChatController& controller) : _controller(&controller) {
        _last = _snapshot();
        // _context is the receiver, so the connection is cut when the witness is destroyed and the
        // captured this is never used afterwards.
        QObject::connect(&controller, &ChatController::changed, &_context, [this](Changes kinds) {
            const Snapshot now = _snapshot();
            for (std::size_t at = 0; at < kKinds.size(); ++at) {
                // Only a changed kind that is missing from the flags fails; naming extra,
                // unchanged kinds is allowed.
                if (now[at] != _last[at] && !kinds.testFlag(kKinds[at].kind)) {
                    ADD_FAILURE() << "a notification of kinds 0x" << std::hex << kinds.toInt() << std::dec
                                  << " leaves out " << kKinds[at].name << ", which changed:\n  from "
                                  << _last[at] << "\n  to   " << now[at];
                }
            }
            // The baseline moves on even after a failure, so each unannounced change is reported
            // once, not on every later notification.
            _last = now;
        });
    }
    // For a test that writes the controller's fields itself: those writes are not the controller's
    // to announce.
    void acceptWrites() {
        if (_controller) {
            _last = _snapshot();
        }
    }

    // Fails for every kind whose fields changed after the last notification: a change that no
    // notification has announced yet, which listeners would miss until some unrelated one.
    void expectAllAnnounced() {
        if (!_controller) {
            return;
        }
        const Snapshot now = _snapshot();
        for (std::size_t at = 0; at < kKinds.size(); ++at) {
            if (now[at] != _last[at]) {
                ADD_FAILURE() << "no notification announced the change of " << kKinds[at].name << ":\n  from "
                              << _last[at] << "\n  to   " << now[at];
            }
        }
    }

    // Copying is deleted because the connection captures this; a copy would hold a baseline that
    // no signal updates.
    ChangeKindsWitness(const ChangeKindsWitness&) = delete;
    ChangeKindsWitness& operator=(const ChangeKindsWitness&) = delete;

private:
    struct Kind {
        Change kind;
        const char* name;
    };
    // Slot positions come from this array's order, and _snapshot fills s[0] to s[7] by position,
    // so the two must be kept in step.
    static constexpr std::array<Kind, 8> kKinds{{
        {Change::Connection, "Connection"},
        {Change::Participation, "Participation"},
        {Change::Groups, "Groups"},
        {Change::ActiveGroup, "ActiveGroup"},
        {Change::Messages, "Messages"},
        {Change::Notice, "Notice"},
        {Change::Identity, "Identity"},
        {Change::Peers, "Peers"},
    }};
    using Snapshot = std::array<std::string, kKinds.size()>;

    static std::string flag(bool value) { return value ? "1" : "0"; }
    template <class T> static std::string optionalJson(const std::optional<T>& value) {
        return value ? compactJson(value->toJson()) : "-";
    }

    Snapshot _snapshot() const {
        const ChatController& c = *_controller;
        Snapshot s;
        // The client's address is included so that swapping in a new client counts as a Connection
        // change even when every other field matches.
        s[0] = flag(c.online) + "|" + c.server + "|" + c.registrationCode + "|" + flag(c.api != nullptr) +
               "|" + std::to_string(reinterpret_cast<std::uintptr_t>(c.api.get()));
        // Five flags are joined without separators; their fixed count keeps each one at a known
        // position.
        s[1] = flag(c.initialized) + flag(c.configuring()) + flag(c.policyRefreshing) +
               flag(c.viewingLocalHistory) + flag(c.participationAllowed()) + "|" +
               (c.policyBlock ? std::string(c.policyBlock->what()) : std::string("-"));
        for (const Group& group : c.groups) {
            s[2] += compactJson(group.toJson()) + ";";
        }
        s[2] += "|" + c.pendingNotificationGroupId.value_or("-") + "|";
        for (const std::string& id : c.unseenGroupIds) {
            s[2] += id + ";";
        }
        s[3] = optionalJson(c.activeGroup) + "|" + flag(c.isOwner()) + "|";
        for (const auto& [id, member] : c.members) {
            s[3] += compactJson(member.toJson()) + ";";
        }
        // Each message contributes its id, state, text, expired-alias flag and reaction summaries,
        // so a change to any of these shows under Messages.
        s[4] = flag(c.awaitingFirstSync) + "|" + std::to_string(c.quarantinedCount) + "|";
        for (const ChatMessage& m : c.messages) {
            s[4] += m.envelope.messageId + ":" + m.state + ":" + m.text + ":" + flag(m.expiredAlias);
            for (const ReactionSummary& r : m.reactions) {
                s[4] += ":" + r.emoji + std::to_string(r.count) + flag(r.mine);
            }
            s[4] += ";";
        }
        s[5] = c.notice.value_or("-");
        s[6] = (c.identity ? c.identity->deviceId : std::string("-")) + "|" +
               (c.encryptionIdentity ? c.encryptionIdentity->encryptionPublicKey : std::string("-")) + "|" +
               c.displayName + "|" + optionalJson(c.aliasRotation);
        const ConnectionReport& r = c.connectionReport;
        s[7] = flag(r.signalingConnected) + "|" + std::to_string(r.direct) + "|" + std::to_string(r.relay) +
               "|" + std::to_string(r.connecting) + "|" + std::to_string(r.lastConnectMs.value_or(-1)) + "|" +
               r.summary;
        return s;
    }

    QPointer<const ChatController> _controller;
    QObject _context;
    Snapshot _last;
};

} // namespace lumaret::test
