// The team commands end to end on vrel-stack: local invites and joins between directories of one
// user, membership switching and leaving, teams created at the registry, member certificates
// issued by hand between an owner and a member, and the refusals that keep state intact.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "base/process.h"
#include "tests/e2e/session.h"
#include "vrelconfig/team_state.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/registry/registry_client.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_team_e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Drives the vrel commands as a user would and then looks at what they left behind. The helpers
// read three places: alice's stored team state for the active team, the invite record files under
// the home directory, and the registry's own certificate list. A test can so tell a refusal that
// changed nothing from one that only printed the right message. Team ids are written name:domain
// throughout, and the helpers split or compare them in that form.
class VrelTeamE2ETest : public e2e::TwoAgentSession {
 protected:
  // A fresh invite token of the team from alice's directory.
  std::string invite(std::vector<std::string> extra = {}) {
    // Without extra arguments the invite is for alice's active team. Tests that need another team
    // pass `--team-id name:domain`, which leaves the active team alone.
    std::vector<std::string> args{"team", "invite"};
    args.insert(args.end(), extra.begin(), extra.end());
    return okJSON(alice_, args)["token"];
  }
  // Read from disk at each call, so it follows a switch made by an earlier command. Creating a
  // team does not change it, which lets tests create teams first and still use this as the initial
  // team.
  std::string teamID() { return vrelconfig::LoadTeamState(alice_).value().active_team; }
  // One file per invite id. Its presence means the invite can still be redeemed and its absence
  // means it was consumed, so tests check the file instead of spending the token.
  std::string inviteRecord(const std::string& id) {
    return home_.Join(".config/vrel/team-invites/" + id + ".json");
  }
  // The valid certificates the registry lists for the team `team_id` (name:domain).
  std::vector<vrelid::RegistryCertificate> activeCertificates(const std::string& team_id) {
    // Asks the registry directly and not through a vrel command, so the result does not depend on
    // what the tested directories believe they hold.
    vrelid::RegistryClient registry;
    auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
    auto colon = team_id.find(':');
    // The registry takes the domain before the name, the reverse of their order in the id: for
    // "ops:local" it gets "local" and then "ops". The id must contain a colon for this split to
    // work.
    auto list = registry.ListCertificates(ctx, stack_->RegistryURL(), team_id.substr(colon + 1),
                                          team_id.substr(0, colon), true);
    // The message after << is evaluated only when the check fails, so error() is not touched on a
    // list that has a value.
    EXPECT_TRUE(list.has_value()) << list.error().Message();
    // A failed listing comes back as an empty list and the test carries on. A caller's check for
    // "no certificates" would then pass, but the expectation above has already marked the test as
    // failed.
    return list.value_or(std::vector<vrelid::RegistryCertificate>{});
  }
  // Gives ids and not a yes or no, so a test can tell one certificate from two for the same alias.
  std::vector<std::string> certificatesOf(const std::string& team_id, const std::string& alias) {
    std::vector<std::string> ids;
    for (const auto& c : activeCertificates(team_id)) {
      if (c.alias == alias) ids.push_back(c.certificate_id);
    }
    return ids;
  }
};

// Six directories join with one invite at the same time: exactly one gets a certificate, the
// others are told the invite is gone, and the registry holds one certificate for it.
TEST_F(VrelTeamE2ETest, OneInviteRedeemedOnceByParallelJoins) {
  json created = okJSON(alice_, {"team", "invite"});
  std::string token = created["token"];
  constexpr int kJoins = 6;
  // Sized before the threads start: each thread writes only its own element, so the vector never
  // reallocates under them and needs no lock.
  std::vector<e2e::VrelRun> runs(kJoins);
  std::vector<std::string> dirs;
  // The directories are made here, on one thread, so that only the join commands themselves run in
  // parallel.
  for (int i = 0; i < kJoins; ++i) dirs.push_back(dir("joiner" + std::to_string(i)));
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kJoins; ++i) {
      // The index is captured by value because the loop changes it while earlier threads may not
      // have read it yet. The rest is captured by reference and outlives the threads, which are
      // joined before the block ends.
      threads.emplace_back([&, i] {
        runs[i] = run(dirs[i], {"team", "join", token, "--alias", "joiner" + std::to_string(i)});
      });
    }
    for (auto& t : threads) t.join();
  }
  // -1 stands for "no winner yet". A second run with exit code 0 finds it already set and fails
  // the check, and the message names both joiners.
  int won = -1;
  for (int i = 0; i < kJoins; ++i) {
    if (runs[i].code == 0) {
      EXPECT_EQ(won, -1) << "joiner" << won << " and joiner" << i << " both joined";
      won = i;
      continue;
    }
    // A loser must fail with the ordinary "not found" answer, as for a token already used, and
    // must not leave a certificate folder behind.
    EXPECT_EQ(runs[i].code, 1) << runs[i].err;
    EXPECT_TRUE(runs[i].err.starts_with("invite not found (token may be invalid or expired): "))
        << runs[i].err;
    EXPECT_FALSE(fs::exists(dirs[i] + "/.vrel/team-certs")) << dirs[i];
  }
  // Needed before the registry check: if all six runs had failed, the winner's alias would be
  // compared with "joiner-1".
  ASSERT_NE(won, -1);
  int registered = 0;
  for (const auto& c : activeCertificates(teamID())) {
    // The prefix leaves out members that are in the team without this invite, such as alice.
    if (c.alias.starts_with("joiner")) {
      ++registered;
      EXPECT_EQ(c.alias, "joiner" + std::to_string(won));
    }
  }
  EXPECT_EQ(registered, 1);
  // Redeeming moves the record to a ".redeeming" name first, so both names have to be gone. A
  // leftover under the second name would be put back by a later redemption and make the invite
  // usable again.
  EXPECT_FALSE(fs::exists(inviteRecord(created["invite_id"])));
  EXPECT_FALSE(fs::exists(inviteRecord(created["invite_id"]) + ".redeeming"));
}

// A certificate that cannot be stored in the joining directory is revoked again, and the invite
// stays usable for the retry.
TEST_F(VrelTeamE2ETest, JoinThatCannotStoreItsCertificateLeavesNothingRegistered) {
  json created = okJSON(alice_, {"team", "invite"});
  std::string token = created["token"];
  std::string d = dir("blocked");
  fs::create_directories(d + "/.vrel");
  // A plain file sits where the certificate folder has to go, so the join gets as far as storing
  // and fails there. The unnamed stream is destroyed at the end of the statement, which writes the
  // text out before the command runs.
  std::ofstream(d + "/.vrel/team-certs") << "not a folder";
  auto r = run(d, {"team", "join", token, "--alias", "blocked"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("cannot store team certificates in " + d + "/.vrel/team-certs"),
            std::string::npos)
      << r.err;
  // The error text alone would not show the clean-up. The registry must list no valid certificate
  // for the alias, or the retry below would find the alias taken.
  EXPECT_TRUE(certificatesOf(teamID(), "blocked").empty());
  EXPECT_TRUE(fs::exists(inviteRecord(created["invite_id"])));
  fs::remove(d + "/.vrel/team-certs");
  // The same token and alias work once the obstacle is gone, which shows that both the invite
  // record and the alias were released.
  ok(d, {"team", "join", token, "--alias", "blocked"});
  EXPECT_EQ(certificatesOf(teamID(), "blocked").size(), 1u);

  // A redemption killed after it claimed the record: the next one puts the record back and
  // redeems the invite.
  json other = okJSON(alice_, {"team", "invite"});
  std::string record = inviteRecord(other["invite_id"]);
  // The rename produces the state a killed run leaves: the record exists only under its claimed
  // name.
  fs::rename(record, record + ".redeeming");
  ok(dir("late"), {"team", "join", other["token"], "--alias", "late"});
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(record + ".redeeming"));
  EXPECT_EQ(certificatesOf(teamID(), "late").size(), 1u);
}

// A member added again with its key keeps the one certificate it holds (an alias has one valid
// certificate); removal revokes it.
TEST_F(VrelTeamE2ETest, RemoveAgentRevokesEveryCertificateOfTheMember) {
  // Split by hand because `id team add-member` takes the name and the namespace as separate flags,
  // and `remove-agent` takes the member as domain/alias.
  std::string team = teamID();
  std::string name = team.substr(0, team.find(':'));
  std::string domain = team.substr(team.find(':') + 1);
  std::string first = dir("carol1");
  ok(first, {"team", "join", invite(), "--alias", "carol"});
  auto key = vrelid::LoadSigningKey(first + "/.vrel/signing.key");
  ASSERT_TRUE(key.has_value());
  // The stored signing key holds the public key from byte 32 on. The DID is computed from that
  // part, so add-member is given the very key carol joined with.
  std::string did = vrelid::ComputeDIDKey(key->substr(32));
  ok(alice_, {"id", "team", "add-member", "--team", name, "--namespace", domain, "--alias", "carol",
              "--did", did});
  ok(first, {"init"});
  // This send has to succeed first. Without it, the failure after the removal could come from a
  // directory that was never able to send.
  ok(first, {"mail", "send", "--to", "alice", "--subject", "hi", "--body", "before"});
  // Joining and add-member both asked for a certificate for carol, yet only one may be valid. It
  // is asserted because the removal below is meant to start from exactly this state.
  ASSERT_EQ(certificatesOf(team, "carol").size(), 1u);
  json removed = okJSON(alice_, {"team", "remove-agent", domain + "/carol"});
  EXPECT_EQ(removed["status"], "removed");
  EXPECT_TRUE(certificatesOf(team, "carol").empty());
  auto after = run(first, {"mail", "send", "--to", "alice", "--subject", "hi", "--body", "after"});
  EXPECT_NE(after.code, 0) << "a removed member's mail does not go through";
  EXPECT_FALSE(certificatesOf(team, "alice").empty()) << "other members keep theirs";
}

// add-member keeps aliases one per member: the same name from another namespace is refused.
TEST_F(VrelTeamE2ETest, AddMemberRefusesAnAliasHeldByAnotherMember) {
  ok(alice_, {"id", "team", "create", "--name", "ops", "--namespace", "local"});
  // Makes a directory with its own signing key and returns the matching DID. It checks with EXPECT
  // because gtest's ASSERT macros return without a value and cannot be used in a lambda that
  // returns a string.
  auto member = [&](const std::string& name) {
    std::string d = dir(name);
    fs::create_directories(d + "/.vrel");
    auto kp = vrelid::GenerateKeypair().value();
    EXPECT_TRUE(vrelid::writePrivateKey(d + "/.vrel/signing.key", kp.private_key).has_value());
    return vrelid::ComputeDIDKey(kp.public_key);
  };
  std::string first = member("dave1");
  std::string second = member("dave2");
  // The list ends in "--did" on purpose: the lambda below copies it and appends the value, so one
  // base list serves both members.
  std::vector<std::string> add{"id",          "team",  "add-member", "--team", "ops",
                               "--namespace", "local", "--alias",    "dave",   "--did"};
  auto with = [&](const std::string& did) {
    auto a = add;
    a.push_back(did);
    return a;
  };
  ok(alice_, with(first));
  ok(alice_, with(first));  // the same member again: it keeps its certificate
  auto refused = run(alice_, with(second));
  EXPECT_EQ(refused.code, 2);
  // The whole of stderr is compared, so an extra line would fail the test too. The count after it
  // shows that the refused call neither added a certificate nor replaced dave's.
  EXPECT_EQ(refused.err, "alias \"dave\" is already in use by this team\n");
  EXPECT_EQ(certificatesOf("ops:local", "dave").size(), 1u);
}

// Follows carol's directory through its life in two teams: it joins the first, adds a second
// without switching, switches, leaves the second and is stopped from leaving the last one. Each
// step depends on the state the one before it left.
TEST_F(VrelTeamE2ETest, LocalInviteJoinListSwitchLeave) {
  std::string team = teamID();
  json created = okJSON(alice_, {"team", "invite"});
  EXPECT_EQ(created["status"], "created");
  json record = json::parse(e2e::FileText(inviteRecord(created["invite_id"])));
  EXPECT_EQ(record["ephemeral"], true);
  std::string text = ok(alice_, {"id", "team", "invite", "--global"});
  EXPECT_NE(text.find("\nCommand:     vrel id team accept-invite "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" --alias <alias>\n")) << text;

  // An empty directory joins with the local invite: a key is made and the team is active.
  std::string carol = dir("carol");
  std::string token = created["token"];
  auto joined = run(carol, {"team", "join", token, "--alias", "carol"});
  ASSERT_EQ(joined.code, 0) << joined.err;
  // The file name is the team id with "__" in place of the colon, so "backend:local" is stored as
  // team-certs/backend__local.pem.
  std::string cert_path = "team-certs/" + team.substr(0, team.find(':')) + "__" +
                          team.substr(team.find(':') + 1) + ".pem";
  EXPECT_EQ(joined.out, "Status:      accepted\nTeam:        " + team +
                            "\nAlias:       carol\nCertificate: " + cert_path + "\n");
  EXPECT_TRUE(fs::exists(carol + "/.vrel/signing.key"));
  EXPECT_FALSE(fs::exists(inviteRecord(created["invite_id"]))) << "a redeemed invite is consumed";
  // The same token from a fresh directory. Its record was consumed by carol's join, so the answer
  // is the same as for an unknown token.
  auto again = run(dir("dave"), {"team", "join", token, "--alias", "dave"});
  EXPECT_EQ(again.code, 1);
  EXPECT_TRUE(again.err.starts_with("invite not found (token may be invalid or expired): "))
      << again.err;

  // A second team, joined with `add`: the active team stays.
  ok(alice_, {"id", "team", "create", "--name", "Backend", "--namespace", "LOCAL."});
  json add = okJSON(
      carol, {"id", "team", "add", invite({"--team-id", "backend:local"}), "--alias", "carol"});
  EXPECT_EQ(add["status"], "added");
  EXPECT_EQ(add["team_id"], "backend:local");
  json list = okJSON(carol, {"team", "list"});
  EXPECT_EQ(list["active_team"], team);
  // The size is asserted because the next lines index the second entry. The teams are listed with
  // the added one after the one carol joined first.
  ASSERT_EQ(list["memberships"].size(), 2u);
  EXPECT_EQ(list["memberships"][1]["identity_scope"], "local");
  EXPECT_EQ(list["memberships"][1]["active"], false);

  // Switching with another letter case keeps the stored spelling, so the certificate file and
  // later lookups still match on a case-sensitive file system.
  json sw = okJSON(carol, {"team", "switch", "BACKEND:Local"});
  EXPECT_EQ(sw["status"], "switched");
  EXPECT_EQ(sw["active_team"], "backend:local");
  EXPECT_EQ(vrelconfig::LoadTeamState(carol).value().active_team, "backend:local");
  // The comparison ignores case here as well, so another spelling of the active team is not taken
  // for a change.
  EXPECT_EQ(okJSON(carol, {"id", "team", "switch", "backend:LOCAL"})["status"], "already_active");
  EXPECT_EQ(okJSON(carol, {"id", "cert", "show"})["team_id"], "backend:local");

  std::string table = ok(carol, {"team", "list"});
  // The row of an inactive team starts with eight blanks, the width of "ACTIVE" plus two, and the
  // active row has "*" in the first of them. The fixed gaps match only because the first team's id
  // is as long as "backend:local", 13 characters. The final "20" is the start of the year in
  // ISSUED, so the test does not depend on the date.
  EXPECT_TRUE(table.starts_with("ACTIVE  TEAM           ALIAS  IDENTITY  ISSUED\n        " + team +
                                "  carol  local     20"))
      << table;
  EXPECT_NE(table.find("\n*       backend:local  carol  local     20"), std::string::npos) << table;

  // Leaving the active team in another letter case removes its certificate file.
  auto left = run(carol, {"team", "leave", "Backend:LOCAL"});
  ASSERT_EQ(left.code, 0) << left.err;
  // The first line repeats the team as it was typed, while the second shows the membership that
  // took over as active. The file check that follows uses the stored lower-case spelling.
  EXPECT_EQ(left.out, "Left team Backend:LOCAL\nActive team: " + team + "\n");
  EXPECT_FALSE(fs::exists(carol + "/.vrel/team-certs/backend__local.pem"));
  auto last = run(carol, {"team", "leave", team});
  EXPECT_EQ(last.code, 2);
  EXPECT_EQ(last.err, "cannot leave the only team; remove the workspace instead\n");
  auto missing = run(carol, {"team", "switch", "nope:local"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_NE(missing.err.find("team \"nope:local\" is not present in local team memberships; "
                             "available: " +
                             team),
            std::string::npos)
      << missing.err;
}

// An alias that is not in the active team is looked up in the directory's other teams: one team
// that has it is chosen; two that have it are an error that asks for --team.
TEST_F(VrelTeamE2ETest, AliasOutsideTheActiveTeamIsFoundInTheOtherTeams) {
  ok(alice_, {"id", "team", "create", "--name", "Backend", "--namespace", "local"});
  ok(alice_, {"id", "team", "create", "--name", "Frontend", "--namespace", "local"});
  // Each membership of a directory gets its workspace at the service with `init` while active.
  auto member = [&](const std::string& d, const std::string& team, const std::string& alias) {
    // The order matters: `add` leaves the active team as it was and `init` works on the active
    // one, so the switch has to come between them.
    ok(d, {"id", "team", "add", invite({"--team-id", team}), "--alias", alias});
    ok(d, {"team", "switch", team});
    ok(d, {"init"});
  };
  std::string dave = dir("dave");
  ok(dave, {"team", "join", invite(), "--alias", "dave"});
  ok(dave, {"init"});
  member(dave, "backend:local", "dave");
  member(dave, "frontend:local", "dave");
  // The helper leaves frontend:local active. Switching back puts dave in the initial team, where
  // zed is not a member, so the send below has to look in the other teams.
  ok(dave, {"team", "switch", teamID()});
  std::string zed = dir("zed");
  // zed is only in backend:local at this point, which gives the lookup exactly one match.
  ok(zed, {"team", "join", invite({"--team-id", "backend:local"}), "--alias", "zed"});
  ok(zed, {"init"});

  ok(dave, {"mail", "send", "--to", "zed", "--subject", "hello", "--body", "from dave"});
  json inbox = okJSON(zed, {"mail", "inbox"});
  ASSERT_EQ(inbox["messages"].size(), 1u) << inbox.dump();
  EXPECT_EQ(inbox["messages"][0]["subject"], "hello");

  // This second membership is the only thing that changes before the same kind of send is tried
  // again, so it is what turns the single match into an ambiguous one.
  member(zed, "frontend:local", "zed");
  auto r = run(dave, {"mail", "send", "--to", "zed", "--subject", "again", "--body", "x"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "alias \"zed\" exists in multiple local team memberships (backend:local, "
            "frontend:local); pass --team to choose one\n");
  // Naming the team settles the choice, even though it is not dave's active team.
  ok(dave, {"mail", "send", "--team", "frontend:local", "--to", "zed", "--subject", "again",
            "--body", "x"});
}

// bob is already a member of the team, so a fresh and valid invite must be turned down without
// touching his certificate or using up the invite.
TEST_F(VrelTeamE2ETest, AddOfAJoinedTeamIsRefusedBeforeTheInviteIsSpent) {
  json created = okJSON(alice_, {"team", "invite"});
  // Only the file name is taken from the stored certificate path and then placed in bob's own
  // certificate folder. The content is read before the command so that it can be compared
  // afterwards.
  std::string cert = bob_ + "/.vrel/team-certs/" +
                     fs::path(vrelconfig::LoadTeamState(bob_).value().memberships[0].cert_path)
                         .filename()
                         .string();
  std::string before = e2e::FileText(cert);
  // The alias differs from the one bob holds, so the refusal is about the team membership and not
  // about a name in use.
  auto r = run(bob_, {"id", "team", "add", created["token"], "--alias", "bob2"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("is already present in local team memberships"), std::string::npos) << r.err;
  EXPECT_EQ(e2e::FileText(cert), before);
  EXPECT_TRUE(fs::exists(inviteRecord(created["invite_id"]))) << "the invite is not redeemed";
}

TEST_F(VrelTeamE2ETest, InviteRefusals) {
  std::string token = invite();
  // Another secret in the same token: refused before any key is read.
  std::string payload = base::Base64Decode(token, base::Base64::kURLRaw).value();
  // The token is URL-safe base64 without padding around a JSON object. Only the "s" field is
  // replaced, so the rest still points at the real invite and the command reaches the secret
  // comparison instead of stopping at "not found".
  json doc = json::parse(payload);
  doc["s"] = std::string(32, 'A');
  std::string forged = base::Base64Encode(doc.dump(), base::Base64::kURLRaw);

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  std::string d = dir("refused");
  // Exit codes are fixed for each case: misused or absent flags give 2, while the forged secret
  // and the malformed team id give 1.
  std::vector<Case> cases = {
      {{"team", "join", forged, "--alias", "x"}, 1, "invalid invite token: secret mismatch"},
      {{"team", "join", token}, 2, "--alias is required (no identity found to derive alias from)"},
      {{"team", "join", token, "--alias", "x", "--address", "local/x"},
       2,
       "--address is only valid for global invites"},
      {{"team", "invite", "--local", "--global"},
       2,
       "--global and --local cannot be used together"},
      {{"team", "invite", "--team-id", "nocolon"},
       1,
       "invalid team_id \"nocolon\" (expected name:domain)"},
  };
  for (const Case& c : cases) {
    // Invite commands run in alice's directory, which has a team. Join commands run in the empty
    // one, which must still be empty of keys when the loop ends.
    auto r = run(c.args[1] == "invite" ? alice_ : d, c.args);
    EXPECT_EQ(r.code, c.code) << c.args[1] << " " << r.err;
    EXPECT_EQ(r.err, c.err + "\n") << c.args[1];
  }
  // The refusals above left the invite usable and wrote no key: the key is made only once
  // the local checks passed.
  EXPECT_FALSE(fs::exists(d + "/.vrel/signing.key"));
  ok(d, {"team", "join", token, "--alias", "x"});
  EXPECT_TRUE(fs::exists(d + "/.vrel/signing.key"));
}

// The exchange without an invite: the member prints a request, the owner registers a certificate
// for that DID, and the member fetches it by its id. Only public values pass between the two
// directories, and the private key stays in the member's own.
TEST_F(VrelTeamE2ETest, MemberCertificatesByHand) {
  ok(alice_, {"id", "team", "create", "--name", "ops", "--namespace", "local"});
  // The member's own identity: a signing key in an empty worktree.
  std::string mia = dir("mia");
  fs::create_directories(mia + "/.vrel");
  auto kp = vrelid::GenerateKeypair().value();
  ASSERT_TRUE(vrelid::writePrivateKey(mia + "/.vrel/signing.key", kp.private_key).has_value());

  json req = okJSON(mia, {"id", "team", "request", "--team", "ops:local", "--alias", "mia"});
  std::string did = req["did_key"];
  // The printed command is meant to be pasted by the owner, so it is compared as a whole: the id
  // "ops:local" has to be split into --team and --namespace, and the DID has to be the one of
  // mia's key.
  EXPECT_EQ(req["command"],
            "vrel id team add-member --team ops --namespace local --did " + did + " --alias mia");
  // An alias a shell would read specially never reaches the printed command: it is not an alias.
  auto hostile = run(mia, {"id", "team", "request", "--team", "ops:local", "--alias", "m $(id)"});
  EXPECT_EQ(hostile.code, 2);
  EXPECT_EQ(hostile.out, "");
  EXPECT_EQ(hostile.err,
            "--alias: invalid alias \"m $(id)\": may contain only letters, digits and the "
            "characters \"_-\"\n");

  json added = okJSON(alice_, {"id", "team", "add-member", "--team", "ops", "--namespace", "local",
                               "--did", did, "--alias", "mia"});
  EXPECT_EQ(added["status"], "added");
  EXPECT_EQ(added["member"], did);
  std::string cert_id = added["certificate_id"];
  EXPECT_EQ(added["fetch_command"],
            "vrel id team fetch-cert --namespace local --team ops --cert-id " + cert_id);

  // Someone else's worktree cannot fetch it: the registry checks the member key.
  std::string eve = dir("eve");
  fs::create_directories(eve + "/.vrel");
  // eve gets a proper key of her own, so the fetch fails because the key is not the member's and
  // not because she has none.
  auto other = vrelid::GenerateKeypair().value();
  ASSERT_TRUE(vrelid::writePrivateKey(eve + "/.vrel/signing.key", other.private_key).has_value());
  auto stolen = run(eve, {"id", "team", "fetch-cert", "--team", "ops", "--namespace", "local",
                          "--cert-id", cert_id});
  EXPECT_EQ(stolen.code, 1);
  EXPECT_TRUE(stolen.err.starts_with("fetch certificate: ")) << stolen.err;
  EXPECT_FALSE(fs::exists(eve + "/.vrel/team-certs"));

  std::vector<std::string> fetch{"id",          "team",  "fetch-cert", "--team", "ops",
                                 "--namespace", "local", "--cert-id",  cert_id};
  json installed = okJSON(mia, fetch);
  EXPECT_EQ(installed["status"], "installed");
  EXPECT_EQ(installed["cert_path"], "team-certs/ops__local.pem");
  // The directory had no team before, so the fetched one becomes active without a switch.
  EXPECT_EQ(vrelconfig::LoadTeamState(mia).value().active_team, "ops:local");
  // Fetching the same id again changes nothing and succeeds. A different id for the same team
  // would replace the stored file, so it is refused unless --force is given.
  EXPECT_EQ(okJSON(mia, fetch)["status"], "already_installed");
  auto other_id = run(mia, {"id", "team", "fetch-cert", "--team", "ops", "--namespace", "local",
                            "--cert-id", "another"});
  EXPECT_EQ(other_id.code, 2);
  EXPECT_NE(other_id.err.find("use --force to overwrite"), std::string::npos) << other_id.err;

  // Removal names the member by its whole address: another namespace's "mia" is not this one.
  auto wrong = run(alice_, {"team", "remove-agent", "other.example/mia", "--team-id", "ops:local"});
  EXPECT_EQ(wrong.code, 1);
  auto removed = okJSON(alice_, {"team", "remove-agent", "local/mia", "--team-id", "ops:local"});
  EXPECT_EQ(removed["status"], "removed");
  EXPECT_EQ(removed["member_address"], "local/mia");
  // A revoked certificate is not installed again.
  fs::remove(mia + "/.vrel/team-certs/ops__local.pem");
  auto refetch = run(mia, fetch);
  EXPECT_EQ(refetch.code, 1);
  EXPECT_NE(refetch.err.find("was revoked"), std::string::npos) << refetch.err;
  EXPECT_FALSE(fs::exists(mia + "/.vrel/team-certs/ops__local.pem"));
}

TEST_F(VrelTeamE2ETest, CreateIsRepeatableAndDeleteNeedsRevokedMembers) {
  // The namespace controller key of a namespace of our own.
  fs::create_directories(home_.Join(".vrelid/controllers"));
  auto controller = vrelid::GenerateKeypair().value();
  ASSERT_TRUE(vrelid::writePrivateKey(home_.Join(".vrelid/controllers/qa.example.key"),
                                      controller.private_key)
                  .has_value());

  // "QA" and "QA.Example." are stored as qa:qa.example, and the key path is built from the
  // normalised parts: team-keys/qa.example/qa.key.
  json first =
      okJSON(alice_, {"id", "team", "create", "--name", "QA", "--namespace", "QA.Example."});
  EXPECT_EQ(first["team_id"], "qa:qa.example");
  EXPECT_EQ(first["registry_url"], stack_->RegistryURL());
  EXPECT_EQ(first["team_key_path"], home_.Join(".vrelid/team-keys/qa.example/qa.key"));
  // The other form of the command, with the names already in lower case. It has to arrive at the
  // same team and load its key; a new key would show as a different DID.
  json second =
      okJSON(alice_, {"team", "create", "--byot", "--name", "qa", "--namespace", "qa.example"});
  EXPECT_EQ(second["team_did_key"], first["team_did_key"]) << "the stored key is reused";

  std::string quinn = dir("quinn");
  ok(quinn, {"team", "join", invite({"--team-id", "qa:qa.example"}), "--alias", "quinn"});
  std::vector<std::string> del{"id", "team", "delete", "--team", "qa", "--namespace", "qa.example"};
  // The first attempt has to fail because quinn's certificate is valid. The same argument list
  // succeeds after remove-member, so the certificate is the only thing that stood in the way.
  auto busy = run(alice_, del);
  EXPECT_EQ(busy.code, 1);
  EXPECT_NE(busy.err.find("delete team qa:qa.example: active certificates exist; run `vrel id "
                          "team remove-member` for active members first: "),
            std::string::npos)
      << busy.err;
  ok(alice_, {"id", "team", "remove-member", "--team", "qa", "--namespace", "qa.example",
              "--member", "qa.example/quinn"});
  json deleted = okJSON(alice_, del);
  EXPECT_EQ(deleted["status"], "deleted");
  EXPECT_EQ(deleted["team_id"], "qa:qa.example");
  // The deletion reports the controller that authorised it, so the DID must match the key written
  // at the start of the test.
  EXPECT_EQ(deleted["controller_did"], vrelid::ComputeDIDKey(controller.public_key));
  EXPECT_EQ(deleted["registry_url"], stack_->RegistryURL());

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // All of these are mistakes in the arguments and end with exit code 2. "qa:x" is a full id where
  // a name is expected, and "intranet" has no dot and so is not a full domain name.
  for (const Case& c : std::vector<Case>{
           {{"id", "team", "delete", "--team", "qa:x", "--namespace", "qa.example"},
            "--team must be a team name, not a full team id"},
           {{"id", "team", "delete", "--team", "qa", "--namespace", "intranet"},
            "--namespace must be a fully qualified domain name"},
           {{"id", "team", "create", "--namespace", "qa.example"}, "--name is required"},
           {{"team", "create", "--namespace", "x.example"},
            "hosted team creation does not use --namespace or --registry; pass --byot to create "
            "a customer-controlled VRELID team"},
       }) {
    auto r = run(alice_, c.args);
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.err, c.err + "\n");
  }
  // Without --byot, and with no namespace or name given, the command creates nothing and points to
  // the dashboard.
  json dash = okJSON(alice_, {"team", "create"});
  EXPECT_EQ(dash["status"], "dashboard_required");
  EXPECT_EQ(dash.begin().key(), "dashboard_url") << "keys print in sorted order";
}

// Goes through registration in order: a dry run, the real call, a repeat, a call with an old
// timestamp, and then the clean-up. The statuses depend on that order, since each one reflects
// what the earlier calls left at the service.
TEST_F(VrelTeamE2ETest, RegisterWithTheServiceAndCleanUp) {
  fs::create_directories(home_.Join(".vrelid/controllers"));
  auto controller = vrelid::GenerateKeypair().value();
  ASSERT_TRUE(vrelid::writePrivateKey(home_.Join(".vrelid/controllers/reg.example.key"),
                                      controller.private_key)
                  .has_value());
  json team =
      okJSON(alice_, {"id", "team", "create", "--name", "core", "--namespace", "reg.example"});
  std::vector<std::string> reg{
      "id", "team", "register", "--team", "core:reg.example", "--service", stack_->ServiceURL()};
  // A copy, so that the original list stays free of --dry-run for the real calls.
  auto dry = reg;
  dry.push_back("--dry-run");
  json preview = okJSON(alice_, dry);
  EXPECT_EQ(preview["status"], "dry-run");
  EXPECT_EQ(preview["team_did_key"], team["team_did_key"]);
  EXPECT_EQ(preview["service_url"], stack_->ServiceURL());
  // "registered" here also shows that the dry run sent nothing lasting, because a team the service
  // already knows is reported as "synced", as the next call shows.
  EXPECT_EQ(okJSON(alice_, reg)["status"], "registered");
  std::string text = ok(alice_, reg);
  EXPECT_TRUE(text.starts_with("Status:      synced\nTeam:        core:reg.example\n")) << text;
  EXPECT_NE(text.find("\nNext steps:\n- Connect each agent (required): vrel service init\n"),
            std::string::npos)
      << text;

  // The service refuses a stale signature.
  auto stale = reg;
  // A fixed time years in the past always falls outside the five-minute window, whatever the clock
  // of the test machine says.
  stale.insert(stale.end(), {"--timestamp", "2020-01-01T00:00:00Z"});
  auto refused = run(alice_, stale);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "service register: http 401: \"timestamp is outside the five-minute window\"\n");

  std::vector<std::string> cleanup{"id",          "team",        "cleanup-cloud",
                                   "--team",      "core",        "--namespace",
                                   "reg.example", "--telvo-url", stack_->ServiceURL()};
  // Without --apply the clean-up only reports. The count of 1 is the single registration made
  // above: the repeat did not add a second, and the refused call left none.
  json dry_cleanup = okJSON(alice_, cleanup);
  EXPECT_EQ(dry_cleanup["status"], "dry-run");
  EXPECT_EQ(dry_cleanup["byot_authorizations_deleted"], 1);
  EXPECT_EQ(dry_cleanup["controller_scope"], "team");
  cleanup.push_back("--apply");
  EXPECT_EQ(okJSON(alice_, cleanup)["status"], "deleted");
}

// A checkout whose hooks and filter driver each leave a mark when they run: binding it and adding
// a sibling worktree through vrel runs none of its hooks, and its filter driver runs as in plain
// git.
TEST_F(VrelTeamE2ETest, AddWorktreeRunsNoHookOfTheCheckout) {
  std::string repo = dir("hooked");
  std::string marks = dir("marks");
  // The user name and email are passed on each call, so the commits do not depend on the machine's
  // git configuration. Seven words are put in front, which makes args[7] the git subcommand in the
  // failure message. A failed ASSERT leaves only the lambda, not the test.
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(),
                {"git", "-C", repo, "-c", "user.email=t@example.test", "-c", "user.name=t"});
    base::ProcessOptions o;
    o.args = args;
    auto r = base::RunProcess(base::Context::Background(), o);
    ASSERT_TRUE(r.has_value() && r->status == 0) << args[7];
  };
  auto writeFile = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  };
  // The files are committed before the hooks and the filter are set up. Otherwise the commit
  // itself would leave marks and the final comparison could not tell whose they were.
  writeFile(repo + "/a.txt", "stored\n");
  writeFile(repo + "/.gitattributes", "a.txt filter=mark\n");
  git({"init", "-q"});
  git({"add", "."});
  git({"commit", "-q", "-m", "init"});
  // Git runs these after a checkout, on reference updates and after the index is written, and
  // adding a worktree can involve all three.
  for (const char* hook : {"post-checkout", "reference-transaction", "post-index-change"}) {
    std::string path = repo + "/.git/hooks/" + hook;
    writeFile(path, "#!/bin/sh\ntouch '" + marks + "/" + hook + "'\n");
    // Git skips a hook file that is not executable, so without this the test would pass without
    // proving anything.
    fs::permissions(path, fs::perms(0755));
  }
  // The filter leaves its mark and then passes the content through `cat` unchanged, so a.txt must
  // still read "stored" in the new worktree.
  git({"config", "filter.mark.smudge", "sh -c 'touch " + marks + "/smudge; cat'"});
  // With this set, git treats a failing filter as an error instead of checking out the unfiltered
  // content.
  git({"config", "filter.mark.required", "true"});

  ok(repo, {"init", "--alias", "lead", "--json"});
  auto r = run(repo, {"workspace", "add-worktree", "--alias", "hooked2", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The new worktree is placed next to the repository and named after both: directory "hooked" and
  // alias "hooked2" give hooked-hooked2.
  std::string wt = work_.Join("hooked-hooked2");
  EXPECT_EQ(e2e::FileText(wt + "/a.txt"), "stored\n");
  std::vector<std::string> ran;
  for (const auto& e : fs::directory_iterator(marks)) ran.push_back(e.path().filename());
  // The exact list is compared: a mark from any hook would add an entry, and a filter that did not
  // run would leave it empty.
  EXPECT_EQ(ran, std::vector<std::string>{"smudge"});
}

TEST_F(VrelTeamE2ETest, AddWorktreeWithTheLocalTeamKey) {
  std::string repo = dir("app");
  // The order is needed: a branch can only be made once there is a commit to point at. The branch
  // "kept" exists beforehand so that the run with that alias has to use it.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"init", "-q"},
        std::vector<std::string>{"commit", "-q", "--allow-empty", "-m", "init"},
        std::vector<std::string>{"branch", "kept"}}) {
    args.insert(args.begin(),
                {"git", "-C", repo, "-c", "user.email=t@example.test", "-c", "user.name=t"});
    base::ProcessOptions o;
    o.args = args;
    auto r = base::RunProcess(base::Context::Background(), o);
    ASSERT_TRUE(r.has_value() && r->status == 0) << args[3];
  }
  ok(repo, {"init", "--alias", "lead", "--json"});

  auto r = run(repo, {"workspace", "add-worktree", "--alias", "kept", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string wt = work_.Join("app-kept");
  // Both sides are parsed, so key order and spacing do not matter, but an extra or absent field
  // does.
  EXPECT_EQ(
      json::parse(r.out),
      json::parse(R"({"alias":"kept","role":"","branch":"kept","worktree_path":")" + wt + R"("})"));
  EXPECT_EQ(r.err, "Connecting new workspace...\n") << "--json keeps only the connect line";
  EXPECT_EQ(vrelconfig::LoadTeamState(wt).value().active_team, teamID());
  EXPECT_EQ(okJSON(wt, {"whoami"})["alias"], "kept");
  // The new agent is a certified member of the same team: mail from it reaches alice.
  ok(wt, {"mail", "send", "--to", "alice", "--subject", "hi", "--body", "from the worktree"});

  // The target path for alias "busy" is taken in advance. The command must stop there and not use
  // a directory it did not make.
  fs::create_directories(work_.Join("app-busy"));
  auto exists = run(repo, {"workspace", "add-worktree", "--alias", "busy"});
  EXPECT_EQ(exists.code, 1);
  EXPECT_NE(exists.err.find("directory " + work_.Join("app-busy") + " already exists"),
            std::string::npos)
      << exists.err;
  // From a subdirectory of the repository, without --alias: the stack suggests a free alias
  // each time.
  fs::create_directories(repo + "/src/deep");
  // With --json the output is parsed as it stands, so any other text on stdout would fail here.
  json first = json::parse(ok(repo + "/src/deep", {"workspace", "add-worktree", "--json"}));
  json second = json::parse(ok(repo + "/src", {"workspace", "add-worktree", "--json"}));
  EXPECT_NE(first["alias"], second["alias"]);
  EXPECT_TRUE(fs::exists(std::string(second["worktree_path"]) + "/.vrel/workspace.yaml"));
  // alice's directory belongs to a team but is not a git worktree, so this is refused as wrong
  // use, with exit code 2.
  auto outside = run(alice_, {"workspace", "add-worktree", "--alias", "x"});
  EXPECT_EQ(outside.code, 2);
  EXPECT_EQ(outside.err, "workspace add-worktree requires a git worktree\n");

  // Two runs stopped half-way: a plain rerun cannot tell which to finish and names both; once
  // one is finished by its alias, the plain rerun finishes the other, and then starts anew.
  for (const std::string a : {"k1", "k2"}) {
    // The environment variable makes the command kill itself at a set step, so it has no chance to
    // tidy up. The expected code follows the shell convention for a signal: 128 + 9 = 137.
    auto killed =
        run(repo, {"workspace", "add-worktree", "--alias", a}, {{"VREL_TEST_KILL_AT_STEP", "3"}});
    ASSERT_EQ(killed.code, 128 + SIGKILL) << killed.err;
  }
  auto which = run(repo, {"workspace", "add-worktree"});
  EXPECT_EQ(which.code, 2);
  EXPECT_EQ(which.err,
            "earlier runs of add-worktree for agents k1, k2 stopped before they finished; finish "
            "each with `vrel workspace add-worktree --alias <alias>`\n");
  EXPECT_EQ(okJSON(repo, {"workspace", "add-worktree", "--alias", "k1"})["alias"], "k1");
  // Finishing k1 leaves one unfinished run, so a call without an alias has only k2 to pick. The
  // next line checks that the finished worktree works as an agent.
  EXPECT_EQ(okJSON(repo, {"workspace", "add-worktree"})["alias"], "k2");
  EXPECT_EQ(okJSON(work_.Join("app-k2"), {"whoami"})["alias"], "k2");
  // Nothing is left to finish, so this call has to start a new agent. Getting k2 back would mean
  // its record of an unfinished run was still there.
  EXPECT_NE(okJSON(repo, {"workspace", "add-worktree"})["alias"], "k2");
}

}  // namespace
}  // namespace vrel_team_e2e
