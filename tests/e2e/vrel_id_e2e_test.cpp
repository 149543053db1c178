// The `vrel id` commands end to end: the built program against vrel-stack as the identity
// registry (and service), with a temporary HOME and worktrees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "tests/e2e/session.h"
#include "tests/support/recording_server.h"
#include "vrelconfig/encryption_state.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/workspace.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/identity/team_certificate.h"
#include "vrelid/registry/registry_client.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_id_e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class VrelIDE2ETest : public e2e::Session {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartStack());
    // The identity commands talk to the registry alone.
    env_.emplace("TELVO_URL", std::nullopt);
  }

  json runJSON(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> full{"--json"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = run(cwd, full);
    EXPECT_EQ(r.code, 0) << r.err;
    return json::parse(r.out, nullptr, false);
  }

  // A global identity `name`@example.com in a new worktree; the first creation makes the
  // namespace's controller key and is told to verify DNS, so the controller is prepared first.
  json create(const std::string& worktree, const std::string& name) {
    auto prepared =
        run(work_.path(), {"id", "namespace", "prepare-controller", "--domain", "example.com"});
    EXPECT_EQ(prepared.code, 0) << prepared.err;
    return runJSON({"id", "create", "--name", name, "--domain", "example.com"}, worktree);
  }

  // `dir` joined to the stack's service as a member of core:example.com with an ephemeral
  // identity, written the way the library writes its state files.
  struct Member {
    vrelid::Keypair key;
    std::string did;
    vrelid::TeamCertificate cert;
  };
  Member bindMember(const std::string& w) {
    constexpr char kTeamID[] = "core:example.com";
    Member m;
    auto team_key = vrelid::GenerateKeypair().value();
    m.key = vrelid::GenerateKeypair().value();
    m.did = vrelid::ComputeDIDKey(m.key.public_key);
    EXPECT_TRUE(vrelid::writePrivateKey(w + "/.vrel/signing.key", m.key.private_key).has_value());
    m.cert = vrelid::SignTeamCertificate(team_key.private_key, kTeamID, m.did, "", "", "amy",
                                         "local", "")
                 .value();
    std::string rel = vrelconfig::SaveTeamCertificateForTeam(w, kTeamID, m.cert).value();
    vrelconfig::WorktreeWorkspace ws;
    ws.telvo_url = stack_->ServiceURL();
    ws.memberships.push_back({kTeamID, "amy", "", "", rel, "2026-01-01T00:00:00Z"});
    EXPECT_TRUE(vrelconfig::SaveWorktreeWorkspaceTo(w + "/.vrel/workspace.yaml", &ws).has_value());
    vrelconfig::TeamState ts;
    ts.AddMembership({kTeamID, "amy", rel, "2026-01-01T00:00:00Z", "", stack_->ServiceURL()});
    EXPECT_TRUE(vrelconfig::SaveTeamState(w, ts).has_value());
    return m;
  }
};

TEST_F(VrelIDE2ETest, CreateShowRegisterVerifyResolve) {
  std::string w = dir("alice");
  json created = create(w, "Alice");
  ASSERT_EQ(created["status"], "created") << created.dump();
  EXPECT_EQ(created["address"], "example.com/alice");
  EXPECT_EQ(created["registry_status"], "registered");
  EXPECT_EQ(created["registry_url"], stack_->RegistryURL());
  EXPECT_FALSE(created.contains("registry_error")) << created.dump();
  std::string did_vrel = created["did_vrel"];
  std::string did_key = created["did_key"];

  // The files: the identity, its key, the first E2E key (published), and no pending key left.
  auto id = vrelconfig::LoadWorktreeIdentityFrom(w + "/.vrel/identity.yaml");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->did, did_key);
  EXPECT_EQ(id->stable_id, did_vrel);
  EXPECT_EQ(id->lifetime, "persistent");
  EXPECT_EQ(id->registry_status, "registered");
  auto key = vrelid::LoadSigningKey(w + "/.vrel/signing.key");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(vrelid::ComputeDIDKey(key->substr(32)), did_key);
  struct stat st {};
  ASSERT_EQ(::stat((w + "/.vrel/signing.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(w + "/.vrel/create-pending"));
  std::ifstream state(w + "/.vrel/encryption.yaml");
  std::string state_text((std::istreambuf_iterator<char>(state)), {});
  EXPECT_NE(state_text.find("published_at"), std::string::npos) << state_text;

  // show: text with the 13-column labels.
  auto show = run(w, {"id", "show"});
  EXPECT_EQ(show.code, 0) << show.err;
  EXPECT_EQ(show.out,
            "Alias:       alice\n"
            "Address:     example.com/alice\n"
            "did:vrel:    " +
                did_vrel +
                "\n"
                "did:key:     " +
                did_key +
                "\n"
                "Custody:     self\n"
                "Identity:    global\n"
                "Registry:    registered\n"
                "Registry URL: " +
                stack_->RegistryURL() +
                "\n"
                "Registry DID: " +
                did_key + "\n");

  // register: the registry already maps the identity to this key.
  json reg = runJSON({"id", "register"}, w);
  EXPECT_EQ(reg["status"], "already_registered");
  EXPECT_EQ(reg["current_did_key"], did_key);

  // verify replays the one-entry log.
  json verified = runJSON({"id", "verify", did_vrel}, w);
  EXPECT_EQ(verified["status"], "OK");
  EXPECT_EQ(verified["entry_count"], 1);
  EXPECT_EQ(verified["current_did_key"], did_key);

  // resolve: the support report, the log head's signature redacted.
  json report = runJSON({"id", "resolve", did_vrel}, w);
  EXPECT_EQ(report["version"], "support-contract-v1");
  EXPECT_EQ(report["source"], "vrelid");
  EXPECT_EQ(report["authority_mode"], "anonymous");
  EXPECT_EQ(report["target"]["label"], did_key);
  EXPECT_EQ(report["redactions"], json::array({"payload.did_key.log_head.signature"}));
  EXPECT_EQ(report["payload"]["status"], "ok");
  EXPECT_EQ(report["payload"]["did_key"]["current_did_key"], did_key);
  EXPECT_FALSE(report["payload"]["did_key"]["log_head"].contains("signature"));
  EXPECT_TRUE(std::string(report["request_id"]).starts_with("vrel-"));
  EXPECT_EQ(std::string(report["generated_at"]).size(), 24u) << report["generated_at"];

  // addresses and the namespace reads.
  json addrs = runJSON({"id", "addresses", did_vrel}, w);
  ASSERT_EQ(addrs["payload"]["addresses"].size(), 1u) << addrs.dump();
  EXPECT_EQ(addrs["payload"]["addresses"][0]["name"], "alice");
  EXPECT_FALSE(addrs["payload"]["addresses"][0].contains("visible_to_team_id"));
  auto ns_text = run(w, {"id", "namespace", "example.com"});
  EXPECT_EQ(ns_text.code, 0) << ns_text.err;
  EXPECT_NE(ns_text.out.find("- example.com/alice \u2192 " + did_vrel), std::string::npos)
      << ns_text.out;
  auto list_text = run(w, {"id", "namespace", "addresses", "example.com"});
  EXPECT_NE(list_text.out.find("- example.com/alice -> " + did_vrel), std::string::npos)
      << list_text.out;
}

// A rerun of a finished creation in its directory is done and changes nothing; another address,
// or a registry other than the identity's, in that directory is still refused.
TEST_F(VrelIDE2ETest, CreateRerunInItsDirectoryIsDone) {
  std::string w = dir("alice");
  json created = create(w, "alice");
  ASSERT_EQ(created["status"], "created") << created.dump();
  const std::string key_before = e2e::FileText(w + "/.vrel/signing.key");

  json again = runJSON({"id", "create", "--name", "Alice", "--domain", "EXAMPLE.com"}, w);
  EXPECT_EQ(again["status"], "already created") << again.dump();
  for (const char* field :
       {"address", "did_vrel", "did_key", "registry_url", "encryption_key_id"}) {
    EXPECT_EQ(again[field], created[field]) << field;
  }
  EXPECT_EQ(e2e::FileText(w + "/.vrel/signing.key"), key_before);
  auto text = run(w, {"id", "create", "--name", "alice", "--domain", "example.com", "--registry",
                      stack_->RegistryURL() + "/"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.err.find("Identity example.com/alice already exists in this directory; nothing "
                          "to do."),
            std::string::npos)
      << text.err;
  EXPECT_TRUE(text.out.starts_with("Status:")) << text.out;

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{"--name", "bob", "--domain", "example.com"}, "standalone identity already exists"},
           {{"--name", "alice", "--domain", "example.com", "--registry", "http://127.0.0.1:9"},
            "standalone identity already exists"},
       }) {
    std::vector<std::string> args{"id", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args[3]);
    auto r = run(w, args);
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_EQ(e2e::FileText(w + "/.vrel/signing.key"), key_before);
}

// The registry read report: a missing target is a report of its own, not a failure, and the
// controller authority proves ownership only for the namespace's registered controller.
TEST_F(VrelIDE2ETest, ReadReportFailuresAndOwnership) {
  std::string w = dir("alice");
  create(w, "alice");
  json missing = runJSON(
      {"id", "namespace", "resolve", "example.com/nobody", "--authority", "namespace-controller"},
      w);
  EXPECT_EQ(missing["payload"]["status"], "fail");
  EXPECT_EQ(missing["authoritative"], true);
  EXPECT_EQ(missing["payload"]["error"]["code"], "target.not_found");
  EXPECT_EQ(missing["payload"]["error"]["detail"]["status_code"], 404);
  EXPECT_EQ(missing["payload"]["ownership_proof"], false);
  EXPECT_FALSE(missing["payload"].contains("address"));

  json owned = runJSON(
      {"id", "namespace", "resolve", "example.com/alice", "--authority", "namespace-controller"},
      w);
  EXPECT_EQ(owned["authority_mode"], "namespace-controller");
  EXPECT_EQ(owned["payload"]["ownership_proof"], true);

  // A controller key that is not the registered one names the authority but proves nothing.
  auto other = vrelid::GenerateKeypair().value();
  ASSERT_TRUE(vrelid::writePrivateKey(home_.path() + "/.vrelid/controllers/example.com.key",
                                      other.private_key)
                  .has_value());
  json forged = runJSON(
      {"id", "namespace", "resolve", "example.com/alice", "--authority", "namespace-controller"},
      w);
  EXPECT_EQ(forged["authority_subject"], vrelid::ComputeDIDKey(other.public_key));
  EXPECT_EQ(forged["payload"]["status"], "ok");
  EXPECT_EQ(forged["payload"]["ownership_proof"], false);

  // An unreachable registry: unknown, not authoritative, a transport failure; still exit 0.
  auto down = run(w, {"--json", "id", "resolve", "did:vrel:abc"},
                  {{"VRELID_REGISTRY_URL", "http://127.0.0.1:1"}});
  EXPECT_EQ(down.code, 0) << down.err;
  json d = json::parse(down.out, nullptr, false);
  EXPECT_EQ(d["payload"]["status"], "unknown");
  EXPECT_EQ(d["authoritative"], false);
  EXPECT_EQ(d["payload"]["error"]["detail"]["kind"], "transport");
}

TEST_F(VrelIDE2ETest, RefusalsAndExitCodes) {
  std::string w = dir("w");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"id", "create", "--name", "a/b", "--domain", "example.com"},
       2,
       "--name must not contain '/'"},
      {{"id", "create", "--name", "a", "--domain", "local"},
       2,
       "--domain must be a fully qualified domain name"},
      {{"id", "create", "--domain", "example.com"}, 2, "--name is required"},
      {{"id", "verify", "x"}, 2, "did_vrel must start with did:vrel:"},
      {{"id", "verify"}, 1, "accepts 1 arg(s), received 0"},
      {{"id", "namespace"}, 2, "domain is required"},
      {{"id", "namespace", "resolve", "nodomain"}, 2, "address must be <domain>/<name>"},
      {{"id", "namespace", "addresses", "example.com", "--authority", "DID"},
       2,
       "--authority must be anonymous, did, or namespace-controller"},
      {{"id", "namespace", "addresses", "example.com", "--authority", "did"},
       2,
       "did authority requires .vrel/signing.key"},
      {{"id", "namespace", "assign-address", "--domain", "example.com", "--name", "x", "--did-vrel",
        "did:vrel:"},
       2,
       "--did-vrel must be a non-empty did:vrel: identifier"},
      // No controller key for the domain: the texts name the step that needed it.
      {{"id", "namespace", "assign-address", "--domain", "example.com", "--name", "x", "--did-vrel",
        "did:vrel:abc"},
       1,
       "no controller key for domain \"example.com\" (expected at "},
      {{"id", "namespace", "assign-address", "--domain", "example.com", "--name", "x", "--did-vrel",
        "did:vrel:abc"},
       1,
       "/example.com.key); import the controller seed before assigning addresses"},
      {{"id", "namespace", "set-delivery-origin", "--domain", "example.com", "--origin",
        "https://mail.example.com"},
       1,
       "); import the controller seed before setting delivery origin"},
      {{"id", "namespace", "rotate-controller", "--domain", "local"},
       2,
       "local namespaces cannot be reverified via DNS"},
      {{"id", "namespace", "check-txt", "--domain", "example.com"},
       1,
       "run `vrel id namespace prepare-controller --domain example.com` first"},
      {{"id", "request", "HEAD", "http://x/"}, 2, "unsupported method \"HEAD\""},
  };
  for (const auto& c : cases) {
    auto r = run(w, c.args);
    EXPECT_EQ(r.code, c.code) << base::Join(c.args, " ") << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << base::Join(c.args, " ") << "\n" << r.err;
  }
  EXPECT_FALSE(fs::exists(w + "/.vrel"));
}

// A first creation with a new controller key and no terminal: the record to publish is shown,
// nothing is written in the worktree, and the controller key stays for the rerun.
TEST_F(VrelIDE2ETest, CreateWithoutTerminalStopsAtDNS) {
  std::string w = dir("alice");
  auto r = run(w, {"id", "create", "--name", "alice", "--domain", "Example.COM."});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("Create this DNS TXT record before continuing:\n  Name:  "
                       "_vrelid.example.com\n  Value: vrelid=v1; controller=did:key:"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("DNS verification needs interactive input. Publish the TXT record, verify "
                       "it with `vrel id namespace check-txt --domain example.com`, then rerun "
                       "`vrel id create --domain example.com --name alice`."),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(w + "/.vrel"));
  EXPECT_TRUE(fs::exists(home_.path() + "/.vrelid/controllers/example.com.key"));
  // The rerun finds the key and goes straight to the registry.
  json again = runJSON({"id", "create", "--name", "alice", "--domain", "example.com"}, w);
  EXPECT_EQ(again["status"], "created");
  // A second identity at the same address belongs to someone else.
  std::string w2 = dir("second");
  auto taken = run(w2, {"id", "create", "--name", "alice", "--domain", "example.com"});
  EXPECT_EQ(taken.code, 2);
  EXPECT_NE(taken.err.find("address example.com/alice is already claimed by another identity"),
            std::string::npos)
      << taken.err;
  EXPECT_FALSE(fs::exists(w2 + "/.vrel")) << "a refused claim leaves no pending key behind";
}

// Creations that fail after planning: a name the registry cannot take is refused before
// anything is written; a registry that refuses the connection got nothing, so nothing is kept;
// a registry failing with a server error keeps the pending key, and the rerun goes to the
// registry it is given now; a refusal on a resumed run discards the pending key.
TEST_F(VrelIDE2ETest, CreateInterruptedAndRetried) {
  auto prepared =
      run(work_.path(), {"id", "namespace", "prepare-controller", "--domain", "example.com"});
  ASSERT_EQ(prepared.code, 0) << prepared.err;
  std::string w = dir("john");
  auto dotted = run(w, {"id", "create", "--name", "john.doe", "--domain", "example.com"});
  EXPECT_EQ(dotted.code, 2);
  EXPECT_NE(dotted.err.find("--name \"john.doe\" must not contain '.'"), std::string::npos)
      << dotted.err;
  EXPECT_FALSE(fs::exists(w + "/.vrel"));

  auto refused = run(w, {"id", "create", "--name", "john", "--domain", "example.com", "--registry",
                         "http://127.0.0.1:1"});
  EXPECT_EQ(refused.code, 2) << refused.err;
  EXPECT_NE(refused.err.find("no local .vrel identity was written"), std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(w + "/.vrel")) << "nothing reached the registry";

  // A registry whose every answer is a server error: a claim may have arrived.
  testsupport::RecordingServer failing;
  failing.RespondJSON(503, R"({"error":"unavailable"})");
  const std::string dead = failing.URL();
  auto unreachable =
      run(w, {"id", "create", "--name", "john", "--domain", "example.com", "--registry", dead});
  EXPECT_EQ(unreachable.code, 2) << unreachable.err;
  EXPECT_NE(unreachable.err.find("the key is kept at " + w +
                                 "/.vrel/create-pending; rerun `vrel id create --domain "
                                 "example.com --name john` to complete the creation"),
            std::string::npos)
      << unreachable.err;
  ASSERT_TRUE(fs::exists(w + "/.vrel/create-pending/identity.key"));
  auto kept = vrelid::LoadSigningKey(w + "/.vrel/create-pending/identity.key");
  ASSERT_TRUE(kept.has_value());

  // The rerun with the corrected registry completes with the kept key.
  auto fixed = run(w, {"--json", "id", "create", "--name", "john", "--domain", "example.com",
                       "--registry", stack_->RegistryURL()});
  ASSERT_EQ(fixed.code, 0) << fixed.err;
  EXPECT_NE(fixed.err.find("Warning: the unfinished creation of example.com/john was started "
                           "against registry " +
                           dead + "; this run uses " + stack_->RegistryURL()),
            std::string::npos)
      << fixed.err;
  json created = json::parse(fixed.out);
  EXPECT_EQ(created["registry_url"], stack_->RegistryURL());
  EXPECT_EQ(created["did_key"], vrelid::ComputeDIDKey(kept->substr(32)));
  EXPECT_FALSE(fs::exists(w + "/.vrel/create-pending"));
  std::ifstream enc(w + "/.vrel/encryption.yaml");
  std::string enc_text((std::istreambuf_iterator<char>(enc)), {});
  EXPECT_NE(enc_text.find("published_at"), std::string::npos) << enc_text;

  // Interrupted again, and meanwhile someone else took the address: the resumed run's refusal
  // discards the pending key, and the directory takes another creation.
  std::string w2 = dir("second");
  auto again =
      run(w2, {"id", "create", "--name", "mary", "--domain", "example.com", "--registry", dead});
  EXPECT_EQ(again.code, 2) << again.err;
  ASSERT_TRUE(fs::exists(w2 + "/.vrel/create-pending"));
  ASSERT_EQ(runJSON({"id", "create", "--name", "mary", "--domain", "example.com"}, dir("other"))
                .value("status", ""),
            "created");
  auto taken = run(w2, {"id", "create", "--name", "mary", "--domain", "example.com"});
  EXPECT_EQ(taken.code, 2);
  EXPECT_NE(taken.err.find("address example.com/mary is already claimed by another identity"),
            std::string::npos)
      << taken.err;
  EXPECT_FALSE(fs::exists(w2 + "/.vrel"));
  EXPECT_EQ(runJSON({"id", "create", "--name", "maria", "--domain", "example.com"}, w2)
                .value("status", ""),
            "created");
}

// A creation interrupted after it wrote the first E2E key and before it cleared its pending
// key: the rerun completes it with the same identity and publishes that E2E key.
TEST_F(VrelIDE2ETest, ResumedCreatePublishesTheE2EKeyOfTheInterruptedRun) {
  std::string w = dir("alice");
  json alice = create(w, "alice");
  // The state the interrupted run left: the pending key and state beside the written files, and
  // the E2E key never published.
  fs::create_directories(w + "/.vrel/create-pending");
  fs::copy_file(w + "/.vrel/signing.key", w + "/.vrel/create-pending/identity.key");
  std::ofstream(w + "/.vrel/create-pending/identity.json") << json{
      {"address", "example.com/alice"},
      {"did_vrel", alice["did_vrel"]},
      {"did_key", alice["did_key"]},
      {"registry_url", stack_->RegistryURL()},
      {"created_at", "2026-01-01T00:00:00Z"}}.dump();
  std::string state_path = w + "/.vrel/encryption.yaml";
  auto state = vrelconfig::LoadEncryptionKeyStateFrom(state_path);
  ASSERT_TRUE(state.has_value());
  ASSERT_EQ(state->keys.size(), 1u);
  state->keys[0].published_at.clear();
  ASSERT_TRUE(vrelconfig::SaveEncryptionKeyStateTo(state_path, &*state).has_value());

  json resumed = runJSON({"id", "create", "--name", "alice", "--domain", "example.com"}, w);
  EXPECT_EQ(resumed["status"], "created");
  EXPECT_EQ(resumed["did_key"], alice["did_key"]);
  EXPECT_EQ(resumed["encryption_key_id"], alice["encryption_key_id"]);
  EXPECT_FALSE(resumed.contains("registry_error")) << resumed.dump();
  EXPECT_FALSE(fs::exists(w + "/.vrel/create-pending"));
  auto after = vrelconfig::LoadEncryptionKeyStateFrom(state_path);
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->keys.size(), 1u);
  EXPECT_FALSE(after->keys[0].published_at.empty()) << "the resumed run published the key";
}

TEST_F(VrelIDE2ETest, AssignAndDeleteNamespaceAddress) {
  std::string wa = dir("alice");
  std::string wb = dir("bob");
  create(wa, "alice");
  json bob = create(wb, "bob");
  std::string bob_did = bob["did_vrel"];

  json assigned = runJSON({"id", "namespace", "assign-address", "--domain", "example.com", "--name",
                           "Builds", "--did-vrel", bob_did},
                          wa);
  EXPECT_EQ(assigned["status"], "assigned");
  EXPECT_EQ(assigned["address"], "example.com/builds");
  EXPECT_EQ(assigned["did_key"], bob["did_key"]);
  auto again = run(wa, {"id", "namespace", "assign-address", "--domain", "example.com", "--name",
                        "builds", "--did-vrel", bob_did});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out.substr(0, again.out.find('\n') + 1),
            "Address example.com/builds already assigned to " + bob_did + " (no changes)\n");
  EXPECT_NE(again.out.find("\n  did:key:       " + std::string(bob["did_key"]) + "\n"),
            std::string::npos)
      << again.out;
  // Someone else's address cannot be reassigned.
  auto stolen = run(wa, {"id", "namespace", "assign-address", "--domain", "example.com", "--name",
                         "alice", "--did-vrel", bob_did});
  EXPECT_EQ(stolen.code, 1);
  EXPECT_NE(stolen.err.find("is already assigned to"), std::string::npos) << stolen.err;

  json deleted = runJSON(
      {"id", "namespace", "delete-address", "--domain", "example.com", "--name", "BUILDS"}, wa);
  EXPECT_EQ(deleted["status"], "deleted");
  EXPECT_EQ(deleted["address"], "example.com/builds");
  json gone = runJSON({"id", "namespace", "resolve", "example.com/builds"}, wa);
  EXPECT_EQ(gone["payload"]["status"], "fail");

  // Delivery origin: set, then unchanged for the same origin written differently.
  json set = runJSON({"id", "namespace", "set-delivery-origin", "--domain", "example.com",
                      "--origin", "https://Telvo.Example.com:443"},
                     wa);
  EXPECT_EQ(set["status"], "updated");
  EXPECT_EQ(set["origin"], "https://telvo.example.com");
  json same = runJSON({"id", "namespace", "set-delivery-origin", "--namespace", "example.com",
                       "--origin", "https://telvo.example.com/"},
                      wa);
  EXPECT_EQ(same["status"], "unchanged");
}

TEST_F(VrelIDE2ETest, NamespaceDeleteWithPurge) {
  std::string w = dir("w");
  auto prepared = run(w, {"id", "namespace", "prepare-controller", "--domain", "gone.example"});
  ASSERT_EQ(prepared.code, 0) << prepared.err;
  // The namespace exists at the registry once an identity was created in it.
  json created = runJSON({"id", "create", "--name", "a", "--domain", "gone.example"}, w);
  ASSERT_EQ(created["status"], "created");
  json deleted = runJSON({"id", "namespace", "delete", "--domain", "gone.example", "--purge-local"},
                         work_.path());
  EXPECT_EQ(deleted["status"], "deleted");
  ASSERT_TRUE(deleted.contains("local_backup_dir")) << deleted.dump();
  std::string backup = deleted["local_backup_dir"];
  EXPECT_TRUE(backup.starts_with(home_.path() + "/.vrelid/deregister-backups/gone.example-"))
      << backup;
  ASSERT_EQ(deleted["moved_local_paths"].size(), 2u) << deleted.dump();
  EXPECT_EQ(deleted["moved_local_paths"][0], backup + "/gone.example.key");
  EXPECT_TRUE(fs::exists(backup + "/gone.example.key"));
  EXPECT_FALSE(fs::exists(home_.path() + "/.vrelid/controllers/gone.example.key"));
  // The backups hold private keys: none of their folders is open to others.
  for (const std::string& d : {home_.path() + "/.vrelid/deregister-backups", backup}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
}

// Active team certificates keep their namespace and their member's address at the registry.
TEST_F(VrelIDE2ETest, DeletionsRefusedWhileCertificatesAreActive) {
  std::string w = dir("alice");
  json alice = create(w, "alice");
  auto controller = vrelid::LoadSigningKey(home_.path() + "/.vrelid/controllers/example.com.key");
  ASSERT_TRUE(controller.has_value());
  auto team_key = vrelid::GenerateKeypair().value();
  vrelid::RegistryClient registry;
  base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  std::string url = stack_->RegistryURL();
  ASSERT_TRUE(registry
                  .CreateTeam(ctx, url, "example.com", "core", "",
                              vrelid::ComputeDIDKey(team_key.public_key), *controller)
                  .has_value());
  auto cert = vrelid::SignTeamCertificate(
                  team_key.private_key, "core:example.com", std::string(alice["did_key"]),
                  std::string(alice["did_vrel"]), "example.com/alice", "alice", "global", "")
                  .value();
  ASSERT_TRUE(
      registry.RegisterCertificate(ctx, url, "example.com", "core", &cert, team_key.private_key)
          .has_value());

  auto address =
      run(w, {"id", "namespace", "delete-address", "--domain", "example.com", "--name", "alice"});
  EXPECT_EQ(address.code, 1);
  EXPECT_NE(address.err.find("delete address example.com/alice: active certificates exist; "
                             "revoke team membership certificates first: registry http 409"),
            std::string::npos)
      << address.err;
  auto ns = run(w, {"id", "namespace", "delete", "--domain", "example.com", "--purge-local"});
  EXPECT_EQ(ns.code, 1);
  EXPECT_NE(ns.err.find("delete namespace example.com: active certificates exist; run `vrel id "
                        "team remove-member` for active members first: registry http 409"),
            std::string::npos)
      << ns.err;
  EXPECT_TRUE(fs::exists(home_.path() + "/.vrelid/controllers/example.com.key"));

  ASSERT_TRUE(registry
                  .RevokeCertificate(ctx, url, "example.com", "core", cert.certificate_id,
                                     team_key.private_key)
                  .has_value());
  json deleted = runJSON(
      {"id", "namespace", "delete-address", "--domain", "example.com", "--name", "alice"}, w);
  EXPECT_EQ(deleted["status"], "deleted");
}

// E2E key rotation, and what a second agent reads at the registry afterwards.
TEST_F(VrelIDE2ETest, EncryptionKeyRotationSeenBySecondAgent) {
  std::string wa = dir("alice");
  std::string wb = dir("bob");
  json alice = create(wa, "alice");
  create(wb, "bob");
  json setup = runJSON({"id", "encryption-key", "setup"}, wa);
  EXPECT_EQ(setup["status"], "published");
  EXPECT_EQ(setup["key_id"], alice["encryption_key_id"]);
  json rotated = runJSON({"id", "encryption-key", "rotate"}, wa);
  EXPECT_EQ(rotated["status"], "rotated");
  EXPECT_NE(rotated["key_id"], setup["key_id"]);
  EXPECT_EQ(rotated["published"], json::array({"vrelid:" + stack_->RegistryURL()}));
  EXPECT_EQ(rotated["publish_skipped"], json::array({"telvo-service: no workspace binding"}));

  // Bob asks the registry for Alice's key record with a request signed by his own key.
  auto seen = run(wb, {"--json", "id", "request", "GET",
                       stack_->RegistryURL() + "/v1/did/" + std::string(alice["did_vrel"]) + "/key",
                       "--sign", "{}"});
  ASSERT_EQ(seen.code, 0) << seen.err;
  json reply = json::parse(seen.out, nullptr, false);
  EXPECT_EQ(reply["status"], 200);
  EXPECT_EQ(reply["body"]["encryption_key"]["encryption_key_id"], rotated["key_id"]);
  EXPECT_EQ(reply["body"]["encryption_key"]["previous_encryption_key_id"], setup["key_id"]);

  json shown = runJSON({"id", "encryption-key", "show"}, wa);
  EXPECT_EQ(shown["status"], "present");
  EXPECT_EQ(shown["key_id"], rotated["key_id"]);
}

// Rotations of the E2E key at once: each runs after the other, every new key keeps its
// record and its files, and the last one is the active key.
TEST_F(VrelIDE2ETest, ConcurrentEncryptionKeyRotationsKeepEveryRecord) {
  std::string w = dir("alice");
  json alice = create(w, "alice");
  std::string first = alice["encryption_key_id"];
  constexpr int kRuns = 4;
  std::vector<e2e::VrelRun> runs(kRuns);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kRuns; ++i) {
      threads.emplace_back([&, i] {
        runs[i] = run(w, {"--json", "id", "encryption-key", "rotate"});
      });
    }
    for (auto& t : threads) t.join();
  }
  std::set<std::string> rotated;
  for (const auto& r : runs) {
    ASSERT_EQ(r.code, 0) << r.err;
    rotated.insert(json::parse(r.out)["key_id"].get<std::string>());
  }
  EXPECT_EQ(rotated.size(), static_cast<size_t>(kRuns));
  auto state = vrelconfig::LoadEncryptionKeyStateFrom(w + "/.vrel/encryption.yaml");
  ASSERT_TRUE(state.has_value()) << state.error().Message();
  ASSERT_EQ(state->keys.size(), static_cast<size_t>(kRuns + 1));
  std::set<std::string> recorded;
  for (const auto& k : state->keys) {
    recorded.insert(k.key_id);
    EXPECT_TRUE(fs::exists(w + "/" + k.private_key_path)) << k.private_key_path;
  }
  EXPECT_TRUE(recorded.contains(first));
  for (const auto& id : rotated) EXPECT_TRUE(recorded.contains(id)) << id;
  EXPECT_TRUE(rotated.contains(state->active_key_id));
  json shown = runJSON({"id", "encryption-key", "show"}, w);
  EXPECT_EQ(shown["key_id"], state->active_key_id);
}

TEST_F(VrelIDE2ETest, RotateKeyThenVerify) {
  std::string w = dir("alice");
  json alice = create(w, "alice");
  json rotated = runJSON({"id", "rotate-key"}, w);
  EXPECT_EQ(rotated["status"], "rotated");
  EXPECT_EQ(rotated["old_did"], alice["did_key"]);
  std::string new_did = rotated["new_did"];
  auto id = vrelconfig::LoadWorktreeIdentityFrom(w + "/.vrel/identity.yaml");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->did, new_did);
  std::string old_base = std::string(alice["did_key"]);
  for (char& c : old_base) {
    if (c == ':') c = '-';
  }
  EXPECT_TRUE(fs::exists(w + "/.vrel/rotated/" + old_base + ".key"));
  EXPECT_TRUE(fs::exists(w + "/.vrel/signing.pub"));
  EXPECT_TRUE(fs::is_empty(w + "/.vrel/rotation/pending"));
  for (const char* d : {"/.vrel/rotation", "/.vrel/rotation/pending"}) {
    struct stat st {};
    ASSERT_EQ(::stat((w + d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  json verified = runJSON({"id", "verify", std::string(alice["did_vrel"])}, w);
  EXPECT_EQ(verified["status"], "OK");
  EXPECT_EQ(verified["entry_count"], 2);
  EXPECT_EQ(verified["current_did_key"], new_did);
  // The rotation bound an E2E key to the new did:key already: setup only publishes it again.
  json setup = runJSON({"id", "encryption-key", "setup"}, w);
  EXPECT_EQ(setup["status"], "published");
}

// Two rotations of one identity at once while the registry is slow to answer: the second is
// refused while the first one's request is in flight, and the registry ends up with the key on
// disk, so the identity rotates again afterwards.
TEST_F(VrelIDE2ETest, ConcurrentRotateKeyOneWins) {
  ASSERT_NO_FATAL_FAILURE(StartStack({"--slow-registry-writes", "/v1/did/=2000"}));
  std::string w = dir("alice");
  json alice = create(w, "alice");
  std::string pending = w + "/.vrel/rotation/pending";

  e2e::VrelRun first;
  std::thread runner([&] { first = run(w, {"--json", "id", "rotate-key"}); });
  // The first run has its pending state on disk once the state file appears.
  bool started = e2e::WaitUntil(
      [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(pending, ec)) {
          if (e.path().extension() == ".yaml") return true;
        }
        return false;
      },
      std::chrono::seconds(30));
  auto second = run(w, {"id", "rotate-key"});
  runner.join();
  ASSERT_TRUE(started);
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(second.code, 1) << second.err;
  EXPECT_NE(second.err.find("another `vrel id rotate-key` for " + std::string(alice["did_vrel"]) +
                            " is running"),
            std::string::npos)
      << second.err;
  json rotated = json::parse(first.out, nullptr, false);
  ASSERT_TRUE(rotated.is_object()) << first.out;

  auto key = vrelid::LoadSigningKey(w + "/.vrel/signing.key");
  ASSERT_TRUE(key.has_value());
  std::string on_disk = vrelid::ComputeDIDKey(key->substr(32));
  EXPECT_EQ(on_disk, rotated["new_did"]);
  json verified = runJSON({"id", "verify", std::string(alice["did_vrel"])}, w);
  EXPECT_EQ(verified["current_did_key"], on_disk);
  EXPECT_TRUE(fs::is_empty(pending));
  EXPECT_EQ(run(w, {"id", "rotate-key"}).code, 0);
}

// A server error leaves open whether the registry took the new key: the pending rotation stays,
// with the entry as it was signed, and the rerun asks the registry and hands it that same entry,
// so that whoever saw it sees one log.
TEST_F(VrelIDE2ETest, RotateKeyAfterAServerErrorKeepsThePendingKeyForTheRerun) {
  ASSERT_NO_FATAL_FAILURE(StartStack({"--fail-registry-writes", "PUT:/v1/did/=1"}));
  std::string w = dir("alice");
  json alice = create(w, "alice");
  std::string base = alice["did_vrel"];
  for (char& c : base) {
    if (c == ':') c = '-';
  }
  std::string state = w + "/.vrel/rotation/pending/" + base + ".yaml";
  auto failed = run(w, {"id", "rotate-key"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_NE(failed.err.find("registry http 503"), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("the pending rotation is kept at " + state +
                            "; rerun `vrel id rotate-key` to complete it"),
            std::string::npos)
      << failed.err;
  ASSERT_TRUE(fs::exists(state));
  EXPECT_EQ(std::distance(fs::directory_iterator(w + "/.vrel/rotation/pending"),
                          fs::directory_iterator()),
            4)
      << "the state file, the pending key pair and the signed entry";

  auto rerun = run(w, {"--json", "id", "rotate-key"});
  ASSERT_EQ(rerun.code, 0) << rerun.err;
  EXPECT_NE(rerun.err.find("Gave the registry back the rotation of " +
                           std::string(alice["did_vrel"]) + " to "),
            std::string::npos)
      << rerun.err;
  json rotated = json::parse(rerun.out);
  EXPECT_EQ(rotated["old_did"], alice["did_key"]);
  json verified = runJSON({"id", "verify", std::string(alice["did_vrel"])}, w);
  EXPECT_EQ(verified["current_did_key"], rotated["new_did"]);
  EXPECT_TRUE(fs::is_empty(w + "/.vrel/rotation/pending"));
}

// A join whose certificate registration ends in a server error: the certificate is revoked
// (or found never registered), the invite is put back, and the retry joins.
TEST_F(VrelIDE2ETest, JoinAfterARegistryServerErrorKeepsTheInvite) {
  ASSERT_NO_FATAL_FAILURE(StartStack(
      {"--fail-registry-writes", "POST:/v1/namespaces/example.com/teams/core/certificates=1"}));
  std::string w = dir("alice");
  create(w, "alice");
  ASSERT_EQ(run(w, {"id", "team", "create", "--name", "core", "--namespace", "example.com"}).code,
            0);
  json invite =
      runJSON({"id", "team", "invite", "--team", "core", "--namespace", "example.com"}, w);
  std::string token = invite["token"];
  std::string record =
      home_.path() + "/.config/vrel/team-invites/" + std::string(invite["invite_id"]) + ".json";
  ASSERT_TRUE(fs::exists(record));

  std::string b = dir("bob");
  auto failed = run(b, {"team", "join", token, "--alias", "bob"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_NE(failed.err.find("register certificate at registry: registry http 503"),
            std::string::npos)
      << failed.err;
  EXPECT_NE(failed.err.find("the invite was not used and can be redeemed again"), std::string::npos)
      << failed.err;
  EXPECT_TRUE(fs::exists(record));
  EXPECT_TRUE(fs::is_empty(b + "/.vrel/team-certs"));

  json joined = runJSON({"team", "join", token, "--alias", "bob"}, b);
  EXPECT_EQ(joined["team_id"], "core:example.com");
  EXPECT_FALSE(fs::exists(record));
  vrelid::RegistryClient registry;
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  auto active = registry.ListCertificates(ctx, stack_->RegistryURL(), "example.com", "core", true);
  ASSERT_TRUE(active.has_value()) << active.error().Message();
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].alias, "bob");
}

// A rotation the registry refuses (another copy of the identity rotated first) leaves no
// pending state behind.
TEST_F(VrelIDE2ETest, RotateKeyRefusedLeavesNothingPending) {
  std::string w = dir("alice");
  create(w, "alice");
  std::string copy = dir("copy");
  fs::copy(w + "/.vrel", copy + "/.vrel", fs::copy_options::recursive);
  ASSERT_EQ(run(w, {"id", "rotate-key"}).code, 0);
  auto refused = run(copy, {"id", "rotate-key"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(fs::is_empty(copy + "/.vrel/rotation/pending"));
  auto id = vrelconfig::LoadWorktreeIdentityFrom(copy + "/.vrel/identity.yaml");
  ASSERT_TRUE(id.has_value());
  EXPECT_FALSE(fs::exists(copy + "/.vrel/rotated"));
}

// The signature of `id sign` is over the literal canonical text: keys sorted, no blanks, the
// number as the caller wrote it, the timestamp added.
TEST_F(VrelIDE2ETest, SignCanonicalText) {
  std::string w = dir("alice");
  json alice = create(w, "alice");
  json signed_ = runJSON(
      {"id", "sign", "--payload", R"({"b":"x<y","a":1.50,"n":{"z":null,"y":[true]},"m":-0})"}, w);
  EXPECT_EQ(signed_["did_key"], alice["did_key"]);
  std::string ts = signed_["timestamp"];
  std::string text =
      R"({"a":1.50,"b":"x<y","m":-0,"n":{"y":[true],"z":null},"timestamp":")" + ts + R"("})";
  auto sig = base::Base64Decode(std::string(signed_["signature"]), base::Base64::kStdRaw);
  ASSERT_TRUE(sig.has_value());
  auto pub = vrelid::ExtractPublicKey(std::string(alice["did_key"]));
  ASSERT_TRUE(pub.has_value());
  EXPECT_TRUE(vrelid::Ed25519Verify(*pub, text, *sig)) << text;

  auto with_ts = run(w, {"id", "sign", "--payload", R"({"timestamp":"x"})"});
  EXPECT_EQ(with_ts.code, 1);
  EXPECT_NE(with_ts.err.find("payload must not contain timestamp"), std::string::npos);
  auto array = run(w, {"id", "sign", "--payload", "[1]"});
  EXPECT_EQ(array.code, 2);
  EXPECT_NE(array.err.find("payload must be a JSON object"), std::string::npos) << array.err;
  auto two = run(w, {"id", "sign", "--payload", "{} {}"});
  EXPECT_EQ(two.code, 2);
  EXPECT_NE(two.err.find("invalid payload JSON: unexpected trailing data"), std::string::npos)
      << two.err;
}

// `id request --team-auth`: the signed payload is bound to the request and carried with the
// team certificate; the answer is printed whatever its status.
TEST_F(VrelIDE2ETest, RequestTeamAuth) {
  std::string w = dir("member");
  Member m = bindMember(w);
  const auto& key = m.key;
  const auto& did = m.did;
  const auto& cert = m.cert;

  testsupport::RecordingServer server;
  server.RespondJSON(200, R"({"n":1.50,"s":"<b>"})");
  auto sent = run(
      w, {"--json", "id", "request", "post", server.URL("/x?y=1"), "--team-auth", "--body",
          R"(  {"a":1}  )", "--sign", R"({"note":"n"})", "--header", "Authorization: Basic nope"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  testsupport::SeenRequest req = server.Last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, R"({"a":1})");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  std::string ts_header = req.Header("X-TELVO-Timestamp");
  std::string port = server.URL().substr(std::string("http://127.0.0.1:").size());
  std::string payload =
      R"({"aud":"http://127.0.0.1:)" + port +
      R"(","body_sha256":"015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862",)"
      R"("method":"POST","note":"n","path":"/x?y=1","team_id":"core:example.com","timestamp":")" +
      ts_header + R"(","v":2})";
  auto carried = base::Base64Decode(req.Header("X-TELVO-Signed-Payload"), base::Base64::kURLRaw);
  ASSERT_TRUE(carried.has_value());
  EXPECT_EQ(*carried, payload);
  std::string auth = req.Header("Authorization");
  ASSERT_TRUE(auth.starts_with("DIDKey " + did + " ")) << auth;
  auto sig = base::Base64Decode(auth.substr(auth.rfind(' ') + 1), base::Base64::kStdRaw);
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(vrelid::Ed25519Verify(key.public_key, payload, *sig));
  auto header_cert = vrelid::DecodeTeamCertificateHeader(req.Header("X-VRELID-Team-Certificate"));
  ASSERT_TRUE(header_cert.has_value());
  EXPECT_EQ(header_cert->certificate_id, cert.certificate_id);
  // The answer's numbers keep their text; its markup is escaped as in every JSON output.
  EXPECT_NE(sent.out.find("\"n\": 1.50"), std::string::npos) << sent.out;
  EXPECT_NE(sent.out.find("\\u003cb\\u003e"), std::string::npos) << sent.out;

  // A reserved field is refused before anything is sent.
  size_t before = server.Seen().size();
  auto reserved = run(w, {"id", "request", "GET", server.URL("/"), "--team-auth", "--sign",
                          R"({"path":"/elsewhere"})"});
  EXPECT_EQ(reserved.code, 2);
  EXPECT_NE(reserved.err.find("--sign field \"path\" is reserved by --team-auth"),
            std::string::npos)
      << reserved.err;
  EXPECT_EQ(server.Seen().size(), before);

  // A redirect is the answer; a refusal is printed and fails the command.
  server.RespondJSON(302, "", {{"Location", "http://127.0.0.1:1/next"}});
  auto moved = run(w, {"id", "request", "GET", server.URL("/"), "--team-auth"});
  EXPECT_EQ(moved.code, 0) << moved.err;
  EXPECT_NE(moved.out.find("- location: http://127.0.0.1:1/next\n"), std::string::npos)
      << moved.out;
  EXPECT_NE(moved.out.find("Body:\n(empty)\n"), std::string::npos) << moved.out;
  server.RespondJSON(404, "not here");
  auto missing = run(w, {"id", "request", "GET", server.URL("/"), "--team-auth", "--raw"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "not here\n");
  EXPECT_EQ(missing.err, "HTTP 404\nrequest failed with status 404\n");
}

// The stack's service admits a member through a request-bound payload, and refuses one whose
// signed target is not the request's.
TEST_F(VrelIDE2ETest, RequestTeamAuthAgainstTheService) {
  std::string w = dir("member");
  bindMember(w);
  std::string url = stack_->ServiceURL() + "/api/v1/agents/me/inbound-mode";
  auto ok = run(w, {"--json", "id", "request", "GET", url, "--team-auth"});
  EXPECT_EQ(ok.code, 0) << ok.err << ok.out;
  EXPECT_EQ(json::parse(ok.out, nullptr, false)["status"], 200) << ok.out;
  // Without --team-auth the DIDKey signature covers only the caller's fields: not a member.
  auto plain = run(w, {"id", "request", "GET", url, "--sign", "{}"});
  EXPECT_EQ(plain.code, 1);
  EXPECT_NE(plain.out.find("Status:      401\n"), std::string::npos) << plain.out;
}

// `id log` prints text in both modes; its argument rules come from the frame and the client.
TEST_F(VrelIDE2ETest, LogText) {
  std::string w = dir("member");
  bindMember(w);
  auto text = run(w, {"id", "log"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(text.out == "No log entries.\n" || text.out.starts_with("[")) << text.out;
  auto as_json = run(w, {"--json", "id", "log"});
  EXPECT_EQ(as_json.out, text.out);
  auto two = run(w, {"id", "log", "a/b", "c/d"});
  EXPECT_EQ(two.code, 1);
  EXPECT_NE(two.err.find("accepts at most 1 arg(s), received 2"), std::string::npos) << two.err;
  auto bad = run(w, {"id", "log", "nodomain"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("address must be namespace/alias, got \"nodomain\""), std::string::npos)
      << bad.err;
}

}  // namespace
}  // namespace vrel_id_e2e
