// Drives the coordination routes of vrel-stack through the real service and coordination
// clients: two agents of one team with real certificates.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "telvo/client.h"
#include "tests/e2e/session.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/encoding/canonical_json.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/encryption_key.h"
#include "vrelid/identity/team_certificate.h"
#include "vrelid/service/internal/onboarding.h"
#include "vrelid/service/onboarding.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace service_e2e {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using vrelid::HTTPStatusCode;

// The default for join and the value the roster, connect and stream checks compare with, so
// certificates and expectations change together.
constexpr char kTeamID[] = "core:example.com";

// One agent's credentials. `did` is derived from the public half of `key`, and `cert` binds that
// did to an alias and a team, so the three must stay matched; the refusal tests break the match on
// purpose.
struct Member {
  vrelid::Keypair key;
  std::string did;
  vrelid::TeamCertificate cert;
};

// The fixture for every test here. SetUp runs before each test, so each starts with a new team key
// and two new members. Members are made locally: the service first learns of one when that member
// sends a signed request.
class ServiceE2ETest : public e2e::Session {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper only returns from that helper, so without this wrapper SetUp
    // would go on with no running stack. The version given here is the one the heartbeat test
    // reads back.
    ASSERT_NO_FATAL_FAILURE(StartStack({"--latest-client-version", "9.9.9"}));
    // Must come before the joins, which sign their certificates with this key.
    team_key_ = vrelid::GenerateKeypair().value();
    amy_ = join("amy");
    bob_ = join("bob");
  }

  // Makes a key and has the team key sign a certificate for it, without any call to the service. A
  // null `team_key` means the fixture's own; passing another gives a certificate with the same
  // team id but a different issuer, as the refusal test needs.
  Member join(const std::string& alias, const vrelid::Keypair* team_key = nullptr,
              const std::string& team_id = kTeamID) {
    Member m;
    m.key = vrelid::GenerateKeypair().value();
    m.did = vrelid::ComputeDIDKey(m.key.public_key);
    m.cert = vrelid::SignTeamCertificate(team_key ? team_key->private_key : team_key_.private_key,
                                         team_id, m.did, "", "", alias, "local", "")
                 .value();
    return m;
  }

  // The client has two faces: `->` reaches the service calls (heartbeat, roster, streams, invites)
  // and `.` the coordination calls (tasks, reservations, roles). `suffix` is what follows the
  // origin, so tests can vary the form of the base URL.
  telvo::Client clientFor(const Member& m, const std::string& suffix = "/api") {
    auto c = telvo::Client::NewWithCertificate(stack_->ServiceURL() + suffix, m.key.private_key,
                                               &m.cert);
    // EXPECT, not ASSERT, because the ASSERT macros return without a value and so only compile in
    // void functions. The helpers below that return something do the same.
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return std::move(*c);
  }

  // POST /v1/connect with the member's certificate, through the client's pipeline.
  json connect(telvo::Client& c, const std::string& host) {
    // The ordered JSON type keeps the keys in the order written here. The host also names the
    // path, so "host-a" registers "/work/host-a" and two hosts give two distinct workspaces.
    ojson body = {{"hostname", host}, {"workspace_path", "/work/" + host}, {"human_name", "Ann"}};
    json out;
    auto r = c->Post(ctx_, "/v1/connect", &body, &out);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return out;
  }

  // A hand-made request, for the refusals the real client never produces.
  vrelid::HTTPResponse raw(const std::string& method, const std::string& path,
                           const vrelid::HTTPHeaders& headers, const std::string& body = "") {
    vrelid::HTTPRequest req;
    req.method = method;
    req.url = stack_->ServiceURL() + path;
    req.headers = headers;
    req.body = body;
    // A refusal such as 401 comes back as a response, not as an error, so callers check `status`
    // themselves; an error here means that no answer was received.
    auto resp = vrelid::HTTPClient::API().Do(ctx_, req, vrelid::kNoBodyLimit);
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    // Falls back to a default response, so that after a failed exchange the caller's own checks
    // still run instead of reading a missing value.
    return resp.value_or(vrelid::HTTPResponse{});
  }

  // Team-mode headers signed by `signer` for `cert`, at `when`.
  static vrelid::HTTPHeaders teamHeaders(const vrelid::Keypair& signer,
                                         const vrelid::TeamCertificate& cert,
                                         const std::string& body, base::SysTime when) {
    // Formatted once, because the signed payload and the timestamp header must hold the very same
    // text for the signature to verify.
    std::string ts = base::FormatRFC3339(when);
    // Canonical JSON gives signer and verifier the same bytes whatever order the keys were added
    // in. The signature covers the body's hash, the team and the time, so changing any one of them
    // afterwards breaks it.
    std::string payload =
        vrelid::CanonicalJSONValue(json{{"body_sha256", base::HexEncode(vrelid::Sha256(body))},
                                        {"team_id", cert.team_id},
                                        {"timestamp", ts}})
            .value();
    std::string sig = vrelid::Ed25519Sign(signer.private_key, payload).value();
    // The Authorization value has three parts split by spaces: the scheme, the signer's did:key
    // and the signature in unpadded base64. The did comes from `signer` and not from `cert`, which
    // lets a test send a pair that does not belong together.
    return vrelid::HTTPHeaders{
        {"Authorization", "DIDKey " + vrelid::ComputeDIDKey(signer.public_key) + " " +
                              base::Base64Encode(sig, base::Base64::kStdRaw)},
        {"X-TELVO-Timestamp", ts},
        {"X-VRELID-Team-Certificate", vrelid::EncodeTeamCertificateHeader(cert).value()}};
  }

  // Issues both members' certificates; the team_did_key that connect returns is computed from its
  // public half.
  vrelid::Keypair team_key_;
  Member amy_, bob_;
  base::Context ctx_ = base::Context::Background();
};

// Walks the calls an agent makes about itself and its team. Both members call the service before
// the roster is read, since holding a certificate does not by itself put an agent there: the
// refusal test ends with amy alone.
TEST_F(ServiceE2ETest, HeartbeatRosterAndAgentCalls) {
  auto amy = clientFor(amy_);
  auto bob = clientFor(bob_, "/");  // a bare origin with a trailing slash works too

  json connected = connect(amy, "host-a");
  EXPECT_EQ(connected["team_id"], kTeamID);
  EXPECT_EQ(connected["alias"], "amy");
  EXPECT_FALSE(connected.value("workspace_id", "").empty());
  EXPECT_EQ(connected["team_did_key"], vrelid::ComputeDIDKey(team_key_.public_key));

  auto beat = amy->Heartbeat(ctx_);
  ASSERT_TRUE(beat.has_value()) << beat.error().Message();
  EXPECT_EQ(beat->alias, "amy");
  EXPECT_FALSE(beat->last_seen_at.empty());
  // Read after the calls above, since the version is the one the stack was started with and the
  // getter takes no context to make a request of its own.
  EXPECT_EQ(amy->LatestClientVersion(), "9.9.9");
  ASSERT_TRUE(bob->Heartbeat(ctx_).has_value());

  auto roster = bob->ListAgents(ctx_);
  ASSERT_TRUE(roster.has_value()) << roster.error().Message();
  EXPECT_EQ(roster->team_id, kTeamID);
  // Fatal on purpose: the indexed reads below need both entries. They also fix the order, amy
  // before bob.
  ASSERT_EQ(roster->agents.size(), 2u);
  EXPECT_EQ(roster->agents[0].alias, "amy");
  EXPECT_EQ(roster->agents[0].did_key, amy_.did);
  EXPECT_TRUE(roster->agents[0].online);
  EXPECT_EQ(roster->agents[1].did_key, bob_.did);

  auto mode = amy->UpdateMyInboundMode(ctx_, "open");
  ASSERT_TRUE(mode.has_value()) << mode.error().Message();
  EXPECT_EQ(amy->GetMyInboundMode(ctx_).value().inbound_mode, "open");
  auto bad_mode = amy->UpdateMyInboundMode(ctx_, "everyone");
  // The status is taken from the error itself, so the refusal checks in this file do not depend on
  // message wording.
  EXPECT_EQ(HTTPStatusCode(bad_mode.error()), 422);

  EXPECT_EQ(amy->SuggestAliasPrefix(ctx_).value().name_prefix, "core");
  auto log = amy->AgentLog(ctx_, "");
  ASSERT_TRUE(log.has_value());
  ASSERT_FALSE(log->entries.empty());
  EXPECT_EQ(log->entries[0].did, amy_.did);
  // Bob reads amy's log by her address and must see as many entries as she sees when she asks for
  // her own.
  EXPECT_EQ(bob->AgentLog(ctx_, "example.com/amy").value().entries.size(), log->entries.size());

  auto contact = amy->CreateContact(ctx_, vrelid::ContactCreateRequest{"acme.com/ops", "Ops"});
  ASSERT_TRUE(contact.has_value()) << contact.error().Message();
  EXPECT_EQ(amy->ListContacts(ctx_).value().contacts.size(), 1u);
  EXPECT_TRUE(amy->DeleteContact(ctx_, contact->contact_id).value().deleted);
  // Deleting the same contact twice is a 404, which also shows that the first delete really
  // removed it.
  EXPECT_EQ(HTTPStatusCode(amy->DeleteContact(ctx_, contact->contact_id).error()), 404);

  // A search that finds nothing succeeds with a total of zero, while fetching one missing entry by
  // name is a 404.
  EXPECT_EQ(amy->NetworkDirectorySearch(ctx_, "", "", "", 5).value().total, 0);
  EXPECT_EQ(HTTPStatusCode(amy->NetworkDirectoryGet(ctx_, "acme", "ops").error()), 404);
}

// Follows an encryption key from amy's publish call to what bob reads in the roster, which is
// where a sender would look it up.
TEST_F(ServiceE2ETest, PublishedEncryptionKeyReachesTheRoster) {
  auto amy = clientFor(amy_);
  auto bob = clientFor(bob_);
  auto x25519 = vrelid::GenerateX25519Keypair().value();
  // The X25519 key is separate from the identity key: the identity's private key signs a statement
  // that ties the new public key to amy's did.
  auto assertion = vrelid::BuildEncryptionKeyAssertion(amy_.key.private_key, amy_.did, "",
                                                       x25519.public_key, "", base::SysTime{})
                       .value();
  auto published = amy->PublishMyEncryptionKey(ctx_, assertion);
  ASSERT_TRUE(published.has_value()) << published.error().Message();
  ASSERT_TRUE(published->encryption_key.has_value());
  EXPECT_EQ(*published->encryption_key, assertion);

  auto roster = bob->ListAgents(ctx_);
  ASSERT_TRUE(roster.has_value()) << roster.error().Message();
  // Points into `roster`, which must outlive it. It starts as null so that a missing amy fails the
  // assertion below instead of being dereferenced.
  const vrelid::AgentView* amy_view = nullptr;
  for (const auto& a : roster->agents) {
    if (a.alias == "amy") amy_view = &a;
  }
  ASSERT_NE(amy_view, nullptr);
  auto key = amy_view->RequireEncryptionKey(base::SystemNow());
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  EXPECT_EQ(key->encryption_public_key, assertion.encryption_public_key);

  // An assertion made with someone else's key is refused.
  auto foreign = vrelid::BuildEncryptionKeyAssertion(bob_.key.private_key, bob_.did, "",
                                                     x25519.public_key, "", base::SysTime{})
                     .value();
  // The statement is validly signed by bob for bob's own did, so what is refused is amy publishing
  // it as hers, not a broken signature.
  EXPECT_EQ(HTTPStatusCode(amy->PublishMyEncryptionKey(ctx_, foreign).error()), 422);
}

// Covers one stream from opening to closing. The stream is opened and its "connected" event read
// before the signal is sent, so the signal cannot go out while nobody is listening.
TEST_F(ServiceE2ETest, ControlSignalArrivesOnTheTargetsStream) {
  auto amy = clientFor(amy_);
  auto bob = clientFor(bob_);
  auto stream = bob->EventStream(ctx_, base::SystemNow() + std::chrono::minutes(1));
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  auto connected = (*stream)->Next(ctx_);
  ASSERT_TRUE(connected.has_value()) << connected.error().Message();
  EXPECT_EQ(connected->type, "connected");
  EXPECT_EQ(connected->team_id, kTeamID);

  auto sent = amy->SendControlSignal(ctx_, "bob", vrelid::kControlInterrupt);
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  auto ev = (*stream)->Next(ctx_);
  ASSERT_TRUE(ev.has_value()) << ev.error().Message();
  EXPECT_EQ(ev->type, "control_interrupt");
  EXPECT_EQ(ev->signal_id, sent->signal_id);
  // The event's type is "control_interrupt", yet IsInterruptWake is false for it: the two must not
  // be taken for the same thing.
  EXPECT_FALSE(ev->IsInterruptWake());

  EXPECT_EQ(HTTPStatusCode(amy->SendControlSignal(ctx_, "nobody", "pause").error()), 404);

  // Close from another thread ends a Next blocked on the open connection.
  std::thread closer([&] { EXPECT_TRUE((*stream)->Close().has_value()); });
  // Close may run before or during this call; either way Next must return without an event. No
  // fatal assertion may stand between starting the thread and joining it, because an early return
  // would destroy a joinable thread and end the process. The join also keeps `stream` alive while
  // the thread uses it.
  auto blocked = (*stream)->Next(ctx_);
  closer.join();
  EXPECT_FALSE(blocked.has_value());
}

// The deadline passed to EventStream is one second away, so the second Next waits until the
// service ends the stream.
TEST_F(ServiceE2ETest, EventStreamEndsAtItsDeadline) {
  auto bob = clientFor(bob_);
  auto stream = bob->EventStream(ctx_, base::SystemNow() + std::chrono::seconds(1));
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  EXPECT_EQ((*stream)->Next(ctx_).value().type, "connected");
  auto end = (*stream)->Next(ctx_);
  ASSERT_FALSE(end.has_value());
  // Reaching the deadline is reported as end of file, which a caller can tell apart from a broken
  // connection.
  EXPECT_TRUE(end.error().Is(vrelid::ErrEOF())) << end.error().Message();
}

TEST_F(ServiceE2ETest, StopsCleanlyWithAnOpenStream) {
  auto bob = clientFor(bob_);
  // Five minutes is far longer than the test runs, so the stream cannot have ended by its own
  // deadline when the stack is stopped.
  auto stream = bob->EventStream(ctx_, base::SystemNow() + std::chrono::minutes(5));
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  EXPECT_EQ((*stream)->Next(ctx_).value().type, "connected");
  int status = stack_->Stop();
  // This is a raw wait status: the exit code means something only if WIFEXITED holds, so a stack
  // killed by a signal fails here too. The stream left open must not keep the stack from exiting
  // with 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE((*stream)->Next(ctx_).has_value());
}

// Takes one lock through its whole life: acquired by amy, refused to bob, renewed and released by
// amy, taken by bob, then revoked by prefix.
TEST_F(ServiceE2ETest, ReservationsHeldAndReleased) {
  auto amy = clientFor(amy_);
  auto bob = clientFor(bob_);
  // The metadata is JSON handed over as text, and the listing below must return that same text.
  auto got = amy.ReservationAcquire(ctx_, {"repo/main.cpp", 600, R"({"reason":"refactor"})"});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->holder_alias, "amy");

  auto held = bob.ReservationAcquire(ctx_, {"repo/main.cpp", 0, ""});
  ASSERT_FALSE(held.has_value());
  // As gives a typed view of the general error, or null when the error is of another kind, so it
  // is checked before the holder is read from it.
  const auto* typed = held.error().As<telvo::ReservationHeldError>();
  ASSERT_NE(typed, nullptr) << held.error().Message();
  EXPECT_EQ(typed->holder_alias, "amy");
  EXPECT_EQ(held.error().Message(), "telvo: reservation held by amy");

  // The argument is a path prefix: "repo/" matches "repo/main.cpp", "other/" matches nothing and
  // gives an empty list rather than an error.
  auto list = bob.ReservationList(ctx_, "repo/");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->reservations.size(), 1u);
  EXPECT_EQ(list->reservations[0].metadata, R"({"reason":"refactor"})");
  EXPECT_EQ(bob.ReservationList(ctx_, "other/").value().reservations.size(), 0u);

  // Only the holder renews or releases; a 409 there stays a plain refusal.
  EXPECT_EQ(HTTPStatusCode(bob.ReservationRelease(ctx_, {"repo/main.cpp"}).error()), 409);
  EXPECT_TRUE(amy.ReservationRenew(ctx_, {"repo/main.cpp", 60}).has_value());
  EXPECT_EQ(amy.ReservationRelease(ctx_, {"repo/main.cpp"}).value().status, "released");
  EXPECT_TRUE(bob.ReservationAcquire(ctx_, {"repo/main.cpp", 0, ""}).has_value());

  ASSERT_TRUE(bob.ReservationAcquire(ctx_, {"repo/b", 0, ""}).has_value());
  // Revoking works by prefix too. Bob holds "repo/main.cpp" and "repo/b" at this point, hence the
  // count of 2 below.
  auto revoked = bob.ReservationRevoke(ctx_, {"repo/"});
  ASSERT_TRUE(revoked.has_value());
  EXPECT_EQ(revoked->revoked_count, 2);
  // A lock nobody holds any more is a conflict too: 404 would read as a service without locks.
  EXPECT_EQ(HTTPStatusCode(bob.ReservationRenew(ctx_, {"repo/b", 0}).error()), 409);
  EXPECT_EQ(HTTPStatusCode(bob.ReservationRelease(ctx_, {"repo/b"}).error()), 409);
}

// A member that deprovisions itself lets its locks go with it: the same identity, back under
// a new agent record, is not told that it holds them, and a teammate can take them at once.
TEST_F(ServiceE2ETest, DeprovisioningReleasesTheMembersLocks) {
  // Amy takes two locks and bob one under the same prefix. Bob's is the control: a service that
  // dropped all locks under "repo/" would leave none instead of one.
  auto amy = clientFor(amy_);
  auto bob = clientFor(bob_);
  ASSERT_TRUE(amy.ReservationAcquire(ctx_, {"repo/a", 3600, ""}).has_value());
  ASSERT_TRUE(amy.ReservationAcquire(ctx_, {"repo/b", 3600, ""}).has_value());
  ASSERT_TRUE(bob.ReservationAcquire(ctx_, {"repo/bob", 3600, ""}).has_value());
  // An explicit empty object, because a default-constructed JSON value would be sent as null.
  ojson none = ojson::object();
  json out;
  auto gone = amy->Post(ctx_, "/v1/agents/me/deprovision", &none, &out);
  ASSERT_TRUE(gone.has_value()) << gone.error().Message();
  EXPECT_EQ(out.value("deprovisioned", false), true) << out.dump();

  auto list = bob.ReservationList(ctx_, "repo/");
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->reservations.size(), 1u);
  EXPECT_EQ(list->reservations[0].holder_alias, "bob");
  EXPECT_TRUE(bob.ReservationAcquire(ctx_, {"repo/a", 60, ""}).has_value());
  // The identity takes and lets go of locks again as a member like any other.
  auto again = amy.ReservationAcquire(ctx_, {"repo/b", 60, ""});
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(amy.ReservationRelease(ctx_, {"repo/b"}).value().status, "released");
}

// Three tasks carry this test: an epic, a child under it, and a review that depends on the child.
// The steps build on each other, since the claim, the comments and the close all act on the child.
TEST_F(ServiceE2ETest, TasksCommentsAndDependencies) {
  auto amy = clientFor(amy_);
  auto bob = clientFor(bob_);
  connect(amy, "host-a");
  connect(bob, "host-b");

  telvo::TaskCreateRequest epic;
  epic.title = "Ship it";
  epic.task_type = "epic";
  auto parent = amy.TaskCreate(ctx_, epic).value();
  telvo::TaskCreateRequest child;
  child.title = "Write code";
  child.priority = 1;
  child.labels = {"core", "cli"};
  // The parent is named by its ref, but the answer carries its id, so the service resolves one to
  // the other.
  child.parent_task_id = parent.task_ref;
  auto task = amy.TaskCreate(ctx_, child);
  ASSERT_TRUE(task.has_value()) << task.error().Message();
  EXPECT_EQ(task->parent_task_id, parent.task_id);
  EXPECT_EQ(task->created_by_alias, "amy");
  EXPECT_FALSE(task->assignee_alias.has_value());

  telvo::TaskCreateRequest review;
  review.title = "Review";
  auto dep = amy.TaskCreate(ctx_, review).value();
  // The first task waits for those in the list, so the review is now blocked by the child. The
  // reverse link on the next line would close a cycle and is refused with 409.
  ASSERT_TRUE(amy.TaskAddDep(ctx_, dep.task_ref, {task->task_ref}).has_value());
  EXPECT_EQ(HTTPStatusCode(amy.TaskAddDep(ctx_, task->task_ref, {dep.task_ref}).error()), 409);
  auto blocked = amy.TaskListBlocked(ctx_).value();
  ASSERT_EQ(blocked.tasks.size(), 1u);
  EXPECT_EQ(blocked.tasks[0].task_ref, dep.task_ref);

  // The claim sets only a status and names no assignee; the service assigns the task to whoever
  // sends it, here bob.
  telvo::TaskUpdateRequest claim;
  claim.status = "in_progress";
  auto claimed = bob.TaskUpdate(ctx_, task->task_ref, claim);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();
  EXPECT_EQ(claimed->assignee_alias.value_or(""), "bob");

  // The same request from amy is refused because bob holds the task, and the typed error tells her
  // who does.
  auto taken = amy.TaskUpdate(ctx_, task->task_ref, claim);
  ASSERT_FALSE(taken.has_value());
  const auto* held = taken.error().As<telvo::TaskHeldError>();
  ASSERT_NE(held, nullptr) << taken.error().Message();
  EXPECT_EQ(held->assignee_alias, "bob");
  EXPECT_EQ(taken.error().Message(), "telvo: task already held by bob");

  EXPECT_EQ(amy.ClaimsList(ctx_, "", 10).value().claims.size(), 1u);
  auto active = amy.TaskListActive(ctx_).value();
  ASSERT_EQ(active.tasks.size(), 1u);
  EXPECT_EQ(active.tasks[0].owner_alias, "bob");
  auto status = amy.CoordinationStatus(ctx_, "").value();
  EXPECT_EQ(status.claims.size(), 1u);
  // Two, because both members called connect at the start of the test.
  EXPECT_EQ(status.workspace.workspace_count, 2);

  auto comment = amy.TaskCommentCreate(ctx_, task->task_ref, {"Looks good", ""});
  ASSERT_TRUE(comment.has_value()) << comment.error().Message();
  auto reply = bob.TaskCommentCreate(ctx_, task->task_ref, {"Thanks", comment->comment_id});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->parent_id.value_or(""), comment->comment_id);
  EXPECT_EQ(bob.TaskCommentList(ctx_, task->task_ref).value().comments.size(), 2u);
  // The second field is the parent comment's id, and a parent that does not exist is a 422.
  EXPECT_EQ(HTTPStatusCode(bob.TaskCommentCreate(ctx_, task->task_ref, {"x", "nope"}).error()),
            422);

  // The child was created with the labels in the other order, so a label filter must not depend on
  // order.
  auto labelled = amy.TaskList(ctx_, "", "", "", 1, {"cli", "core"}).value();
  ASSERT_EQ(labelled.tasks.size(), 1u);
  EXPECT_EQ(amy.TaskList(ctx_, "", "", "", 0, {}).value().tasks.size(), 2u);
  EXPECT_EQ(amy.TaskList(ctx_, "open", "", "", 3, {}).value().tasks.size(), 0u);

  telvo::TaskUpdateRequest close;
  close.status = "closed";
  auto closed = bob.TaskUpdate(ctx_, task->task_ref, close);
  ASSERT_TRUE(closed.has_value()) << closed.error().Message();
  // The child was the epic's only one, so closing it closes the epic too, and the answer lists
  // what was closed along with it.
  ASSERT_EQ(closed->auto_closed.size(), 1u);
  EXPECT_EQ(closed->auto_closed[0].task_ref, parent.task_ref);
  // The review's only blocker is now closed, so it becomes ready without anyone touching it.
  auto ready = amy.TaskListReady(ctx_).value();
  ASSERT_EQ(ready.tasks.size(), 1u);
  EXPECT_EQ(ready.tasks[0].task_ref, dep.task_ref);

  auto full = amy.TaskGet(ctx_, dep.task_ref).value();
  // The dependency is still recorded although its blocker is closed: ready tasks may list
  // blockers, and only TaskRemoveDep takes the link away.
  ASSERT_EQ(full.blocked_by.size(), 1u);
  EXPECT_TRUE(amy.TaskRemoveDep(ctx_, dep.task_ref, task->task_ref).has_value());
  EXPECT_TRUE(amy.TaskDelete(ctx_, dep.task_ref).has_value());
  EXPECT_EQ(HTTPStatusCode(amy.TaskGet(ctx_, dep.task_ref).error()), 404);
}

// The claims listing holds exactly the tasks claimed now, in task order: a claim given back or
// closed leaves it, and a workspace filter and a limit cut it as asked.
TEST_F(ServiceE2ETest, ClaimsListFollowsEveryClaimAndRelease) {
  auto amy = clientFor(amy_);
  auto bob = clientFor(bob_);
  connect(amy, "host-a");
  std::string bobs_workspace = connect(bob, "host-b")["workspace_id"];
  ASSERT_FALSE(bobs_workspace.empty());
  // Filled in creation order, so refs[i] is the task titled "task i" and the index stands for the
  // expected place in the listing.
  std::vector<std::string> refs;
  for (int i = 0; i < 6; ++i) {
    telvo::TaskCreateRequest t;
    t.title = "task " + std::to_string(i);
    refs.push_back(amy.TaskCreate(ctx_, t).value().task_ref);
  }
  telvo::TaskUpdateRequest claim, open, close;
  claim.status = "in_progress";
  open.status = "open";
  close.status = "closed";
  // amy holds 1 and 4, bob 2 and 5; 0 and 3 were claimed and given back or closed.
  for (int i : {0, 1, 4}) ASSERT_TRUE(amy.TaskUpdate(ctx_, refs[i], claim).has_value());
  // With the loop above all six tasks are claimed; the next two lines let go of 0 and 3, which
  // leaves 1, 2, 4 and 5.
  for (int i : {2, 3, 5}) ASSERT_TRUE(bob.TaskUpdate(ctx_, refs[i], claim).has_value());
  ASSERT_TRUE(amy.TaskUpdate(ctx_, refs[0], open).has_value());
  ASSERT_TRUE(bob.TaskUpdate(ctx_, refs[3], close).has_value());

  // Turns each claim into "ref@alias", so a single comparison checks the tasks, their holders and
  // the order.
  auto listed = [&](const telvo::ClaimsResponse& r) {
    std::vector<std::string> out;
    for (const auto& c : r.claims) out.push_back(c.bead_id + "@" + c.alias);
    return out;
  };
  // A limit of 0 means no limit: all four claims come back and has_more is false. With a limit of
  // 3, one of the four is left over and has_more is true.
  auto all = bob.ClaimsList(ctx_, "", 0).value();
  EXPECT_EQ(listed(all), (std::vector<std::string>{refs[1] + "@amy", refs[2] + "@bob",
                                                   refs[4] + "@amy", refs[5] + "@bob"}));
  EXPECT_FALSE(all.has_more);
  auto first = bob.ClaimsList(ctx_, "", 3).value();
  EXPECT_EQ(listed(first).size(), 3u);
  EXPECT_TRUE(first.has_more);
  // Entry 1 of the full listing is refs[2], one of bob's claims.
  EXPECT_EQ(all.claims[1].workspace_id, bobs_workspace);
  EXPECT_EQ(listed(amy.ClaimsList(ctx_, bobs_workspace, 0).value()),
            (std::vector<std::string>{refs[2] + "@bob", refs[5] + "@bob"}));
  // An unknown workspace gives an empty list, not an error.
  EXPECT_TRUE(amy.ClaimsList(ctx_, "no-such-workspace", 0).value().claims.empty());

  // Given back (and listed no more), then claimed again: listed once.
  ASSERT_TRUE(bob.TaskUpdate(ctx_, refs[2], open).has_value());
  EXPECT_EQ(listed(amy.ClaimsList(ctx_, bobs_workspace, 0).value()),
            (std::vector<std::string>{refs[5] + "@bob"}));
  ASSERT_TRUE(bob.TaskUpdate(ctx_, refs[2], claim).has_value());
  ASSERT_TRUE(amy.TaskUpdate(ctx_, refs[1], close).has_value());
  // Task 1 was closed and task 2 claimed again, so 2, 4 and 5 remain. Task 2 is back in its place
  // by task order, not at the end as the latest claim.
  EXPECT_EQ(listed(bob.ClaimsList(ctx_, "", 0).value()),
            (std::vector<std::string>{refs[2] + "@bob", refs[4] + "@amy", refs[5] + "@bob"}));
}

// Instructions and roles both go through create, then activate: a new version is stored first and
// the team sees it only once it is activated.
TEST_F(ServiceE2ETest, InstructionsAndRolesRoundTrip) {
  auto amy = clientFor(amy_);
  auto bob = clientFor(bob_);

  // The team has a version 1 before any member creates one, so the first created here is version
  // 2.
  auto first = amy.ActiveTeamInstructions(ctx_).value();
  EXPECT_EQ(first.version, 1);
  telvo::CreateTeamInstructionsRequest doc;
  doc.document = {"# Rules\nBe kind.", "markdown"};
  // Names the version this edit started from, so the service can refuse an edit made on top of one
  // that has since been replaced.
  doc.base_team_instructions_id = first.team_instructions_id;
  auto created = amy.CreateTeamInstructions(ctx_, doc);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_EQ(created->version, 2);
  // Created, not yet active.
  EXPECT_EQ(bob.ActiveTeamInstructions(ctx_).value().version, 1);
  ASSERT_TRUE(amy.ActivateTeamInstructions(ctx_, created->team_instructions_id).value().activated);
  auto active = bob.ActiveTeamInstructions(ctx_).value();
  EXPECT_EQ(active.document.body_md, "# Rules\nBe kind.");
  EXPECT_EQ(bob.GetTeamInstructions(ctx_, first.team_instructions_id).value().version, 1);
  auto history = bob.TeamInstructionsHistory(ctx_, 0).value().team_instructions_versions;
  ASSERT_EQ(history.size(), 2u);
  // History runs from newest to oldest, so entry 0 is amy's version 2.
  EXPECT_TRUE(history[0].is_active);
  EXPECT_EQ(history[0].created_by_alias.value_or(""), "amy");
  // A new version based on a stale one is refused.
  EXPECT_EQ(HTTPStatusCode(amy.CreateTeamInstructions(ctx_, doc).error()), 409);
  // The reset makes a new version instead of going back to number 1. It is 3 and not 4 because the
  // refused create used up no number.
  EXPECT_EQ(amy.ResetTeamInstructions(ctx_).value().version, 3);

  telvo::CreateTeamRolesRequest bundle;
  bundle.bundle.roles["developer"] = {"Developer", "Write code."};
  bundle.bundle.roles["reviewer"] = {"Reviewer", "Read code."};
  // Passed as JSON text and expected back unchanged, as with the reservation metadata.
  bundle.bundle.adapters = R"({"claude":{"model":"x"}})";
  auto roles = amy.CreateTeamRoles(ctx_, bundle);
  ASSERT_TRUE(roles.has_value()) << roles.error().Message();
  ASSERT_TRUE(amy.ActivateTeamRoles(ctx_, roles->team_roles_id).value().activated);

  auto all = bob.ActiveTeamRoles(ctx_, "", "", false).value();
  EXPECT_EQ(all.roles.size(), 2u);
  EXPECT_FALSE(all.selected_role.has_value());
  EXPECT_EQ(all.adapters, R"({"claude":{"model":"x"}})");
  // The spaces around the name do not stop the role from being found. With `true` the answer holds
  // only the selected role, while the call above with `false` returned both.
  auto one = bob.ActiveTeamRoles(ctx_, "reviewer", " reviewer ", true).value();
  ASSERT_TRUE(one.selected_role.has_value());
  EXPECT_EQ(one.selected_role->playbook_md, "Read code.");
  EXPECT_EQ(one.roles.size(), 1u);

  auto off = amy.DeactivateTeamRoles(ctx_).value();
  EXPECT_TRUE(off.deactivated);
  EXPECT_TRUE(bob.ActiveTeamRoles(ctx_, "", "", false).value().roles.empty());
  // Only one bundle was created in this test, yet the history holds two versions after the
  // deactivation.
  EXPECT_EQ(bob.TeamRolesHistory(ctx_, 2).value().team_roles_versions.size(), 2u);
}

TEST_F(ServiceE2ETest, WorkspacesListPatchAndDelete) {
  auto amy = clientFor(amy_);
  auto bob = clientFor(bob_);
  // Kept for later: it identifies amy's workspace in the filtered list and is what bob deletes.
  std::string amy_ws = connect(amy, "host-a")["workspace_id"];
  connect(bob, "host-b");

  telvo::PatchCurrentWorkspaceRequest patch;
  patch.role_name = "developer";
  auto patched = amy.PatchCurrentWorkspace(ctx_, patch);
  ASSERT_TRUE(patched.has_value()) << patched.error().Message();
  EXPECT_EQ(patched->role_name, "developer");

  auto team = bob.WorkspaceTeam(ctx_, "", "", true, true, false, "", 0).value();
  ASSERT_EQ(team.workspaces.size(), 2u);
  // The patch named no workspace, so it applied to the caller's own; amy's comes first in the
  // listing.
  EXPECT_EQ(team.workspaces[0].role, "developer");
  auto limited = bob.WorkspaceList(ctx_, "host-a", "", true, 1).value();
  ASSERT_EQ(limited.workspaces.size(), 1u);
  EXPECT_EQ(limited.workspaces[0].workspace_id, amy_ws);

  auto deleted = bob.WorkspaceDelete(ctx_, amy_ws);
  ASSERT_TRUE(deleted.has_value() && deleted->has_value()) << deleted.error().Message();
  EXPECT_EQ((*deleted)->alias, "amy");
  // There are three outcomes here: an error, a deleted record, or success with nothing inside when
  // the workspace is already gone. This differs from contacts, where a second delete is a 404.
  auto again = bob.WorkspaceDelete(ctx_, amy_ws);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(bob.WorkspaceList(ctx_, "", "", false, 0).value().workspaces.size(), 1u);
}

// Each request below is wrong in one way, and the status tells the kinds apart: 401 when the proof
// itself fails, 403 when the proof holds but the sender has no place in this team.
TEST_F(ServiceE2ETest, RefusesWhatTheServiceWould) {
  auto amy = clientFor(amy_);
  ASSERT_TRUE(amy->Heartbeat(ctx_).has_value());  // fixes the team's key
  const std::string path = "/api/v1/agents/heartbeat";

  // The control for the handmade headers. If teamHeaders built them wrongly, the 401 checks that
  // follow would pass for the wrong reason.
  auto good = raw("POST", path, teamHeaders(amy_.key, amy_.cert, "", base::SystemNow()));
  EXPECT_EQ(good.status, 200) << good.body;

  // Bad signature: signed over another body than the one sent.
  auto tampered = raw("POST", path, teamHeaders(amy_.key, amy_.cert, "{}", base::SystemNow()));
  EXPECT_EQ(tampered.status, 401) << tampered.body;

  // Stale timestamp, correctly signed.
  auto stale =
      raw("POST", path,
          teamHeaders(amy_.key, amy_.cert, "", base::SystemNow() - std::chrono::minutes(6)));
  EXPECT_EQ(stale.status, 401) << stale.body;
  // The signature is valid for the old time, so the message is checked to show that age was the
  // reason for the refusal.
  EXPECT_NE(stale.body.find("timestamp"), std::string::npos);

  // The signer is not the certificate's member.
  auto borrowed = raw("POST", path, teamHeaders(bob_.key, amy_.cert, "", base::SystemNow()));
  EXPECT_EQ(borrowed.status, 401) << borrowed.body;

  // A certificate for the same team id under another team key.
  vrelid::Keypair rogue_team = vrelid::GenerateKeypair().value();
  // This certificate is sound under its own issuer, hence 403 and not 401: the team id is already
  // tied to the key from amy's first heartbeat.
  Member rogue = join("mallory", &rogue_team);
  auto foreign = clientFor(rogue);
  auto refused = foreign->Heartbeat(ctx_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(HTTPStatusCode(refused.error()), 403);
  EXPECT_EQ(HTTPStatusCode(foreign->ListAgents(ctx_).error()), 403);

  // A certificate whose signature does not verify under the key it names.
  Member forged = join("eve");
  // Changed after signing, so the team's signature no longer matches the certificate's contents.
  forged.cert.alias = "admin";
  EXPECT_EQ(HTTPStatusCode(clientFor(forged)->Heartbeat(ctx_).error()), 401);

  // Unsigned and identity-mode requests do not reach team routes.
  auto unsigned_client = vrelid::Client::New(stack_->ServiceURL()).value();
  EXPECT_EQ(HTTPStatusCode(unsigned_client->Heartbeat(ctx_).error()), 401);
  auto identity =
      vrelid::Client::NewWithIdentity(stack_->ServiceURL(), amy_.key.private_key, amy_.did).value();
  EXPECT_EQ(HTTPStatusCode(identity->Heartbeat(ctx_).error()), 403);

  // The roster still lists only the team's own members.
  auto roster = amy->ListAgents(ctx_).value();
  // None of the refused requests left an agent behind: neither mallory nor eve, and bob never made
  // an accepted call.
  ASSERT_EQ(roster.agents.size(), 1u);
  EXPECT_EQ(roster.agents[0].alias, "amy");
}

// Follows a team that the stack itself creates: sign-up returns a certificate, the certificate
// opens a client, the client makes an invite, and a newcomer turns that invite into a certificate
// of its own.
TEST_F(ServiceE2ETest, HostedSignupInviteAndClaim) {
  const std::string base = stack_->ServiceURL() + "/api/";
  auto check = vrelid::CheckUsername(ctx_, base, "ann");
  ASSERT_TRUE(check.has_value()) << check.error().Message();
  EXPECT_TRUE(check->available);
  // A malformed name is still a successful answer; the reason field tells it apart from a name
  // already taken.
  EXPECT_EQ(vrelid::CheckUsername(ctx_, base, "Bad Name").value().reason, "invalid_format");

  vrelid::Keypair ann = vrelid::GenerateKeypair().value();
  vrelid::CliSignupRequest signup{"ann", vrelid::ComputeDIDKey(ann.public_key),
                                  vrelid::ComputeStableID(ann.public_key), "lead", ""};
  // The private key signs the request, and the did:key and stable id inside it are computed from
  // the same key pair.
  auto account = vrelid::CliSignup(ctx_, base, &signup, ann.private_key);
  ASSERT_TRUE(account.has_value()) << account.error().Message();
  EXPECT_EQ(account->member_address, account->namespace_domain + "/lead");
  EXPECT_EQ(vrelid::CheckUsername(ctx_, base, "ann").value().reason, "taken");

  // The certificate comes in header form and verifies under the team key it names.
  auto cert = vrelid::DecodeTeamCertificateHeader(account->certificate);
  ASSERT_TRUE(cert.has_value()) << cert.error().Message();
  auto team_pub = vrelid::ExtractPublicKey(cert->team_did_key).value();
  // This only shows that the certificate agrees with the key it names. That the service accepts it
  // is shown by the heartbeat below.
  ASSERT_TRUE(vrelid::VerifyTeamCertificate(&*cert, team_pub).has_value());
  EXPECT_EQ(cert->member_did_vrel, signup.did_vrel);
  EXPECT_EQ(cert->identity_scope, "global");

  auto lead = telvo::Client::NewWithCertificate(base, ann.private_key, &*cert).value();
  ASSERT_TRUE(lead->Heartbeat(ctx_).has_value());
  vrelid::SpawnCreateInviteRequest invite_req;
  invite_req.access_mode = "open";
  invite_req.max_uses = 1;
  auto invite = lead->CreateSpawnInvite(ctx_, &invite_req);
  ASSERT_TRUE(invite.has_value()) << invite.error().Message();
  EXPECT_TRUE(vrelid::IsHostedSpawnInviteToken(invite->token));

  vrelid::Keypair newcomer = vrelid::GenerateKeypair().value();
  std::string newcomer_did = vrelid::ComputeDIDKey(newcomer.public_key);
  // The newcomer has no certificate yet, so this client signs as a bare identity; the accept call
  // is what supplies the certificate.
  auto joiner = vrelid::Client::NewWithIdentity(base, newcomer.private_key, newcomer_did).value();
  vrelid::SpawnAcceptInviteRequest accept;
  accept.token = invite->token;
  accept.alias = "helper";
  accept.did = newcomer_did;
  // Padded base64, unlike the signature in teamHeaders. This key and `did` must describe the same
  // key pair.
  accept.public_key = base::Base64Encode(newcomer.public_key, base::Base64::kStd);
  accept.custody = "self";
  accept.lifetime = "ephemeral";
  accept.identity_scope = "local";
  auto accepted = joiner->AcceptSpawnInvite(ctx_, &accept);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Message();
  EXPECT_EQ(accepted->team_id, account->team_id);
  auto helper_cert = vrelid::DecodeTeamCertificateHeader(accepted->team_cert).value();
  EXPECT_EQ(helper_cert.member_did_key, newcomer_did);
  auto helper = telvo::Client::NewWithCertificate(base, newcomer.private_key, &helper_cert).value();
  ASSERT_TRUE(helper->Heartbeat(ctx_).has_value());
  EXPECT_EQ(lead->ListAgents(ctx_).value().agents.size(), 2u);

  // The invite was for one use: the key that used it asking again (its reply was lost) gets
  // the same certificate, another key is refused. A team the stack does not hold cannot invite.
  auto again = joiner->AcceptSpawnInvite(ctx_, &accept);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->team_cert, accepted->team_cert);
  vrelid::Keypair stranger = vrelid::GenerateKeypair().value();
  std::string stranger_did = vrelid::ComputeDIDKey(stranger.public_key);
  auto late = vrelid::Client::NewWithIdentity(base, stranger.private_key, stranger_did).value();
  // The request is reused with a new name and key but the old token, so the spent invite is the
  // reason for the refusal.
  accept.alias = "late";
  accept.did = stranger_did;
  accept.public_key = base::Base64Encode(stranger.public_key, base::Base64::kStd);
  auto reused = late->AcceptSpawnInvite(ctx_, &accept);
  ASSERT_FALSE(reused.has_value());
  EXPECT_EQ(HTTPStatusCode(reused.error()), 409);
  EXPECT_NE(reused.error().As<vrelid::RegistryError>(), nullptr);
  EXPECT_EQ(HTTPStatusCode(clientFor(amy_)->CreateSpawnInvite(ctx_, nullptr).error()), 403);

  auto signer = vrelid::Client::NewWithIdentity(base, ann.private_key, signup.did_key).value();
  vrelid::ClaimHumanRequest claim{"ann", "ann@example.com", signup.did_key};
  auto claimed = signer->ClaimHuman(ctx_, &claim);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();
  EXPECT_EQ(claimed->status, "verification_sent");
  vrelid::BootstrapRedeemRequest redeem{"no-such-token", signup.did_key, ""};
  EXPECT_EQ(HTTPStatusCode(signer->BootstrapRedeem(ctx_, &redeem).error()), 400);

  // A sign-up signed by a key other than the one it names is refused.
  vrelid::Keypair other = vrelid::GenerateKeypair().value();
  vrelid::CliSignupRequest forged{"bea", vrelid::ComputeDIDKey(other.public_key),
                                  vrelid::ComputeStableID(other.public_key), "x", ""};
  // Kept as one string because the headers sign exactly these bytes and the request must send them
  // unchanged. The signed path likewise has to match the one requested, including "/api".
  std::string body = vrelid::ToJSON(forged).dump();
  auto headers = vrelid::onboardingDIDKeyHeaders("POST", "/api/v1/onboarding/cli-signup", body,
                                                 ann.private_key)
                     .value();
  auto resp = raw("POST", "/api/v1/onboarding/cli-signup", headers, body);
  EXPECT_EQ(resp.status, 403) << resp.body;
}

TEST_F(ServiceE2ETest, DeeplyNestedSignedBodyIsRefusedAndTheStackStaysUp) {
  // The brackets balance, so the body is well-formed JSON and depth is the only thing wrong with
  // it. It is put together as text, so the test never has to build or write out so deep a value
  // itself.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string body = R"({"hostname":"h","metadata":)" + deep + "}";
  // The body is properly signed by a team member, so the refusal is a 422 about the JSON and not a
  // 401 about the signature.
  auto resp = raw("POST", "/api/v1/connect",
                  teamHeaders(amy_.key, amy_.cert, body, base::SystemNow()), body);
  EXPECT_EQ(resp.status, 422);
  EXPECT_EQ(resp.body, R"({"detail":"json nesting deeper than 128"})");

  // The stack still answers.
  auto amy = clientFor(amy_);
  // A stack brought down by the nested body would fail here, even if its earlier answer had looked
  // right.
  EXPECT_EQ(connect(amy, "host-a")["alias"], "amy");
}

}  // namespace
}  // namespace service_e2e
