#pragma once

// A connected controller with one open group whose key and members sit in its stores, and a small
// in-process relay for that group's message routes: it numbers posted envelopes, answers a
// re-post of the same envelope with the first sequence number, serves pages after a cursor (or
// scripted pages), records acknowledgements, refuses a post whose signed nonce it saw before, and
// can refuse connections, drop a reply after storing or refuse chosen message IDs for good.

#include "engine/controller_fixture.h"

#include "core/async/completion.h"

#include <deque>

namespace lumaret::test {

// A keychain whose reads of one name go wrong after a number of good ones: `troubledReads` of them
// (or every later one, when negative) fail, or wait until `released` completes.
class KeychainWithTroubledReads : public MemorySecureStore {
public:
    enum class Trouble { Fail, Hold };

    QCoro::Task<std::optional<SecretBytes>> read(std::string name) override {
        if (name == troubledName && troubledReads != 0) {
            if (goodReadsLeft > 0) {
                --goodReadsLeft;
            } else {
                troubledReads -= troubledReads > 0 ? 1 : 0;
                if (trouble == Trouble::Fail) {
                    throw SecureStoreError("keyring busy");
                }
                ++held;
                co_await released;
            }
        }
        co_return co_await MemorySecureStore::read(std::move(name));
    }

    Trouble trouble = Trouble::Hold;
    std::string troubledName;
    int goodReadsLeft = 0;
    int troubledReads = 0;
    int held = 0; // reads that waited
    Completion released;
};

class ChatGroupFixture : public ControllerFixture {
protected:
    struct Relay {
        std::vector<Json> stored;       // envelope JSON with "seq" and "storedAt"
        std::vector<std::string> posts; // message IDs of every POST, re-posts included
        std::vector<std::int64_t> acks;
        std::deque<Json> pages; // when not empty, GET answers these in order
        bool refuse = false;    // every request's connection is closed unanswered
        int loseReplies = 0;    // the next N posts are stored, then the connection drops
        std::optional<std::pair<int, std::string>> mediaFailure; // status and code for every upload
        std::vector<std::int64_t> uploadTimes; // fake monotonic time of every upload request
        // Posts of these message IDs are refused for good, as when another message took the ID.
        std::set<std::string> conflicting;
        // Posts of these message IDs are neither stored nor answered: their connection closes.
        std::set<std::string> unanswered;
        int conflictPosts = 0;           // the next N posts are refused that way, whatever their ID
        std::set<QByteArray> postNonces; // a nonce seen again is refused as a replay
    };

    ChatGroupFixture() {
        service.setHandler([this](const RecordedRequest& request, const TestResponder& responder) {
            answerAsRelay(request, responder);
        });
    }

    // The relay of the open group: its listing, its messages and the fixture's other routes.
    void answerAsRelay(const RecordedRequest& request, const TestResponder& responder) {
        if (relay.refuse) {
            responder.close();
            return;
        }
        const std::string path = request.target.toStdString();
        // The reconnect pass lists the groups and refreshes each one's members: the open group
        // is listed as it was stored, with the members it was opened with.
        if (!group.groupId.empty() && request.method == "GET" && path == "/v1/groups") {
            responder.json(200, Json{{"groups", Json::array({group.toJson()})}});
            return;
        }
        if (!group.groupId.empty() && request.method == "GET" && path == "/v1/groups/" + group.groupId) {
            Json listing = group.toJson();
            listing["members"] = Json::array();
            for (const Member& member : listedMembers) {
                listing["members"].push_back(member.toJson());
            }
            responder.json(200, listing);
            return;
        }
        if (!group.groupId.empty() && path.starts_with("/v1/groups/" + group.groupId + "/")) {
            relayRoute(request, path.substr(("/v1/groups/" + group.groupId).size()), responder);
            return;
        }
        if (auto route = routes.find(path); route != routes.end()) {
            route->second(request, responder);
            return;
        }
        responder.json(404, Json{{"error", {{"code", "not_found"}, {"message", "没有这个接口"}}}});
    }

    // Requests still in flight may reach the service while the base fixture drains its events; the
    // relay handler above reads this fixture's members, which are gone by then.
    ~ChatGroupFixture() override {
        if (controller) {
            controller->dispose();
        }
        service.setHandler([](const RecordedRequest&, const TestResponder& responder) { responder.close(); });
    }

    void relayRoute(const RecordedRequest& request, const std::string& rest, const TestResponder& responder) {
        if (request.method == "POST" && rest == "/messages") {
            const Json body = parseJson(request.body.toStdString());
            const std::string id = body.at("messageId").get<std::string>();
            relay.posts.push_back(id);
            if (!relay.postNonces.insert(request.header("X-Nonce")).second) {
                responder.json(
                    401,
                    Json{{"error", {{"code", "replayed_nonce"}, {"message", "请求已被使用，请重新发送"}}}});
                return;
            }
            if (relay.unanswered.contains(id)) {
                responder.close();
                return;
            }
            if (relay.conflicting.contains(id) || relay.conflictPosts > 0) {
                relay.conflictPosts = std::max(relay.conflictPosts - 1, 0);
                responder.json(
                    409, Json{{"error",
                               {{"code", "message_conflict"}, {"message", "同一消息标识已用于不同内容"}}}});
                return;
            }
            Json* existing = nullptr;
            for (Json& entry : relay.stored) {
                existing = entry.at("messageId") == id ? &entry : existing;
            }
            if (!existing) {
                Json entry = body;
                entry["seq"] = std::int64_t(relay.stored.size()) + 1;
                entry["storedAt"] = clock->wallMs();
                relay.stored.push_back(entry);
                existing = &relay.stored.back();
            }
            if (relay.loseReplies > 0) {
                --relay.loseReplies;
                responder.close();
                return;
            }
            responder.json(200, Json{{"seq", existing->at("seq")}, {"storedAt", existing->at("storedAt")}});
            return;
        }
        if (request.method == "GET" && rest.starts_with("/messages?after=")) {
            if (!relay.pages.empty()) {
                const Json page = relay.pages.front();
                relay.pages.pop_front();
                responder.json(200, page);
                return;
            }
            const std::int64_t after = std::stoll(rest.substr(std::string("/messages?after=").size()));
            Json list = Json::array();
            std::int64_t next = after;
            for (const Json& entry : relay.stored) {
                if (entry.at("seq").get<std::int64_t>() > after) {
                    list.push_back(entry);
                    next = entry.at("seq").get<std::int64_t>();
                }
            }
            responder.json(200, Json{{"messages", list}, {"nextCursor", next}, {"hasMore", false}});
            return;
        }
        if (request.method == "PUT" && rest.starts_with("/media/")) {
            relay.uploadTimes.push_back(clock->monotonicMs());
            if (relay.mediaFailure) {
                responder.json(
                    relay.mediaFailure->first,
                    Json{{"error", {{"code", relay.mediaFailure->second}, {"message", "存储已满"}}}});
            } else {
                responder.json(200, Json::object());
            }
            return;
        }
        if (request.method == "POST" && rest == "/ack") {
            relay.acks.push_back(parseJson(request.body.toStdString()).at("seq").get<std::int64_t>());
            responder.json(200, Json::object());
            return;
        }
        responder.json(404, Json{{"error", {{"code", "not_found"}, {"message", "没有这个接口"}}}});
    }

    // Starts connected and opens a group of epoch 1 with the own device and `other` as members.
    void openGroup() {
        startConnected();
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        quietHealthChecks();
        group.groupId = crypto.uuidV4();
        group.server = controller->server;
        group.name = "周末小组";
        const Identity& own = *controller->identity;
        group.ownerId = own.deviceId;
        group.keyEpoch = 1;
        group.protocolVersion = 2;
        group.privacyEpoch = 2;
        controller->store->saveGroup(group);
        run(controller->store->saveKey(group, key.clone()));
        Member self;
        self.deviceId = own.deviceId;
        self.publicKey = own.publicKey;
        self.displayName = controller->displayName;
        Member peer;
        peer.deviceId = other.deviceId;
        peer.publicKey = other.publicKey;
        peer.displayName = "临时·ABCDEF";
        self.grantedKeyEpoch = group.keyEpoch;
        peer.grantedKeyEpoch = group.keyEpoch;
        listedMembers = {self, peer};
        controller->store->saveMembers(group, listedMembers, own.deviceId);
        ChatControllerProbe::holdGroupKey(*controller, group);
        controller->activeGroup = group;
        acceptDirectWrites();
    }

    // Gives the open group its listed members, as the member refresh that opening by hand skips
    // would.
    void takeListedMembers() {
        for (const Member& member : listedMembers) {
            controller->members[member.deviceId] = member;
        }
        acceptDirectWrites();
    }

    // A new installation and relay for the next row of a table of cases, with `withKeychain` as
    // its keychain when given.
    void reopenFresh(std::shared_ptr<MemorySecureStore> withKeychain = nullptr) {
        resetInstallation();
        if (withKeychain) {
            keychain = std::move(withKeychain);
        }
        relay = Relay();
        group = Group();
        controller.reset();
        openGroup();
    }

    // A text of `sender` as the relay would list it.
    Json relayEntry(const Identity& sender, const std::string& text, std::int64_t seq,
                    std::optional<std::string> messageId = std::nullopt, std::int64_t epoch = 1,
                    const SecretBytes* withKey = nullptr) {
        const Envelope envelope =
            crypto.encrypt(group.groupId, (withKey ? *withKey : key).view(), sender, epoch,
                           messageId.value_or(crypto.uuidV4()), "临时·ABCDEF", text);
        Json entry = envelope.toJson();
        entry["seq"] = seq;
        entry["storedAt"] = clock->wallMs();
        return entry;
    }

    std::map<std::string, MessageRow> rowsById() {
        std::map<std::string, MessageRow> rows;
        for (MessageRow& row : controller->store->messages(group)) {
            rows[row.messageId] = row;
        }
        return rows;
    }

    // Runs a send, then waits until the list, which catches up after it, shows `shown` messages.
    ::testing::AssertionResult sendUntilShown(QCoro::Task<> sending, std::size_t shown) {
        run(std::move(sending));
        if (waitUntil([&] { return controller->messages.size() == shown; }, 10000)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << "the list shows " << controller->messages.size() << " messages, not " << shown;
    }

    std::vector<std::string> shownTexts() const {
        std::vector<std::string> texts;
        for (const ChatMessage& message : controller->messages) {
            texts.push_back(message.text);
        }
        return texts;
    }

    CryptoService crypto;
    SecretBytes key = crypto.randomKey();
    Identity other = crypto.identity();
    Group group;
    std::vector<Member> listedMembers;
    Relay relay;
};

} // namespace lumaret::test
