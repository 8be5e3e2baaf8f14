/*
 * Tests of the chat controller's group handling: creating and joining groups, member listings,
 * handing out and rotating group keys, invitations and opening groups. The Groups fixture runs a
 * connected controller against a scripted service whose routes answer from shared fields (listing,
 * memberList, keysReply). A test edits those fields between calls and reads back what was posted
 * (keyPosts, Rotation::bodies). serveGroup installs the group and key routes, createOwnGroup
 * creates and opens an owned group on top of them, and serveRotations adds a rekey route that
 * applies rotations the way the relay does. OtherDevice plays a peer with its own crypto, so it
 * can unwrap the copies the controller makes for it. Routes capture the fixture and test locals,
 * so teardown disposes the controller before it clears them.
 */
#include "engine/controller_fixture.h"

using namespace lumaret;
using namespace lumaret::test;

namespace {

// Another device of the group: its own signing and key-distribution identities.
struct OtherDevice {
    // Members are initialised in declaration order, so crypto exists before identity and
    // encryption are drawn from it; reordering these fields would build the identities from an
    // unconstructed service.
    CryptoService crypto;
    Identity identity = crypto.identity();
    EncryptionIdentity encryption = crypto.encryptionIdentity();

    // A member-list entry as the service lists this device. grantedKeyEpoch is the last epoch
    // whose key the owner wrapped for it: member(0) in a group at epoch 1 counts as lacking the
    // key, and member(1) as holding it. Build 7, protocol 2 and privacy 2 are the values the
    // eligibility test lowers one at a time.
    Json member(std::int64_t grantedKeyEpoch = 0) const {
        return Json{{"deviceId", identity.deviceId},
                    {"publicKey", identity.publicKey},
                    {"displayName", "临时·PEER01"},
                    {"encryptionPublicKey", encryption.encryptionPublicKey},
                    {"clientBuild", 7},
                    {"protocolVersion", 2},
                    {"privacyEpoch", 2},
                    {"grantedKeyEpoch", grantedKeyEpoch}};
    }
};

// A peer session's stop that only counts (a plain function: the frame must not use the lambda's
// captures, which die with the session handle).
QCoro::Task<> countStop(int* stops) {
    // Touches only its parameter, which points at a local of the test that outlives the session;
    // the lambda that calls this is gone by the time the stop runs.
    ++*stops;
    co_return;
}

// The error body the service sends: only the code varies, and the controller's handling is judged
// by the status and code, never by this fixed message.
Json errorReply(const char* code) {
    return Json{{"error", {{"code", code}, {"message", "服务拒绝了请求"}}}};
}

// A connected controller and a service that keeps one group: its listing, its members, the key
// reply and what the controller posted.
class Groups : public ControllerFixture {
protected:
    // Peer sessions are stand-ins that keep the callbacks the controller handed them, so a test can
    // speak as the session (the relay's notice of new keys drops its socket).
    Groups() {
        // Ignores the client and the group; it keeps each session's callbacks in order in
        // `sessions`, so `sessions.back()` is the newest session. The returned session has no
        // underlying object, and its stop completes at once.
        peerSessionFactory = [this](std::shared_ptr<ApiClient>, Group, RtcSessionCallbacks callbacks) {
            sessions.push_back(std::move(callbacks));
            return PeerSession{nullptr, []() { return stopAtOnce(); }};
        };
    }

    // Static and capture-free, so its coroutine frame depends on nothing that the session handle
    // owns.
    static QCoro::Task<> stopAtOnce() { co_return; }

    // groupId starts as a fresh random ID per test; createOwnGroup replaces it with the ID the
    // controller itself posts, so every path built from it afterwards names the created group.
    void SetUp() override {
        startConnected();
        quietHealthChecks();
        groupId = controller->crypto.uuidV4();
    }

    // Requests still in flight may reach the service after the test: their routes capture this
    // fixture's members and the test's locals, so they go before either dies.
    ~Groups() override {
        // Disposing first stops the controller's pending work; only then are the routes cleared,
        // since they hold references to this fixture and to test locals.
        if (controller) {
            controller->dispose();
        }
        routes.clear();
    }

    // Both paths are built from groupId at call time, so they follow the ID that createOwnGroup
    // adopts.
    std::string keysPath() const { return "/v1/groups/" + groupId + "/keys"; }
    std::string rekeyPath() const { return "/v1/groups/" + groupId + "/rekey"; }

    // The controller's own device as the service would list it, with the controller's display name
    // and both public keys; AnAliasChangeReplacesTheOwnMemberEntry relies on this entry carrying
    // an encryption key.
    Json ownMember(std::int64_t grantedKeyEpoch = 0) const {
        return Json{{"deviceId", controller->identity->deviceId},
                    {"publicKey", controller->identity->publicKey},
                    {"displayName", controller->displayName},
                    {"encryptionPublicKey", controller->encryptionIdentity->encryptionPublicKey},
                    {"clientBuild", 7},
                    {"protocolVersion", 2},
                    {"privacyEpoch", 2},
                    {"grantedKeyEpoch", grantedKeyEpoch}};
    }

    // A listing entry whose minClientBuild 7 matches the clientBuild of every entry made by
    // member() and ownMember(); name, createdAt and lastSeq are the same in every test.
    Json groupObject(const std::string& ownerId, std::int64_t keyEpoch) const {
        return Json{{"groupId", groupId},   {"name", "读书会"},  {"ownerId", ownerId},
                    {"createdAt", 1000},    {"lastSeq", 0},      {"keyEpoch", keyEpoch},
                    {"protocolVersion", 2}, {"privacyEpoch", 2}, {"minClientBuild", 7}};
    }

    // Parsed from the current listing each time, so a test that edits listing["keyEpoch"] gets a
    // Group at the new epoch on its next call.
    Group group() const { return Group::fromJson(listing, controller->server); }

    // An invitation to the test's group as its owner would hand it out.
    Invite inviteFor(std::int64_t keyEpoch, ByteView key) const {
        // The secret is 32 random bytes and the invitation expires an hour (3600000 ms) after the
        // test clock's now. keyEpoch is the test's choice: an epoch of 0 is how the join test gets
        // refused before any request.
        Invite invite;
        invite.server = controller->server;
        invite.groupId = groupId;
        invite.name = "读书会";
        invite.inviteId = controller->crypto.uuidV4();
        invite.secret = b64(controller->crypto.randomBytes(32));
        invite.groupKey = b64(key);
        invite.expiresAt = clock->wallMs() + 3600000;
        invite.keyEpoch = keyEpoch;
        invite.protocolVersion = 2;
        invite.privacyEpoch = 2;
        invite.minClientBuild = 7;
        return invite;
    }

    // The group as a join knows it before the service answers.
    Group provisional() const {
        // Only the ID, server and epoch 1 are set: enough for storageId(), which names the pending
        // join key in the keychain, and for storedKey lookups before the service has confirmed the
        // join.
        Group g;
        g.groupId = groupId;
        g.server = controller->server;
        g.keyEpoch = 1;
        return g;
    }

    // keysReply starts with no wrapped copy, so a refresh finds no key of its own to take until a
    // test sets one. Both routes read listing, memberList and keysReply when a request arrives,
    // not when they are installed, so later edits show in later replies.
    void serveGroup(const std::string& ownerId, std::int64_t keyEpoch) {
        listing = groupObject(ownerId, keyEpoch);
        keysReply = Json{{"keyEpoch", keyEpoch}, {"wrappedKey", nullptr}};
        routes["/v1/groups/" + groupId] = [this](const RecordedRequest&, const TestResponder& r) {
            Json reply = listing;
            reply["members"] = memberList;
            r.json(200, reply);
        };
        // A GET fetches this device's wrapped copy; any other method is taken as the owner posting
        // copies for members, which is recorded in keyPosts and acknowledged.
        routes[keysPath()] = [this](const RecordedRequest& request, const TestResponder& r) {
            if (request.method == "GET") {
                r.json(200, keysReply);
                return;
            }
            keyPosts.push_back(parseJson(request.body.toStdString()));
            r.json(200, Json{{"stored", 1}});
        };
    }

    // Copies the key out of SecretBytes into plain Bytes so tests can compare it with raw keys and
    // with peerCopy; a missing key becomes nullopt, which also compares unequal to any key.
    std::optional<Bytes> storedKey(const Group& g, std::optional<std::int64_t> epoch = std::nullopt) {
        const std::optional<SecretBytes> key = runTask(controller->store->groupKey(g, epoch));
        return key ? std::optional<Bytes>(Bytes(key->view().begin(), key->view().end())) : std::nullopt;
    }

    // The group created by the controller itself, open, with `others` listed beside it.
    Group createOwnGroup(const std::vector<Json>& others) {
        // A POST adopts the group ID the controller generated, so serveGroup and every path built
        // afterwards match the created group; a GET lists whatever listing holds at that moment.
        routes["/v1/groups"] = [this](const RecordedRequest& request, const TestResponder& r) {
            if (request.method == "POST") {
                groupId = parseJson(request.body.toStdString()).at("groupId").get<std::string>();
                r.json(200, groupObject(controller->identity->deviceId, 1));
            } else {
                r.json(200, Json{{"groups", Json::array({listing})}});
            }
        };
        // The group is created before serveGroup fills listing and memberList, so the opening that
        // follows sees this device as owner at epoch 1, with the others beside it.
        const Group created = runTask(controller->createGroup("读书会"));
        serveGroup(controller->identity->deviceId, 1);
        memberList = Json::array({ownMember(1)});
        for (const Json& other : others) {
            memberList.push_back(other);
        }
        // Opening returns before its networking is done; without the wait below, requests from the
        // opening would land in counts a test takes later, such as keyPosts or requestsTo.
        runTask(controller->openGroup(created));
        // Opening starts the group's networking; let it settle before the test counts requests.
        EXPECT_TRUE(waitUntil([&] { return controller->runningTasks() == 0; }));
        return created;
    }

    // A rotation route that checks and applies the body as the relay does (a copy for a device the
    // listing does not name is refused; the owner's copy is served unless `serveOwnCopy` is off),
    // then answers, refuses with `refusal` instead, or leaves the request unanswered.
    struct Rotation {
        // Every rekey body in arrival order, refused ones included, so a test can compare a resend
        // with the first attempt or count how many rotations went out.
        std::vector<Json> bodies;
        bool serveOwnCopy = true;
        bool answer = true;
        std::optional<std::pair<int, std::string>> refusal;
        // The service applies the rotation and then answers with this error, as when the reply is
        // lost on the way back.
        std::optional<std::pair<int, std::string>> failAfterApplying; // the reply is lost
        // Runs after the rotation is applied and before any reply; tests drop the signalling
        // socket here or change `answer` for the next request.
        std::function<void()> beforeReply;
    };
    // `rotation` is captured by reference and must outlive the route; `others` is copied and lists
    // the peers that get the new epoch granted once a rotation applies.
    void serveRotations(Rotation& rotation, const std::vector<Json>& others) {
        routes[rekeyPath()] = [this, &rotation, others](const RecordedRequest& request,
                                                        const TestResponder& r) {
            const Json body = parseJson(request.body.toStdString());
            rotation.bodies.push_back(body);
            // A refusal answers before any check or change, so listing, keysReply and memberList
            // keep their values and a resend can still apply.
            if (rotation.refusal) {
                r.json(rotation.refusal->first, errorReply(rotation.refusal->second.c_str()));
                return;
            }
            // One wrapped copy for a device missing from the current memberList refuses the whole
            // body with nothing applied, as the relay does for a device that left.
            for (const Json& wrapped : body.at("wrappedKeys")) {
                const bool listed = std::any_of(memberList.begin(), memberList.end(), [&](const Json& m) {
                    return m.at("deviceId") == wrapped.at("recipientId");
                });
                if (!listed) {
                    r.json(400, errorReply("invalid_wrapped_key"));
                    return;
                }
            }
            // The body's expected epoch plus one is the epoch it makes. It applies only while the
            // listing is below that: with expectedKeyEpoch 1, next is 2, the first arrival moves
            // listing from 1 to 2, and an identical resend sees 2 < 2 fail, changes nothing and is
            // still answered.
            const std::int64_t next = body.at("expectedKeyEpoch").get<std::int64_t>() + 1;
            if (listing.at("keyEpoch").get<std::int64_t>() < next) {
                listing["keyEpoch"] = next;
                keysReply = Json{{"keyEpoch", next}, {"wrappedKey", nullptr}};
                for (const Json& wrapped : body.at("wrappedKeys")) {
                    // With serveOwnCopy off, keysReply keeps a null wrappedKey, so the owner must
                    // take the new key from its own pending rotation.
                    if (rotation.serveOwnCopy &&
                        wrapped.at("recipientId") == controller->identity->deviceId) {
                        keysReply["wrappedKey"] = wrapped;
                    }
                }
                // memberList is rebuilt from scratch: the own device and `others`, all granted the
                // new epoch; any device not in `others` drops out of later listings.
                memberList = Json::array({ownMember(next)});
                for (const Json& other : others) {
                    Json granted = other;
                    granted["grantedKeyEpoch"] = next;
                    memberList.push_back(granted);
                }
            }
            if (rotation.beforeReply) {
                rotation.beforeReply();
            }
            // When `answer` is false and no failure is set, neither branch replies and the request
            // stays unanswered.
            if (rotation.failAfterApplying) {
                r.json(rotation.failAfterApplying->first,
                       errorReply(rotation.failAfterApplying->second.c_str()));
            } else if (rotation.answer) {
                r.json(200, Json{{"rotationId", body.at("rotationId")}, {"keyEpoch", next}});
            }
        };
    }

    // The key a peer unwraps from the copy the rotation body holds for it.
    static std::optional<Bytes> peerCopy(const OtherDevice& peer, const Json& body,
                                         const std::string& ownerId, const std::string& ownerKey,
                                         const std::string& groupId) {
        // Finds the copy addressed to the peer and unwraps it with the peer's own keys, checked
        // against the owner's ID and public key; with no copy for the peer it gives nullopt, which
        // never equals a stored key.
        for (const Json& wrapped : body.at("wrappedKeys")) {
            if (wrapped.at("recipientId") == peer.identity.deviceId) {
                const SecretBytes key =
                    peer.crypto.unwrapGroupKey(peer.encryption, ownerId, groupId, ownerKey, peer.identity,
                                               WrappedGroupKey::fromJson(wrapped));
                return Bytes(key.view().begin(), key.view().end());
            }
        }
        return std::nullopt;
    }

    // Sorted, so a comparison does not depend on the order in which the controller wrapped the
    // copies.
    std::vector<std::string> recipients(const Json& body) const {
        std::vector<std::string> ids;
        for (const Json& wrapped : body.at("wrappedKeys")) {
            ids.push_back(wrapped.at("recipientId").get<std::string>());
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    std::string groupId;
    // What the group route and the group listing serve; tests edit its keyEpoch to make the
    // service look rotated or rolled back.
    Json listing;
    Json memberList = Json::array();
    // The reply to a GET of this device's key; the rekey routes overwrite it with the new epoch
    // and, when allowed, the owner's copy.
    Json keysReply;
    // Bodies of non-GET requests to the keys path, that is, the owner's grants of wrapped keys to
    // members.
    std::vector<Json> keyPosts;
    // One entry per peer session the controller starts; each createOwnGroup opening adds one, and
    // each completed rotation adds one for the new epoch.
    std::vector<RtcSessionCallbacks> sessions;
};

TEST_F(Groups, CreateGroupChecksTheNameAndStoresTheKeyFirst) {
    std::vector<Json> posted;
    Json replyGroupId;
    // Echoes the posted ID and name unless replyGroupId is set, which makes the reply describe
    // another group.
    routes["/v1/groups"] = [&](const RecordedRequest& request, const TestResponder& r) {
        const Json body = parseJson(request.body.toStdString());
        posted.push_back(body);
        Json reply = groupObject(controller->identity->deviceId, 1);
        reply["groupId"] = replyGroupId.is_null() ? body.at("groupId") : replyGroupId;
        reply["name"] = body.at("name");
        r.json(200, reply);
    };
    struct Case {
        std::string name;
        std::optional<std::string> stored; // none: refused
    };
    // Names are trimmed before the length check: "  读书会  " is stored as "读书会", 60 characters pass,
    // 61 fail, and blank or empty names fail once trimmed.
    const std::vector<Case> cases = {
        {"  读书会  ", "读书会"},
        {std::string(60, 'a'), std::string(60, 'a')},
        {std::string(61, 'a'), std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = posted.size();
        if (!c.stored) {
            // A refused name fails before any request: posted.size() stays where it was.
            auto refused = runFailure<FormatError>(controller->createGroup(c.name));
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->message(), "群名称需要 1～60 个字符");
            EXPECT_EQ(posted.size(), before);
            continue;
        }
        const Group created = runTask(controller->createGroup(c.name));
        ASSERT_EQ(posted.size(), before + 1);
        EXPECT_EQ(posted.back().at("name"), *c.stored);
        EXPECT_EQ(created.name, *c.stored);
        EXPECT_EQ(created.keyEpoch, 1);
        // The key is in the store by the time createGroup returns, and the group can be sent to at
        // once.
        EXPECT_TRUE(storedKey(created).has_value());
        EXPECT_TRUE(controller->canSendToGroup(created));
        EXPECT_TRUE(std::any_of(controller->groups.begin(), controller->groups.end(),
                                [&](const Group& g) { return g.groupId == created.groupId; }));
    }

    // A reply about another group is refused and not stored.
    const std::size_t listed = controller->groups.size();
    // From here on every reply names a random group, so creation must fail without listing or
    // storing anything.
    replyGroupId = controller->crypto.uuidV4();
    auto refused = runFailure<FormatError>(controller->createGroup("别的群"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(controller->groups.size(), listed);
    EXPECT_EQ(controller->store->groups(controller->server).size(), listed);
}

TEST_F(Groups, JoinKeepsOrDropsThePendingKeyByTheKindOfFailure) {
    const Bytes key = controller->crypto.randomBytes(32);
    const std::string joinPath = "/v1/groups/" + groupId + "/join";
    // 200 answers with the group, 403 refuses the invite secret, and any other status is reported
    // as an outage.
    int status = 403;
    std::vector<Json> joins;
    routes[joinPath] = [&](const RecordedRequest& request, const TestResponder& r) {
        joins.push_back(parseJson(request.body.toStdString()));
        if (status == 200) {
            r.json(200, groupObject("owner", 1));
        } else {
            r.json(status, errorReply(status == 403 ? "invite_secret_invalid" : "unavailable"));
        }
    };
    // The keychain entry where a join parks the invitation's key for epoch 1 until the service
    // confirms membership.
    const std::string pendingName = pendingGroupKeyName(provisional().storageId(), 1);

    // Refused before any request.
    auto outdated = runFailure<ApiException>(controller->join(inviteFor(0, key)));
    ASSERT_TRUE(outdated);
    EXPECT_EQ(outdated->message(), "此邀请码属于旧版或尚未支持的群，请群主更新群密钥后提供新邀请码");
    Invite elsewhere = inviteFor(1, key);
    elsewhere.server = "https://other.example.com";
    auto otherService = runFailure<ApiException>(controller->join(elsewhere));
    ASSERT_TRUE(otherService);
    EXPECT_EQ(otherService->message(), "请先在连接设置中切换到邀请码对应的服务");
    EXPECT_TRUE(joins.empty());

    // A refusal leaves no pending key; an outage keeps it for the next listing.
    status = 403;
    auto refused = runFailure<ApiException>(controller->join(inviteFor(1, key)));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status(), 403);
    EXPECT_FALSE(keychain->entries.contains(pendingName));
    EXPECT_FALSE(storedKey(provisional()));

    // An outage may have joined on the service side, so the key stays pending; the listing below
    // that includes the group turns it into the stored key.
    status = 503;
    ASSERT_TRUE(runFailure<ApiException>(controller->join(inviteFor(1, key))));
    EXPECT_TRUE(keychain->entries.contains(pendingName));
    EXPECT_FALSE(storedKey(provisional()));
    listing = groupObject("owner", 1);
    routes["/v1/groups"] = [&](const RecordedRequest&, const TestResponder& r) {
        r.json(200, Json{{"groups", Json::array({listing})}});
    };
    runTask(controller->refreshGroups());
    EXPECT_EQ(storedKey(provisional()), key) << "the listing confirms the join and promotes the key";
    EXPECT_FALSE(keychain->entries.contains(pendingName));

    // The key now stored: the same key in the other alphabet, padded, is accepted; another refused.
    status = 200;
    // The same bytes in the standard base64 alphabet, padded, count as the stored key, so the join
    // goes ahead and posts the secret and epoch 1.
    Invite sameKey = inviteFor(1, key);
    sameKey.groupKey = standardBase64(key);
    const Group joined = runTask(controller->join(sameKey));
    EXPECT_EQ(joined.groupId, groupId);
    EXPECT_TRUE(controller->canSendToGroup(joined));
    EXPECT_EQ(joins.back().at("secret"), sameKey.secret);
    EXPECT_EQ(joins.back().at("keyEpoch"), 1);

    const std::size_t sent = joins.size();
    // A different key for a group that already has one is refused before any request, and neither
    // the stored key nor the pending entry changes.
    Invite otherKey = inviteFor(1, key);
    otherKey.groupKey = b64(controller->crypto.randomBytes(32));
    auto mismatch = runFailure<ApiException>(controller->join(otherKey));
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->message(), "此邀请码与本机已有群密钥不一致，已拒绝覆盖");
    EXPECT_EQ(joins.size(), sent);
    EXPECT_EQ(storedKey(provisional()), key);
    EXPECT_FALSE(keychain->entries.contains(pendingName));
}

// A join lists the group and accepts its key in one notification; the open chat's messages,
// the notice and the connection are not said to change.
TEST_F(Groups, JoinNotifiesTheGroupsOnce) {
    routes["/v1/groups/" + groupId + "/join"] = [&](const RecordedRequest&, const TestResponder& r) {
        r.json(200, groupObject("owner", 1));
    };
    // Collects the flags of every `changed` emission; exactly one emission, carrying all three
    // flags, is expected.
    std::vector<ChatController::Changes> heard;
    QObject listening;
    QObject::connect(controller.get(), &ChatController::changed, &listening,
                     [&](ChatController::Changes kinds) { heard.push_back(kinds); });
    runTask(controller->join(inviteFor(1, controller->crypto.randomBytes(32))));
    ASSERT_EQ(controller->groups.size(), 1u);
    using Change = ChatController::Change;
    EXPECT_EQ(heard, (std::vector<ChatController::Changes>{Change::Groups | Change::ActiveGroup |
                                                           Change::Participation}));
}

TEST_F(Groups, JoinRefusesAReplyAboutAnotherGroup) {
    routes["/v1/groups/" + groupId + "/join"] = [&](const RecordedRequest&, const TestResponder& r) {
        // A reply about a different group must leave nothing behind: no key, no group in memory or
        // in the store.
        Json other = groupObject("owner", 1);
        other["groupId"] = controller->crypto.uuidV4();
        r.json(200, other);
    };
    ASSERT_TRUE(runFailure<FormatError>(controller->join(inviteFor(1, controller->crypto.randomBytes(32)))));
    EXPECT_FALSE(storedKey(provisional()));
    EXPECT_TRUE(controller->groups.empty());
    EXPECT_TRUE(controller->store->groups(controller->server).empty());
}

TEST_F(Groups, HostileListingsAreRefusedBeforeAnythingIsStored) {
    const OtherDevice peer;
    // The peer owns the group at epoch 4, and the own entry has no granted epoch; the first
    // refresh stores both members.
    serveGroup(peer.identity.deviceId, 4);
    memberList = Json::array({ownMember(), peer.member()});
    runTask(ChatControllerProbe::refreshMembers(*controller, group()));
    const std::vector<Member> stored = controller->store->members(group());
    ASSERT_EQ(stored.size(), 2u);
    for (const Member& member : stored) {
        if (member.deviceId == controller->identity->deviceId) {
            EXPECT_EQ(member.displayName, "匿名成员") << "the own temporary ID is never stored";
        }
    }

    // A lower key epoch than the stored one.
    listing["keyEpoch"] = 3;
    auto rollback = runFailure<FormatError>(ChatControllerProbe::refreshMembers(*controller, group()));
    ASSERT_TRUE(rollback);
    EXPECT_EQ(rollback->message(), "群密钥版本发生回退，已停止同步");
    ASSERT_EQ(controller->store->groups(controller->server).size(), 1u);
    EXPECT_EQ(controller->store->groups(controller->server)[0].keyEpoch, 4);

    // A member whose device ID is not the hash of its key.
    listing["keyEpoch"] = 4;
    // The impostor's keys listed under the peer's device ID: the ID does not match the key, so the
    // listing is refused and the stored members stay as before.
    const OtherDevice impostor;
    Json forged = impostor.member();
    forged["deviceId"] = peer.identity.deviceId;
    memberList = Json::array({ownMember(), forged});
    auto invalid = runFailure<FormatError>(ChatControllerProbe::refreshMembers(*controller, group()));
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->message(), "群成员身份无效");
    EXPECT_EQ(controller->store->members(group()), stored);
}

TEST_F(Groups, OwnerWrapsTheKeyOnlyForEligibleMembersThatLackIt) {
    // Six peers, of which only newcomer is eligible: granted already holds epoch 1, noKey has no
    // encryption key, and the others are each one step below build 7, protocol 2 or privacy 2.
    const OtherDevice newcomer, granted, noKey, oldBuild, oldProtocol, oldPrivacy;
    Json withoutKey = noKey.member();
    withoutKey.erase("encryptionPublicKey");
    Json build6 = oldBuild.member();
    build6["clientBuild"] = 6;
    Json protocol1 = oldProtocol.member();
    protocol1["protocolVersion"] = 1;
    Json privacy1 = oldPrivacy.member();
    privacy1["privacyEpoch"] = 1;
    const Group created =
        createOwnGroup({newcomer.member(0), granted.member(1), withoutKey, build6, protocol1, privacy1});
    // Cleared so that posts made while the group was opened do not count; grantPendingKeys must
    // post once, with a single copy.
    keyPosts.clear();
    runTask(controller->grantPendingKeys());

    ASSERT_EQ(keyPosts.size(), 1u);
    EXPECT_EQ(keyPosts[0].at("keyEpoch"), 1);
    const Json& wrapped = keyPosts[0].at("wrappedKeys");
    ASSERT_EQ(wrapped.size(), 1u);
    EXPECT_EQ(wrapped[0].at("recipientId"), newcomer.identity.deviceId);
    std::vector<std::string> keys;
    // items() follows the Json type's own order, so the expectation pins the exact fields of a
    // wrapped key and their order.
    for (const auto& [name, value] : wrapped[0].items()) {
        keys.push_back(name);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "keyEpoch", "senderId", "recipientId", "recipientKey",
                                              "ephemeralKey", "nonce", "ciphertext", "signature"}));
    // The newcomer unwraps with its own keys against the owner's identity and gets the key the
    // controller stored for the group.
    const SecretBytes unwrapped = newcomer.crypto.unwrapGroupKey(
        newcomer.encryption, controller->identity->deviceId, created.groupId, controller->identity->publicKey,
        newcomer.identity, WrappedGroupKey::fromJson(wrapped[0]));
    EXPECT_EQ(Bytes(unwrapped.view().begin(), unwrapped.view().end()), storedKey(created));
    EXPECT_TRUE(controller->isOwner());
}

TEST_F(Groups, MemberObtainsTheKeyTheOwnerWrappedForIt) {
    const OtherDevice owner;
    serveGroup(owner.identity.deviceId, 2);
    memberList = Json::array({owner.member(2), ownMember()});
    const Bytes key = owner.crypto.randomBytes(32);
    // The service answers another epoch than the listing: nothing is taken.
    keysReply = Json{{"keyEpoch", 3}, {"wrappedKey", nullptr}};
    auto moved = runFailure<ApiException>(ChatControllerProbe::refreshMembers(*controller, group()));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->message(), "群密钥已更新，请重新同步");

    // A real copy wrapped by the owner for this device's encryption key at epoch 2.
    keysReply = Json{
        {"keyEpoch", 2},
        {"wrappedKey", owner.crypto
                           .wrapGroupKey(groupId, key, 2, controller->identity->deviceId,
                                         controller->encryptionIdentity->encryptionPublicKey, owner.identity)
                           .toJson()}};
    // Two refreshes at once share one acquisition.
    auto first = start(ChatControllerProbe::refreshMembers(*controller, group()));
    auto second = start(ChatControllerProbe::refreshMembers(*controller, group()));
    ASSERT_TRUE(waitUntil([&] { return first.isDone() && second.isDone(); }));
    EXPECT_FALSE(first.hasFailed());
    EXPECT_FALSE(second.hasFailed());
    EXPECT_EQ(requestsTo(keysPath()), 2) << "one for the refused epoch, one shared by both refreshes";
    EXPECT_EQ(storedKey(group()), key);
    EXPECT_TRUE(ChatControllerProbe::keyAccepted(*controller, group()));
    EXPECT_TRUE(controller->canSendToGroup(group()));
    EXPECT_FALSE(controller->isOwner());
    // rekeyActiveGroup with no open group returns without a request; once a group is open, a
    // non-owner is refused with an error.
    runTask(controller->rekeyActiveGroup()); // no open group: nothing to rotate
    EXPECT_EQ(requestsTo(rekeyPath()), 0);
    runTask(controller->openGroup(group()));
    drainEvents();
    auto refused = runFailure<ApiException>(controller->rekeyActiveGroup());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message(), "只有群主可以更新群密钥");
}

TEST_F(Groups, InterruptedRotationIsResentUnchangedAndFinishedOnceTheNewKeyIsStored) {
    const OtherDevice peer;
    const Group created = createOwnGroup({peer.member(1)});
    const std::string pendingName = pendingRekeyName(created.storageId());
    std::vector<QByteArray> bodies;
    enum class Outcome { Refuse, ApplyButFail, Apply };
    Outcome outcome = Outcome::Refuse;
    // Refuse answers 503 without applying; ApplyButFail applies (epoch, own copy, members) and
    // then answers 503; Apply applies and answers.
    routes[rekeyPath()] = [&](const RecordedRequest& request, const TestResponder& r) {
        bodies.push_back(request.body);
        if (outcome == Outcome::Refuse) {
            r.json(503, errorReply("unavailable"));
            return;
        }
        const Json body = parseJson(request.body.toStdString());
        const std::int64_t next = body.at("expectedKeyEpoch").get<std::int64_t>() + 1;
        listing["keyEpoch"] = next;
        for (const Json& wrapped : body.at("wrappedKeys")) {
            if (wrapped.at("recipientId") == controller->identity->deviceId) {
                keysReply = Json{{"keyEpoch", next}, {"wrappedKey", wrapped}};
            }
        }
        memberList = Json::array({ownMember(next), peer.member(next)});
        if (outcome == Outcome::ApplyButFail) {
            r.json(503, errorReply("unavailable"));
        } else {
            r.json(200, Json{{"rotationId", body.at("rotationId")}, {"keyEpoch", next}});
        }
    };

    // The failed first attempt leaves the rotation stored under pendingName: expected epoch 1,
    // with copies for the own device and the peer.
    ASSERT_TRUE(runFailure<ApiException>(controller->rekeyActiveGroup()));
    ASSERT_EQ(bodies.size(), 1u);
    const std::optional<Json> pending = controller->store->readState(pendingName);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->at("expectedKeyEpoch"), 1);
    EXPECT_EQ(pending->at("wrappedKeys").size(), 2u) << "the own device and the peer";

    // The service applies the resent rotation but its reply is lost.
    outcome = Outcome::ApplyButFail;
    // The retry resends the stored body byte for byte, and after a second failure the pending
    // state is unchanged.
    ASSERT_TRUE(runFailure<ApiException>(controller->rekeyActiveGroup()));
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[1], bodies[0]) << "a retry resends the identical rotation";
    EXPECT_EQ(controller->store->readState(pendingName), pending);

    // The next rotation finds the service at the new epoch: it only takes the key and cleans up.
    outcome = Outcome::Apply;
    // The service is already at epoch 2, so no body goes out: the controller takes its copy from
    // keysReply and deletes the pending rotation.
    runTask(controller->rekeyActiveGroup());
    EXPECT_EQ(bodies.size(), 2u);
    EXPECT_FALSE(controller->store->readState(pendingName));
    ASSERT_TRUE(controller->activeGroup);
    EXPECT_EQ(controller->activeGroup->keyEpoch, 2);
    const std::optional<Bytes> newKey = storedKey(*controller->activeGroup);
    ASSERT_TRUE(newKey);
    EXPECT_NE(newKey, storedKey(created));
    EXPECT_TRUE(controller->canSendToGroup(*controller->activeGroup));
    // The peer's copy from the pending body unwraps to the key the owner now stores, so both ends
    // hold the same epoch-2 key.
    const Json peerCopy = [&] {
        for (const Json& wrapped : pending->at("wrappedKeys")) {
            if (wrapped.at("recipientId") == peer.identity.deviceId) {
                return wrapped;
            }
        }
        return Json();
    }();
    ASSERT_FALSE(peerCopy.is_null());
    const SecretBytes peerKey = peer.crypto.unwrapGroupKey(
        peer.encryption, controller->identity->deviceId, created.groupId, controller->identity->publicKey,
        peer.identity, WrappedGroupKey::fromJson(peerCopy));
    EXPECT_EQ(Bytes(peerKey.view().begin(), peerKey.view().end()), newKey);

    // A completed rotation starts a fresh one with a new rotation ID.
    runTask(controller->rekeyActiveGroup());
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_NE(parseJson(bodies[2].toStdString()).at("rotationId"), pending->at("rotationId"));
    EXPECT_EQ(parseJson(bodies[2].toStdString()).at("expectedKeyEpoch"), 2);
    EXPECT_EQ(controller->activeGroup->keyEpoch, 3);
    EXPECT_FALSE(controller->store->readState(pendingName));
}

TEST_F(Groups, InvitationsCarryTheKeyAndOnlyTheSecretsHashReachesTheService) {
    const Group created = createOwnGroup({});
    std::vector<Json> posted;
    routes["/v1/groups/" + groupId + "/invites"] = [&](const RecordedRequest& request,
                                                       const TestResponder& r) {
        posted.push_back(parseJson(request.body.toStdString()));
        r.json(200, Json{{"ok", true}});
    };
    const Invite invite = runTask(controller->createInvite(created));
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].at("inviteId"), invite.inviteId);
    // Invitations last a day (86400000 ms) and allow 49 uses. The service gets only the hash of
    // the decoded secret; the search of the whole dump shows the secret text itself is never sent.
    EXPECT_EQ(posted[0].at("expiresAt"), clock->wallMs() + 86400000);
    EXPECT_EQ(posted[0].at("maxUses"), 49);
    EXPECT_EQ(posted[0].at("keyEpoch"), 1);
    EXPECT_EQ(posted[0].at("secretHash"), controller->crypto.hash(unb64(invite.secret)));
    EXPECT_EQ(posted[0].dump().find(invite.secret), std::string::npos);
    EXPECT_EQ(unb64(invite.groupKey), storedKey(created));
    EXPECT_EQ(invite.expiresAt, clock->wallMs() + 86400000);
    ASSERT_EQ(controller->store->invitations(created).size(), 1u);

    // Round trip through the compact encoding keeps the group and its key.
    const Invite parsed = controller->parseInvite(invite.encodeCompact());
    EXPECT_EQ(parsed.groupId, created.groupId);
    EXPECT_EQ(parsed.groupKey, invite.groupKey);

    int deletes = 0;
    // Counts only DELETE requests; one revoke must send exactly one and drop the stored
    // invitation.
    routes["/v1/groups/" + groupId + "/invites/" + invite.inviteId] = [&](const RecordedRequest& request,
                                                                          const TestResponder& r) {
        deletes += request.method == "DELETE" ? 1 : 0;
        r.json(200, Json{{"revoked", true}});
    };
    runTask(controller->revokeInvite(created, invite.inviteId));
    EXPECT_EQ(deletes, 1);
    EXPECT_TRUE(controller->store->invitations(created).empty());
}

TEST_F(Groups, OpeningAGroupShowsTheOwnEntryAndTheLaterOpeningWins) {
    const OtherDevice owner;
    serveGroup(owner.identity.deviceId, 1);
    // The service lists only the owner; the own entry checked below comes from the controller
    // itself, under its current display name.
    memberList = Json::array({owner.member(1)});
    const Group first = group();
    runTask(ChatControllerProbe::refreshMembers(*controller, first));

    runTask(controller->openGroup(first));
    ASSERT_TRUE(controller->activeGroup);
    ASSERT_TRUE(controller->members.contains(controller->identity->deviceId));
    EXPECT_EQ(controller->members.at(controller->identity->deviceId).displayName, controller->displayName);
    EXPECT_TRUE(controller->members.contains(owner.identity.deviceId));
    EXPECT_FALSE(controller->isOwner());

    Group second = first;
    second.groupId = controller->crypto.uuidV4();
    // Two openings started back to back: the later one decides the active group, and the first
    // group's members are not left in the map.
    auto opening = start(controller->openGroup(first));
    auto later = start(controller->openGroup(second));
    ASSERT_TRUE(waitUntil([&] { return opening.isDone() && later.isDone(); }));
    drainEvents();
    ASSERT_TRUE(controller->activeGroup);
    EXPECT_EQ(controller->activeGroup->groupId, second.groupId);
    EXPECT_FALSE(controller->members.contains(owner.identity.deviceId));
}

TEST_F(Groups, ANewKeyEpochInTheListingStopsThePeerMeshOfTheOldOne) {
    const OtherDevice owner;
    serveGroup(owner.identity.deviceId, 1);
    memberList = Json::array({owner.member(1), ownMember(1)});
    routes["/v1/groups"] = [&](const RecordedRequest&, const TestResponder& r) {
        r.json(200, Json{{"groups", Json::array({listing})}});
    };
    runTask(controller->refreshGroups());
    runTask(controller->openGroup(group()));
    ASSERT_TRUE(waitUntil([&] { return controller->runningTasks() == 0; }));
    int stops = 0;
    // The current session's stop counts into `stops`, so the drop below can be seen to stop it
    // exactly once.
    ChatControllerProbe::setPeerSession(*controller,
                                        PeerSession{nullptr, [&stops]() { return countStop(&stops); }});

    // The same epoch again keeps the mesh; a later one ends it.
    runTask(controller->refreshGroups());
    EXPECT_TRUE(ChatControllerProbe::hasPeerSession(*controller));
    // A higher epoch in the listing ends the mesh of epoch 1 and moves the active group to 2,
    // whose key this device does not hold yet.
    listing["keyEpoch"] = 2;
    runTask(controller->refreshGroups());
    EXPECT_FALSE(ChatControllerProbe::hasPeerSession(*controller));
    EXPECT_TRUE(waitUntil([&] { return stops == 1; }));
    ASSERT_TRUE(controller->activeGroup);
    EXPECT_EQ(controller->activeGroup->keyEpoch, 2);
    EXPECT_FALSE(controller->canSendToGroup(*controller->activeGroup)) << "no key of epoch 2 yet";
}

TEST_F(Groups, ARotationTheServiceAcceptedCompletesWhateverTheConnectionDoes) {
    const OtherDevice peer;
    struct Case {
        const char* name;
        bool replyLost;
    };
    // The relay's notice of the new keys drops the signalling socket while it answers the rotation:
    // the reply still comes on the old connection, or the connection is replaced meanwhile (a
    // network change) and the reply is lost with its transport.
    for (const Case& c :
         {Case{"reply after the socket dropped", false}, Case{"reply lost with the transport", true}}) {
        SCOPED_TRACE(c.name);
        // Cleared so that the new group's opening is the only session counted; each pass creates a
        // new group with its own ID.
        sessions.clear();
        createOwnGroup({peer.member(1)});
        ASSERT_EQ(sessions.size(), 1u);
        ASSERT_TRUE(controller->activeGroup);
        const std::string pendingName = pendingRekeyName(controller->activeGroup->storageId());
        Rotation rotation;
        serveRotations(rotation, {peer.member(1)});
        std::optional<PendingResult<void>> replaced;
        // On the first body, the newest session reports its drop. A kept reply still answers; a
        // lost reply stays unanswered, and a reconnect starts. The resend after the reconnect
        // always gets its answer.
        rotation.beforeReply = [&] {
            if (rotation.bodies.size() == 1) {
                sessions.back().onConnectionLost();
                rotation.answer = !c.replyLost;
                if (c.replyLost) {
                    replaced = start(controller->retryConnection());
                }
            } else {
                rotation.answer = true;
            }
        };

        PendingResult<void> rotating = start(controller->rekeyActiveGroup());
        ASSERT_TRUE(waitUntil([&] { return rotating.isDone(); }));
        EXPECT_FALSE(rotating.hasFailed()) << messageOf(rotating.error());
        // A lost reply costs one identical resend, and either way the stored key equals the peer's
        // copy from the first body.
        ASSERT_EQ(rotation.bodies.size(), c.replyLost ? 2u : 1u);
        EXPECT_EQ(rotation.bodies.back(), rotation.bodies.front()) << "a resend is the identical rotation";
        ASSERT_TRUE(controller->activeGroup);
        EXPECT_EQ(controller->activeGroup->keyEpoch, 2);
        EXPECT_EQ(storedKey(*controller->activeGroup),
                  peerCopy(peer, rotation.bodies.front(), controller->identity->deviceId,
                           controller->identity->publicKey, groupId));
        EXPECT_TRUE(controller->canSendToGroup(*controller->activeGroup));
        EXPECT_FALSE(controller->store->readState(pendingName));
        // A replaced connection's teardown ends before the next request goes out.
        ASSERT_TRUE(waitUntil([&] { return controller->runningTasks() == 0; }));

        // The next rotation makes a new key of its own.
        rotation.beforeReply = nullptr;
        runTask(controller->rekeyActiveGroup());
        ASSERT_EQ(rotation.bodies.size(), c.replyLost ? 3u : 2u);
        EXPECT_NE(rotation.bodies.back().at("rotationId"), rotation.bodies.front().at("rotationId"));
        EXPECT_EQ(controller->activeGroup->keyEpoch, 3);
        EXPECT_TRUE(controller->canSendToGroup(*controller->activeGroup));
    }
}

// The relay's notice of the new keys drops the owner's own signalling socket too. That drop is
// the rotation's doing, not an outage: no failure banner, no backoff wait, no new connection; the
// peer mesh starts again under the new epoch as the rotation completes.
TEST_F(Groups, TheSocketDropOfTheOwnersOwnRotationIsNoOutage) {
    const OtherDevice peer;
    createOwnGroup({peer.member(1)});
    // The group's message list is served too, so the connection starts out without a fault.
    routes["/v1/groups/" + groupId + "/messages?after=0&limit=100"] = [](const RecordedRequest&,
                                                                         const TestResponder& r) {
        r.json(200, Json{{"messages", Json::array()}, {"nextCursor", 0}, {"hasMore", false}});
    };
    // A clean start: connected, error cleared, no retry pending, so any notice or retry seen later
    // comes from the rotation.
    runTask(controller->retryConnection());
    ASSERT_TRUE(waitUntil([&] { return controller->runningTasks() == 0; }));
    controller->clearError();
    ASSERT_FALSE(ChatControllerProbe::retryPending(*controller));
    Rotation rotation;
    serveRotations(rotation, {peer.member(1)});

    struct Case {
        const char* name;
        bool dropBeforeReply; // else the old session reports the drop after the rotation ended
    };
    // Both cases rotate the same group, so the expected epoch goes 2, then 3.
    std::int64_t epoch = 1;
    for (const Case& c :
         {Case{"drop before the reply", true}, Case{"drop after the rotation ended", false}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ChatControllerProbe::hasPeerSession(*controller));
        const std::size_t sessionsBefore = sessions.size();
        // A copy of the callbacks of the session that exists before the rotation; its drop is
        // reported either from inside the route or after the rotation has returned.
        RtcSessionCallbacks old = sessions.back();
        const std::size_t postsBefore = rotation.bodies.size();
        rotation.beforeReply = [&] {
            if (c.dropBeforeReply) {
                old.onConnectionLost();
            }
        };
        const std::int64_t generation = ChatControllerProbe::connectionGeneration(*controller);
        std::vector<std::optional<std::string>> notices;
        // Records the notice at every change. There is no context object, so the explicit
        // disconnect below is what keeps the lambda from outliving the locals it captures.
        const auto connection = QObject::connect(controller.get(), &ChatController::changed,
                                                 [&] { notices.push_back(controller->notice); });

        runTask(controller->rekeyActiveGroup());
        if (!c.dropBeforeReply) {
            old.onConnectionLost();
        }
        ASSERT_TRUE(waitUntil([&] { return controller->runningTasks() == 0; }));
        QObject::disconnect(connection);

        ASSERT_TRUE(controller->activeGroup);
        EXPECT_EQ(controller->activeGroup->keyEpoch, ++epoch);
        EXPECT_EQ(rotation.bodies.size(), postsBefore + 1) << "the rotation went once";
        EXPECT_FALSE(notices.empty());
        for (const std::optional<std::string>& notice : notices) {
            EXPECT_FALSE(notice.has_value()) << *notice;
        }
        EXPECT_TRUE(controller->online);
        EXPECT_FALSE(ChatControllerProbe::retryPending(*controller));
        // The same connection generation means the drop started no new connection; the single new
        // session is the mesh of the new epoch.
        EXPECT_EQ(ChatControllerProbe::connectionGeneration(*controller), generation);
        ASSERT_EQ(sessions.size(), sessionsBefore + 1) << "a session for the new epoch, at once";
        EXPECT_TRUE(ChatControllerProbe::hasPeerSession(*controller));
        EXPECT_TRUE(sessions.back().mayParticipate());
    }
}

TEST_F(Groups, ARotationWrapsOnlyForListedDevicesAndOneRefusedForGoodStartsOverNextTime) {
    const OtherDevice stays, left;
    const Group created = createOwnGroup({stays.member(1), left.member(1)});
    ASSERT_EQ(controller->store->members(created).size(), 3u);
    const std::string pendingName = pendingRekeyName(created.storageId());
    // The device that left is no longer listed; its row stays for display.
    memberList = Json::array({ownMember(1), stays.member(1)});
    Rotation rotation;
    serveRotations(rotation, {stays.member(1)});
    PendingResult<void> first = start(controller->rekeyActiveGroup());
    ASSERT_TRUE(waitUntil([&] { return first.isDone(); }));
    EXPECT_FALSE(first.hasFailed()) << messageOf(first.error());
    ASSERT_EQ(rotation.bodies.size(), 1u);
    std::vector<std::string> expected = {controller->identity->deviceId, stays.identity.deviceId};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(recipients(rotation.bodies[0]), expected);
    EXPECT_EQ(controller->activeGroup->keyEpoch, 2);
    EXPECT_EQ(controller->store->members(created).size(), 3u);

    struct Case {
        int status;
        const char* code;
        bool final; // sending the same body again can never succeed
    };
    // `final` codes (400, 403, 409) drop the pending rotation, so the next rekey builds a new one;
    // the others keep it, so the next rekey resends the same rotationId. Each case still ends one
    // epoch higher with nothing pending.
    const Case cases[] = {
        {400, "invalid_wrapped_key", true}, {403, "not_owner", true},     {409, "rotation_conflict", true},
        {401, "stale_request", false},      {429, "rate_limited", false}, {503, "unavailable", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const std::int64_t epoch = controller->activeGroup->keyEpoch;
        // The route answers with this refusal before applying anything, so the epoch stays where
        // it was until the refusal is reset.
        rotation.refusal = std::make_pair(c.status, std::string(c.code));
        auto refused = runFailure<ApiException>(controller->rekeyActiveGroup());
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status(), c.status);
        const Json refusedBody = rotation.bodies.back();
        EXPECT_EQ(controller->store->readState(pendingName).has_value(), !c.final);

        rotation.refusal.reset();
        runTask(controller->rekeyActiveGroup());
        EXPECT_EQ(rotation.bodies.back().at("rotationId") == refusedBody.at("rotationId"), !c.final);
        EXPECT_EQ(controller->activeGroup->keyEpoch, epoch + 1);
        EXPECT_FALSE(controller->store->readState(pendingName));
    }
}

TEST_F(Groups, TheOwnerTakesTheNewKeyFromItsPendingRotationWhenTheServiceHasNoCopy) {
    const OtherDevice peer;
    struct Case {
        const char* name;
        bool replyLost; // then a later member refresh finds the new epoch
    };
    for (const Case& c : {Case{"reply received", false}, Case{"reply lost", true}}) {
        SCOPED_TRACE(c.name);
        createOwnGroup({peer.member(1)});
        ASSERT_TRUE(controller->activeGroup);
        const std::string pendingName = pendingRekeyName(controller->activeGroup->storageId());
        Rotation rotation;
        // The service keeps no copy for the owner, so the only source of the new key is the
        // rotation body the controller stored.
        rotation.serveOwnCopy = false;
        serveRotations(rotation, {peer.member(1)});
        // With the reply lost, the rotation stays pending; the member refresh in grantPendingKeys
        // finds epoch 2 and completes it from that body.
        if (c.replyLost) {
            rotation.failAfterApplying = std::make_pair(503, std::string("unavailable"));
            ASSERT_TRUE(runFailure<ApiException>(controller->rekeyActiveGroup()));
            ASSERT_TRUE(controller->store->readState(pendingName));
            rotation.failAfterApplying.reset();
            runTask(controller->grantPendingKeys());
        } else {
            PendingResult<void> rotating = start(controller->rekeyActiveGroup());
            ASSERT_TRUE(waitUntil([&] { return rotating.isDone(); }));
            EXPECT_FALSE(rotating.hasFailed()) << messageOf(rotating.error());
        }
        ASSERT_EQ(rotation.bodies.size(), 1u);
        ASSERT_TRUE(controller->activeGroup);
        EXPECT_EQ(controller->activeGroup->keyEpoch, 2);
        // Either way, the key taken from the pending body equals what the peer unwraps from the
        // same body.
        EXPECT_EQ(storedKey(*controller->activeGroup),
                  peerCopy(peer, rotation.bodies[0], controller->identity->deviceId,
                           controller->identity->publicKey, groupId));
        EXPECT_TRUE(controller->canSendToGroup(*controller->activeGroup));
        EXPECT_FALSE(controller->store->readState(pendingName));
    }
}

TEST_F(Groups, ARotationAskedAfterTheLastOneWasSeenMakesANewEpoch) {
    const OtherDevice peer;
    const Group created = createOwnGroup({peer.member(1)});
    const std::string pendingName = pendingRekeyName(created.storageId());
    Rotation rotation;
    serveRotations(rotation, {peer.member(1)});
    // Applied but answered 503: the member refresh in grantPendingKeys then finds epoch 2 and the
    // service's copy of the key.
    rotation.failAfterApplying = std::make_pair(503, std::string("unavailable"));
    ASSERT_TRUE(runFailure<ApiException>(controller->rekeyActiveGroup()));
    rotation.failAfterApplying.reset();
    // A member refresh finds the epoch the lost reply made and the service's copy of its key.
    runTask(controller->grantPendingKeys());
    ASSERT_EQ(controller->activeGroup->keyEpoch, 2);
    ASSERT_TRUE(controller->canSendToGroup(*controller->activeGroup));

    // That rotation counts as done, so this rekey is a new one: a fresh rotationId expecting epoch
    // 2, ending at 3.
    runTask(controller->rekeyActiveGroup());
    ASSERT_EQ(rotation.bodies.size(), 2u);
    EXPECT_NE(rotation.bodies[1].at("rotationId"), rotation.bodies[0].at("rotationId"));
    EXPECT_EQ(rotation.bodies[1].at("expectedKeyEpoch"), 2);
    EXPECT_EQ(controller->activeGroup->keyEpoch, 3);
    EXPECT_TRUE(controller->canSendToGroup(*controller->activeGroup));
    EXPECT_FALSE(controller->store->readState(pendingName));
}

TEST_F(Groups, AnAliasChangeReplacesTheOwnMemberEntry) {
    const OtherDevice peer;
    createOwnGroup({peer.member(1)});
    ASSERT_TRUE(controller->members.contains(controller->identity->deviceId));
    // The refresh put the service's entry of the own device in the map.
    ASSERT_TRUE(controller->members.at(controller->identity->deviceId).encryptionPublicKey);

    // After the alias change, the own entry is rebuilt locally from the new name and signing key:
    // no encryption key, build 0, protocol and privacy 1, no granted epoch.
    runTask(controller->setAliasRotationLimit(10));
    const Member& own = controller->members.at(controller->identity->deviceId);
    EXPECT_EQ(own.displayName, controller->displayName);
    EXPECT_EQ(own.publicKey, controller->identity->publicKey);
    EXPECT_FALSE(own.encryptionPublicKey);
    EXPECT_EQ(own.clientBuild, 0);
    EXPECT_EQ(own.protocolVersion, 1);
    EXPECT_EQ(own.privacyEpoch, 1);
    EXPECT_EQ(own.grantedKeyEpoch, 0);
}

TEST_F(Groups, AMemberReplyOvertakenByANewerEpochIsNeitherARollbackNorStored) {
    const OtherDevice owner;
    serveGroup(owner.identity.deviceId, 1);
    memberList = Json::array({owner.member(1), ownMember(1)});
    // Responders of held requests are kept in the vector so a test can answer them later.
    std::vector<TestResponder> held;
    bool hold = true;
    routes["/v1/groups/" + groupId] = [&](const RecordedRequest&, const TestResponder& r) {
        if (hold) {
            held.push_back(r);
            return;
        }
        Json reply = listing;
        reply["members"] = memberList;
        r.json(200, reply);
    };
    // The epoch-1 reply, captured before the listing moves on, is what the held request finally
    // gets.
    const Json before = [&] {
        Json reply = listing;
        reply["members"] = memberList;
        return reply;
    }();
    PendingResult<void> early = start(ChatControllerProbe::refreshMembers(*controller, group()));
    ASSERT_TRUE(waitUntil([&] { return held.size() == 1; }));

    // A later refresh finds the next epoch and adopts it while the first reply is on its way.
    hold = false;
    listing["keyEpoch"] = 2;
    keysReply = Json{{"keyEpoch", 2}, {"wrappedKey", nullptr}};
    runTask(ChatControllerProbe::refreshMembers(*controller, group()));
    ASSERT_EQ(controller->store->groups(controller->server).at(0).keyEpoch, 2);

    // The late epoch-1 reply neither fails the early refresh as a rollback nor overwrites the
    // stored epoch 2.
    held[0].json(200, before);
    ASSERT_TRUE(waitUntil([&] { return early.isDone(); }));
    EXPECT_FALSE(early.hasFailed()) << messageOf(early.error());
    EXPECT_EQ(controller->store->groups(controller->server).at(0).keyEpoch, 2);
}

} // namespace
