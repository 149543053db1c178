// The small network commands through the real `vrel` on vrel-stack: contacts and the inbox mark
// they drive, inbound mode, the network directory, heartbeats, control signals and the event
// stream that receives them, ended by Ctrl-C or by its time limit.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include "base/json.h"
#include "base/process.h"
#include "base/time.h"
#include "tests/e2e/session.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_net_e2e {
namespace {

using json = nlohmann::json;

// Each test gets a stack of its own from SetUp, binds the global agents it needs in separate
// directories, and drives them through single `vrel` runs whose output and exit code are compared,
// mostly as exact text. Commands that must stay open while another agent acts go through start(),
// which hands back a process to read line by line. Reads from such a process take a deadline(), so
// a silent stream ends in a failed assertion and not a hung test. The stream tests wait for the
// connected line before sending a signal.
class VrelNetE2ETest : public e2e::Session {
 protected:
  void SetUp() override {
    env_.emplace("VRELID_SKIP_DNS_VERIFY", "1");
    // A fatal failure inside StartStack only returns from StartStack; the wrapper makes SetUp stop
    // there too.
    ASSERT_NO_FATAL_FAILURE(StartStack());
  }

  // A global agent <domain>/<name> bound in its own directory; returns the directory.
  std::string globalAgent(const std::string& domain, const std::string& name) {
    return bindGlobal(domain, name);
  }

  // `vrel <args>` left running in `cwd`, its standard output read line by line.
  std::unique_ptr<base::Process> start(const std::string& cwd,
                                       const std::vector<std::string>& args) {
    base::ProcessOptions o = ProcessOptions(cwd, args);
    // The stream tests compare what ReadAll returns as standard error, so it has to be captured
    // along with standard output.
    o.capture_stderr = true;
    auto p = base::Process::Start(std::move(o));
    // A fatal ASSERT cannot be used in a function that returns a value. The failure is recorded
    // here, a null pointer is returned, and callers must check it with ASSERT_NE before reading.
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  }

  // Each call starts a new 30-second limit, so a slow first read does not use up the time of the
  // next one.
  base::Context deadline() const {
    return base::Context::Background().WithTimeout(std::chrono::seconds(30));
  }
};

TEST_F(VrelNetE2ETest, ContactsDecideTheInboxMark) {
  std::string bob = globalAgent("example.org", "bob");
  std::string dave = globalAgent("other.org", "dave");
  // This one message is listed before the contact is added, while it exists and after it is
  // removed. The mark must therefore follow the contact list at the time of reading, not at the
  // time of delivery.
  ok(dave, {"mail", "send", "--to-address", "example.org/bob", "--body", "hi from dave"});
  // Neither string contains the other: after "dave" one goes on with " [" and the other with ":".
  // Finding `plain` thus proves that the message is listed without the mark.
  const std::string marked = "- other.org/dave [not in contacts]: hi from dave\n";
  const std::string plain = "- other.org/dave: hi from dave\n";

  EXPECT_EQ(ok(bob, {"contacts", "list"}), "No contacts.\n");
  EXPECT_NE(ok(bob, {"mail", "inbox", "--show-all"}).find(marked), std::string::npos);

  EXPECT_EQ(ok(bob, {"contacts", "add", "other.org/dave", "--label", "partner"}),
            "Added contact other.org/dave\n");
  EXPECT_EQ(ok(bob, {"contacts", "list"}), "- other.org/dave [partner]\n");
  // The same contact again (a rerun) is done; under another label it is still refused.
  auto same = run(bob, {"contacts", "add", "other.org/dave", "--label", "partner"});
  EXPECT_EQ(same.code, 0) << same.err;
  EXPECT_EQ(same.out, "Added contact other.org/dave\n");
  EXPECT_NE(same.err.find("other.org/dave is already a contact with this label; nothing to do."),
            std::string::npos)
      << same.err;
  auto relabelled = run(bob, {"contacts", "add", "other.org/dave", "--label", "rival"});
  EXPECT_NE(relabelled.code, 0);
  EXPECT_NE(relabelled.err.find("contact already exists"), std::string::npos) << relabelled.err;
  // The refused label must leave the stored one as it was: still "partner", and still one entry.
  EXPECT_EQ(ok(bob, {"contacts", "list"}), "- other.org/dave [partner]\n");
  json listed = json::parse(ok(bob, {"contacts", "list", "--json"}));
  ASSERT_EQ(listed["contacts"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["contacts"][0]["contact_address"], "other.org/dave");
  // value() yields "" for an absent key, so a missing contact_id fails here just like an empty
  // one.
  EXPECT_FALSE(listed["contacts"][0].value("contact_id", "").empty());
  std::string inbox = ok(bob, {"mail", "inbox", "--show-all"});
  EXPECT_NE(inbox.find(plain), std::string::npos) << inbox;

  // Removal matches the stored address byte for byte.
  auto wrong_case = run(bob, {"contacts", "remove", "Other.org/dave"});
  EXPECT_EQ(wrong_case.code, 1);
  EXPECT_EQ(wrong_case.err, "contact not found: Other.org/dave\n");
  EXPECT_EQ(ok(bob, {"contacts", "remove", "other.org/dave"}), "Removed contact other.org/dave\n");
  EXPECT_EQ(ok(bob, {"contacts", "list"}), "No contacts.\n");
  EXPECT_NE(ok(bob, {"mail", "inbox", "--show-all"}).find(marked), std::string::npos);

  // Added again, this time without a label, so that the JSON form of the removal has something to
  // delete.
  ok(bob, {"contacts", "add", "other.org/dave"});
  EXPECT_EQ(ok(bob, {"contacts", "remove", "other.org/dave", "--json"}),
            "{\n  \"deleted\": true\n}\n");

  // Argument counts come from the frame.
  EXPECT_EQ(run(bob, {"contacts", "add"}).code, 1);
  EXPECT_EQ(run(bob, {"contacts", "list", "extra"}).code, 1);
}

TEST_F(VrelNetE2ETest, InboundModeShowsAndSets) {
  std::string amy = globalAgent("example.org", "amy");
  std::string shown = ok(amy, {"inbound-mode"});
  EXPECT_NE(shown.find("Alias:      amy\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Identity:   global\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Inbound:    Team and contacts (team_and_contacts)\n"), std::string::npos)
      << shown;

  // Mode words are matched without regard to case, and "all" is accepted as another word for open.
  // The JSON below shows the stored value "open" beside its label "All".
  std::string set = ok(amy, {"inbound-mode", "ALL"});
  EXPECT_NE(set.find("Inbound:    All (open)\n"), std::string::npos) << set;
  json doc = json::parse(ok(amy, {"inbound-mode", "--json"}));
  EXPECT_EQ(doc["inbound_mode"], "open");
  EXPECT_EQ(doc["label"], "All");
  EXPECT_EQ(doc["alias"], "amy");
  EXPECT_EQ(doc["configurable"], true);

  // A word that is not a mode changes nothing.
  auto bad = run(amy, {"inbound-mode", "everyone"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err, "inbound mode must be one of {open, team-and-contacts}; got \"everyone\"\n");
  // Read back by a separate run, so this checks the stored mode and not just what the refused
  // command printed.
  EXPECT_EQ(json::parse(ok(amy, {"inbound-mode", "--json"}))["inbound_mode"], "open");

  // Another accepted word that the error message above does not list: "Contacts-Only" is stored as
  // team_and_contacts.
  set = ok(amy, {"inbound-mode", "Contacts-Only"});
  EXPECT_NE(set.find("Inbound:    Team and contacts (team_and_contacts)\n"), std::string::npos)
      << set;
  EXPECT_NE(ok(amy, {"whoami"}).find("Inbound:   Team and contacts (team_and_contacts)\n"),
            std::string::npos);
  // Too many arguments exit with 1, while a single word that is no mode exits with 2.
  EXPECT_EQ(run(amy, {"inbound-mode", "open", "team-and-contacts"}).code, 1);
}

TEST_F(VrelNetE2ETest, DirectoryLooksUpAndSearchesGlobalIdentities) {
  std::string amy = globalAgent("example.org", "amy");
  // The returned directories are not needed: bob and dave exist only to be found. With amy that
  // makes the three identities counted below.
  globalAgent("example.org", "bob");
  globalAgent("other.org", "dave");

  EXPECT_EQ(ok(amy, {"directory", "example.org/bob"}), "Identity:     example.org/bob\n");
  json bob = json::parse(ok(amy, {"directory", "example.org/bob", "--json"}));
  EXPECT_EQ(bob["org_slug"], "example.org");
  EXPECT_EQ(bob["alias"], "bob");

  EXPECT_EQ(ok(amy, {"directory", "--domain", "other.org"}), "- other.org/dave\n");
  // A limit of 0 does not mean no results: bob is still returned.
  EXPECT_EQ(ok(amy, {"directory", "--query", "bo", "--limit", "0"}), "- example.org/bob\n");
  json all = json::parse(ok(amy, {"directory", "--json"}));
  EXPECT_EQ(all["total"], 3);
  EXPECT_EQ(all["agents"].size(), 3u);
  // `total` counts all matches and not the returned page: with a limit of 1 it stays 3 while
  // `agents` holds one entry.
  json one = json::parse(ok(amy, {"directory", "--limit", "1", "--json"}));
  EXPECT_EQ(one["total"], 3);
  EXPECT_EQ(one["agents"].size(), 1u);
  EXPECT_EQ(ok(amy, {"directory", "--capability", "translate"}), "No identities found.\n");

  struct Case {
    std::string arg;
    int code;
    std::string err;
  };
  // No slash, two slashes and an empty domain: each is refused for its form with exit code 2. A
  // well-formed address that nobody holds, tried after the loop, exits with 1.
  const Case cases[] = {
      {"example.org", 2, "directory lookup requires domain/name format, got: \"example.org\"\n"},
      {"example.org/bob/x", 2,
       "directory lookup requires domain/name format, got: \"example.org/bob/x\"\n"},
      {"/bob", 2, "directory lookup requires domain/name format, got: \"/bob\"\n"},
  };
  for (const auto& c : cases) {
    auto r = run(amy, {"directory", c.arg});
    EXPECT_EQ(r.code, c.code) << c.arg;
    EXPECT_EQ(r.err, c.err);
  }
  auto missing = run(amy, {"directory", "example.org/nobody"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("directory agent not found: example.org/nobody"), std::string::npos)
      << missing.err;
}

TEST_F(VrelNetE2ETest, HeartbeatPrintsIndentedJSONEitherWay) {
  std::string amy = globalAgent("example.org", "amy");
  for (bool as_json : {false, true}) {
    std::vector<std::string> args{"heartbeat"};
    if (as_json) args.push_back("--json");
    std::string out = ok(amy, args);
    // rfind with position 0 can match only at the start, so this is a prefix test. It pins the
    // two-space indent and agent_id as the first key, with and without --json.
    EXPECT_EQ(out.rfind("{\n  \"agent_id\": \"", 0), 0u) << out;
    json doc = json::parse(out);
    EXPECT_EQ(doc["alias"], "amy");
    // An absent last_seen_at becomes "", which is no RFC 3339 time, so it fails here as well.
    EXPECT_TRUE(base::ParseRFC3339(doc.value("last_seen_at", "")).has_value()) << out;
  }
}

TEST_F(VrelNetE2ETest, ControlSignalReachesTheOtherAgentsEventStream) {
  std::string alice = globalAgent("example.org", "alice");
  std::string bob = globalAgent("example.org", "bob");

  auto stream = start(bob, {"events", "stream"});
  ASSERT_NE(stream, nullptr);
  // Waiting for this line means the stream is open before alice sends anything; otherwise the
  // signals would race the connection.
  auto connected = stream->ReadLine(deadline());
  ASSERT_TRUE(connected.has_value()) << connected.error().Message();
  EXPECT_EQ(connected->rfind("[connected] agent_id=", 0), 0u) << *connected;

  struct Signal {
    std::string name;
    std::string signal_id;
  };
  std::vector<Signal> sent;
  for (std::string name : {"pause", "resume", "interrupt"}) {
    std::string out = ok(alice, {"control", name, "--agent", "bob"});
    std::smatch m;
    // regex_match must cover the whole output, so extra text fails. Group 1 takes everything up to
    // the closing parenthesis as the signal id. `m` points into `out`, which is why the id is
    // copied into `sent` within the same pass.
    ASSERT_TRUE(std::regex_match(
        out, m, std::regex("Sent " + name + " signal to bob \\(signal_id=([^)]+)\\)\n")))
        << out;
    sent.push_back({name, m[1]});
  }
  // The signals must arrive in the order sent, each with the id its sender was shown. Comparing
  // whole lines also means that no other event may come between them.
  for (const auto& s : sent) {
    auto line = stream->ReadLine(deadline());
    ASSERT_TRUE(line.has_value()) << line.error().Message();
    EXPECT_EQ(*line, "[control_" + s.name + "] signal_id=" + s.signal_id);
  }

  // Ctrl-C ends the stream cleanly with what was printed.
  ASSERT_EQ(::kill(stream->Pid(), SIGINT), 0);
  // Returns only what has not been read yet. Empty output here means the connected line and the
  // three signals were all the stream printed.
  auto rest = stream->ReadAll(deadline());
  ASSERT_TRUE(rest.has_value()) << rest.error().Message();
  // Exit code 0 shows that the program handled SIGINT and finished by itself.
  EXPECT_EQ(base::ExitCode(rest->status), 0) << rest->err;
  EXPECT_EQ(rest->out, "");
  EXPECT_EQ(rest->err, "");

  // Bob's stream has ended by now, and sending a signal still succeeds and returns an id.
  json resp = json::parse(ok(alice, {"control", "resume", "--agent", "bob", "--json"}));
  EXPECT_EQ(resp["signal"], "resume");
  EXPECT_FALSE(resp.value("signal_id", "").empty());

  auto no_agent = run(alice, {"control", "pause"});
  // A missing flag exits with 2; an agent name that cannot be found exits with 1.
  EXPECT_EQ(no_agent.code, 2);
  EXPECT_EQ(no_agent.err, "missing required flag: --agent\n");
  auto unknown = run(alice, {"control", "interrupt", "--agent", "nobody"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_NE(unknown.err.find("agent not found: nobody"), std::string::npos) << unknown.err;
}

TEST_F(VrelNetE2ETest, EventStreamJSONLinesEndAtTheTimeLimit) {
  std::string alice = globalAgent("example.org", "alice");
  std::string bob = globalAgent("example.org", "bob");
  // Long enough for the signal to be sent on a busy machine; Ctrl-C ends it once it came.
  auto stream = start(bob, {"events", "stream", "--json", "--timeout", "60"});
  ASSERT_NE(stream, nullptr);
  auto connected = stream->ReadLine(deadline());
  ASSERT_TRUE(connected.has_value()) << connected.error().Message();
  json first = json::parse(*connected);
  EXPECT_EQ(first["type"], "connected");
  EXPECT_FALSE(first.value("agent_id", "").empty());

  ok(alice, {"control", "pause", "--agent", "bob"});
  auto paused = stream->ReadLine(deadline());
  ASSERT_TRUE(paused.has_value()) << paused.error().Message();
  // One compact object per line.
  std::regex line(
      "\\{\"type\":\"control_pause\",\"raw\":\\{\"signal_id\":\"[^\"]+\"\\},"
      "\"signal_id\":\"[^\"]+\"\\}");
  // Matched as text because parsing would hide what matters here: no spaces, and the keys in the
  // order type, raw, signal_id. The id must be non-empty in both places, but the two are not
  // compared with each other.
  EXPECT_TRUE(std::regex_match(*paused, line)) << *paused;
  ASSERT_EQ(::kill(stream->Pid(), SIGINT), 0);
  auto rest = stream->ReadAll(deadline());
  ASSERT_TRUE(rest.has_value()) << rest.error().Message();
  EXPECT_EQ(base::ExitCode(rest->status), 0) << rest->err;
  EXPECT_EQ(rest->out, "");

  // Left alone, a stream ends by itself at its time limit, cleanly, with what it printed: the
  // connected line when it opened in time.
  auto limited = start(alice, {"events", "stream", "--json", "--timeout", "1"});
  ASSERT_NE(limited, nullptr);
  // The stream's own limit is 1 second; the 30-second deadline is there only to catch a stream
  // that fails to stop.
  auto ended = limited->ReadAll(deadline());
  ASSERT_TRUE(ended.has_value()) << ended.error().Message();
  EXPECT_EQ(base::ExitCode(ended->status), 0) << ended->err;
  EXPECT_EQ(ended->err, "");
  // On a slow machine the second can pass before the connection opens, so empty output is
  // accepted.
  if (!ended->out.empty()) {
    EXPECT_TRUE(ended->out.starts_with("{\"type\":\"connected\",")) << ended->out;
    // The first newline must be the last character: in 50 bytes of output it sits at index 49. A
    // second line or a missing final newline fails.
    EXPECT_EQ(ended->out.find('\n'), ended->out.size() - 1) << ended->out;
  }
}

}  // namespace
}  // namespace vrel_net_e2e
