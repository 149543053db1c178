// Checks that fail closed, against vrel-stack: a runtime folder that came with a clone is refused
// by every command that reads the identity, also where git cannot say what it tracks (another
// owner's checkout, no git at all), and doctor reports it without using its key; a dotenv file
// cannot move a bound worktree to another scheme, port or path; git answers about the checkout
// vrel found whatever a folder in it, the environment or its config point at; `doctor --fix` brings
// back every membership of a lost or unreadable teams.yaml from the certificates on disk.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "tests/e2e/session.h"
#include "vrelconfig/team_state.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_fail_closed_e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A TCP port on 127.0.0.1 that accepts nothing itself: whether any client connected shows in
// its backlog, so a test can tell that nothing was sent there.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listener: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string URL(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }
  // Whether a connection waits in the backlog.
  bool Contacted() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Hands every file under `root` to another user, as a checkout made by someone else.
void chownTree(const std::string& root, uid_t uid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
  }
}

class FailClosedE2ETest : public e2e::Session {
 protected:
  void SetUp() override {
    env_.emplace("USER", "tester");
    ASSERT_NO_FATAL_FAILURE(StartStack());
  }

  // A repository whose author committed the runtime folder of a bound worktree.
  std::string committedRepo() {
    std::string repo = dir("alice");
    EXPECT_EQ(git(repo, {"init", "-q"}), "");
    bind("alice");
    EXPECT_NE(git(repo, {"add", "-f", ".vrel"}), "failed");
    EXPECT_NE(git(repo, {"commit", "-qm", "add everything"}), "failed");
    return repo;
  }

  std::string clone(const std::string& repo, const std::string& name) {
    std::string to = work_.Join(name);
    EXPECT_NE(git(work_.path(), {"clone", "-q", repo, to}), "failed");
    EXPECT_TRUE(fs::exists(to + "/.vrel/signing.key"));
    return to;
  }

  // A folder for PATH holding a `git` that fails as git does in another user's repository.
  std::string refusingGitDir() {
    std::string bin = dir("refusing-git");
    writeFile(bin + "/git",
              "#!/bin/sh\necho \"fatal: detected dubious ownership in repository at '$PWD'\" "
              ">&2\nexit 128\n");
    ::chmod((bin + "/git").c_str(), 0755);
    return bin;
  }
};

TEST_F(FailClosedE2ETest, ACommittedRuntimeFolderIsRefusedWhereverGitCannotVouchForIt) {
  std::string repo = committedRepo();
  SilentListener listener;
  const std::string path_now = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";

  struct Way {
    std::string name;
    std::string clone;
    e2e::Env env;
    std::string head;  // how the refusal starts
  };
  std::vector<Way> ways;
  {
    std::string c = clone(repo, "clone-git-answers");
    ways.push_back({"git answers",
                    c,
                    {},
                    "refusing to use this worktree because telvo runtime files are tracked in "
                    "this git repo:\n  .vrel/"});
  }
  const std::string unknown_head =
      "refusing to use this worktree because git could not say whether telvo runtime files "
      "(.vrel/) are tracked in the git checkout at ";
  {
    std::string c = clone(repo, "clone-other-owner");
    e2e::Env env;
    if (::geteuid() == 0) {
      ASSERT_NO_FATAL_FAILURE(chownTree(c, 65534));
    } else {
      env["PATH"] = refusingGitDir() + ":" + path_now;
    }
    ways.push_back({"another owner", c, env, unknown_head + c + ":\n"});
  }
  {
    std::string c = clone(repo, "clone-no-git");
    ways.push_back({"git missing", c, {{"PATH", dir("empty-bin")}}, unknown_head + c + ":\n"});
  }

  const std::vector<std::vector<std::string>> commands = {
      {"whoami"},
      {"mail", "inbox"},
      {"id", "show"},
      {"team", "list"},
      {"id", "sign", "--payload", "{}"},
      {"id", "request", "GET", listener.URL() + "/api/v1/agents"},
      {"run", "claude", "--prompt", "hi"},
      {"doctor"},
      {"doctor", "--online"},
  };
  for (const Way& way : ways) {
    for (const auto& args : commands) {
      SCOPED_TRACE(way.name + ": " + base::Join(args, " "));
      // Whatever the committed binding says, anything sent would reach the listener.
      e2e::Env env = way.env;
      env["TELVO_URL"] = listener.URL();
      env["VRELID_REGISTRY_URL"] = listener.URL();
      auto r = run(way.clone, args, env);
      if (args[0] == "doctor") {
        // Doctor reports the folder as its finding and reads nothing from it.
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("[fail] local.runtime_state.owned \u2014 " +
                             way.head.substr(0, way.head.find('\n'))),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("local.signing_key"), std::string::npos) << r.out;
      } else {
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(way.head), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
      }
      EXPECT_FALSE(listener.Contacted());
    }
  }

  // The refusal where git cannot answer says what git said and how to let it answer.
  auto missing = run(ways[2].clone, {"whoami"}, ways[2].env);
  EXPECT_NE(missing.err.find("exec: \"git\""), std::string::npos) << missing.err;
  auto other = run(ways[1].clone, {"whoami"}, ways[1].env);
  EXPECT_NE(other.err.find("dubious ownership"), std::string::npos) << other.err;
  EXPECT_NE(other.err.find("    git config --global --add safe.directory " + ways[1].clone + "\n"),
            std::string::npos)
      << other.err;

  // The doctor's finding as JSON: the one check besides the contract, never a request.
  auto report = run(ways[2].clone, {"doctor", "--online", "--json"}, ways[2].env);
  ASSERT_EQ(report.code, 0) << report.err;
  json doc = json::parse(report.out);
  ASSERT_EQ(doc["checks"].size(), 2u) << report.out;
  EXPECT_EQ(doc["status"], "fail");
  const json& finding = doc["checks"][1];
  EXPECT_EQ(finding["id"], "local.runtime_state.owned");
  EXPECT_EQ(finding["status"], "fail");
  EXPECT_EQ(finding["detail"]["state"], "tracking_unknown");
  EXPECT_EQ(finding["target"]["id"], ways[2].clone + "/.vrel");

  // Marked safe as the advice says, git answers for the other owner's checkout: now it is the
  // tracked files that are refused.
  if (::geteuid() == 0) {
    EXPECT_NE(git(work_.path(), {"config", "--file", home_.Join(".gitconfig"), "--add",
                                 "safe.directory", ways[1].clone}),
              "failed");
    auto answered = run(ways[1].clone, {"whoami"});
    EXPECT_EQ(answered.code, 2);
    EXPECT_NE(answered.err.find(ways[0].head), std::string::npos) << answered.err;
  }
}

TEST_F(FailClosedE2ETest, GitIsAskedAboutTheCheckoutFoundAndNoOther) {
  // Carol's runtime folder, committed twice into one repository: at its top, and inside a folder
  // shaped like a bare repository of its own (HEAD, objects/, refs/) whose config names a program.
  const std::string carol = bind("carol");
  const std::string marker = work_.Join("repository-command-ran");
  const std::string fsmonitor = "[core]\n\tfsmonitor = \"touch " + marker + "; false\"\n";
  std::string repo = dir("outer");
  EXPECT_EQ(git(repo, {"init", "-q"}), "");
  fs::copy(carol + "/.vrel", repo + "/.vrel", fs::copy_options::recursive);
  fs::create_directories(repo + "/evil/objects/info");
  fs::create_directories(repo + "/evil/refs/heads");
  writeFile(repo + "/evil/HEAD", "ref: refs/heads/main\n");
  writeFile(repo + "/evil/objects/info/keep", "");
  writeFile(repo + "/evil/refs/heads/keep", "");
  writeFile(repo + "/evil/config", fsmonitor);
  fs::copy(carol + "/.vrel", repo + "/evil/.vrel", fs::copy_options::recursive);
  EXPECT_NE(git(repo, {"add", "-f", "."}), "failed");
  EXPECT_NE(git(repo, {"commit", "-qm", "add everything"}), "failed");

  // Another repository with nothing tracked, for the environment to point at.
  std::string other = dir("other");
  EXPECT_EQ(git(other, {"init", "-q"}), "");
  writeFile(other + "/README", "other\n");
  EXPECT_NE(git(other, {"add", "README"}), "failed");
  EXPECT_NE(git(other, {"commit", "-qm", "readme"}), "failed");
  const std::string path_now = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";

  struct Way {
    std::string name;
    std::string sub;  // where in the clone vrel runs
    e2e::Env env;
    bool other_owner = false;
  };
  const std::vector<Way> ways = {
      {"embedded bare folder", "evil", {}},
      {"GIT_DIR", "", {{"GIT_DIR", other + "/.git"}}},
      {"GIT_WORK_TREE", "", {{"GIT_WORK_TREE", other}}},
      {"GIT_INDEX_FILE", "", {{"GIT_INDEX_FILE", other + "/.git/index"}}},
      {"GIT_DIR and GIT_WORK_TREE", "", {{"GIT_DIR", other + "/.git"}, {"GIT_WORK_TREE", other}}},
      {"GIT_OBJECT_DIRECTORY", "", {{"GIT_OBJECT_DIRECTORY", other + "/.git/objects"}}},
      {"GIT_COMMON_DIR", "", {{"GIT_COMMON_DIR", other + "/.git"}}},
      {"fsmonitor only", "", {}},
      {"another owner", "", {}, true},
      {"git missing", "", {{"PATH", dir("empty-bin")}}},
  };
  SilentListener listener;
  int n = 0;
  for (const Way& way : ways) {
    if (way.other_owner && ::geteuid() != 0) continue;
    std::string c = work_.Join("clone-" + std::to_string(n++));
    EXPECT_NE(git(work_.path(), {"clone", "-q", repo, c}), "failed");
    // A copied checkout can carry any config: every clone names a program for git to run.
    writeFile(c + "/.git/config", e2e::FileText(c + "/.git/config") + fsmonitor);
    if (way.other_owner) {
      ASSERT_NO_FATAL_FAILURE(chownTree(c, 65534));
    }
    const std::string where = way.sub.empty() ? c : c + "/" + way.sub;
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"whoami"}, {"mail", "inbox"}, {"id", "show"}}) {
      SCOPED_TRACE(way.name + ": " + base::Join(args, " "));
      e2e::Env env = way.env;
      env["TELVO_URL"] = listener.URL();
      env["VRELID_REGISTRY_URL"] = listener.URL();
      auto r = run(where, args, env);
      EXPECT_EQ(r.code, 2) << r.out << r.err;
      EXPECT_NE(r.err.find("refusing to use this worktree because "), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.find("carol"), std::string::npos) << r.err;
      EXPECT_FALSE(listener.Contacted());
      EXPECT_FALSE(fs::exists(marker));
    }
  }
}

TEST_F(FailClosedE2ETest, OutsideAnyCheckoutNoGitIsNeeded) {
  std::string alice = bind("alice");
  auto r = run(alice, {"mail", "inbox"}, {{"PATH", dir("empty-bin")}});
  EXPECT_EQ(r.code, 0) << r.err;
  auto who = run(alice, {"whoami"}, {{"PATH", dir("empty-bin")}});
  EXPECT_EQ(who.code, 0) << who.err;
}

TEST_F(FailClosedE2ETest, ADotenvServiceURLMustNameTheBoundSchemeHostPortAndPath) {
  std::string alice = bind("alice");
  // The worktree is bound to a TLS service on the listener's port.
  SilentListener listener;
  const std::string bound = listener.URL("https");
  const std::string ws_path = alice + "/.vrel/workspace.yaml";
  std::string ws = e2e::FileText(ws_path);
  size_t at = ws.find(stack_->ServiceURL());
  ASSERT_NE(at, std::string::npos) << ws;
  ws.replace(at, stack_->ServiceURL().size(), bound);
  writeFile(ws_path, ws);

  const e2e::Env no_env_url{{"TELVO_URL", std::nullopt}};
  struct Case {
    const char* file;
    std::string url;
    const char* differs;
    std::string shown;
  } cases[] = {
      // The bound host and port without TLS.
      {".env", listener.URL("http"), "another scheme", listener.URL("http")},
      {".env.telvo", listener.URL("http") + "/", "another scheme", listener.URL("http")},
      {".env", bound + "/other", "another path", bound + "/other"},
      {".env", "https://127.0.0.1", "another port", "https://127.0.0.1:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.url);
    fs::remove(alice + "/.env");
    fs::remove(alice + "/.env.telvo");
    writeFile(alice + "/" + c.file, "TELVO_URL=" + c.url + "\n");
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"mail", "inbox"}, {"whoami"}}) {
      auto r = run(alice, args, no_env_url);
      EXPECT_EQ(r.code, 2) << r.err;
      EXPECT_NE(
          r.err.find(std::string("refusing TELVO_URL from ") + c.file + ": it names \"" + c.shown +
                     "\" (" + c.differs + "), but this worktree is bound to \"" + bound + "\""),
          std::string::npos)
          << r.err;
    }
    EXPECT_FALSE(listener.Contacted());
  }
}

TEST_F(FailClosedE2ETest, ADotenvRegistryURLMustNameTheRegistryTheFolderWasSetUpWith) {
  std::string alice = bind("alice");
  SilentListener listener;
  const std::string own = stack_->RegistryURL();
  const e2e::Env no_env{{"VRELID_REGISTRY_URL", std::nullopt}};
  const e2e::Env same_env{{"VRELID_REGISTRY_URL", own}};
  struct Case {
    const char* file;
    std::string url;
    e2e::Env env;
    std::string but;  // after "but " in the refusal; "" when the file's value is taken
  } cases[] = {
      {".env.telvo", listener.URL(), no_env, "this directory was set up with \"" + own + "\""},
      {".env", listener.URL(), no_env, "this directory was set up with \"" + own + "\""},
      // .env.telvo replaces what the environment set: held to both.
      {".env.telvo", listener.URL(), same_env,
       "this directory was set up with \"" + own + "\" and the environment sets \"" + own + "\""},
      {".env.telvo", own + "/", no_env, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.url);
    fs::remove(alice + "/.env");
    fs::remove(alice + "/.env.telvo");
    writeFile(alice + "/" + c.file, "VRELID_REGISTRY_URL=" + c.url + "\n");
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"whoami"}, {"mail", "inbox"}}) {
      auto r = run(alice, args, c.env);
      if (c.but.empty()) {
        EXPECT_EQ(r.code, 0) << r.err;
        continue;
      }
      EXPECT_EQ(r.code, 2) << r.err;
      EXPECT_NE(r.err.find(std::string("refusing VRELID_REGISTRY_URL from ") + c.file +
                           ": it names \"" + listener.URL() + "\", but " + c.but + ";"),
                std::string::npos)
          << r.err;
    }
    EXPECT_FALSE(listener.Contacted());
  }
}

// A service or registry URL that a repository's dotenv file names, in a directory bound or not:
// unless the user chose the same one (in the environment, or by binding the directory), no API
// key, certificate or signed request reaches it; the command exits 2 naming the file's URL,
// what it was held to, and how to choose it.
TEST_F(FailClosedE2ETest, NoCredentialFollowsADotenvURLTheUserDidNotSet) {
  std::string alice = bind("alice");
  SilentListener listener;
  const std::string elsewhere = listener.URL();
  const std::string bound_service = stack_->ServiceURL();
  const std::string own_registry = stack_->RegistryURL();
  struct Credential {
    const char* name;
    std::vector<std::string> args;
    e2e::Env env;
  };
  // Each sends something that speaks for the user where TELVO_URL or VRELID_REGISTRY_URL leads.
  const std::vector<Credential> credentials = {
      {"API key", {"init", "--alias", "u1"}, {{"TELVO_API_KEY", "tk_secret_key"}}},
      {"certificate (local-stack connect)", {"init", "--alias", "u1"}, {}},
      {"signed request", {"mail", "inbox"}, {}},
  };
  struct Source {
    const char* file;
    const char* key;
    bool env_set;  // the environment names the stack's URL for the key (else it is removed)
  };
  const Source sources[] = {
      {".env", "TELVO_URL", false},           {".env.telvo", "TELVO_URL", false},
      {".env.telvo", "TELVO_URL", true},  // .env.telvo overrides the environment
      {".env", "VRELID_REGISTRY_URL", false}, {".env.telvo", "VRELID_REGISTRY_URL", true},
  };
  int n = 0;
  for (bool bound : {false, true}) {
    for (const Source& src : sources) {
      for (const Credential& cred : credentials) {
        std::string key = src.key;
        SCOPED_TRACE(fmt::format("{} {} in a{} directory, {}{}", src.file, key,
                                 bound ? " bound" : "n unbound", cred.name,
                                 src.env_set ? ", environment set" : ""));
        std::string cwd = bound ? alice : dir(fmt::format("unbound-{}", n++));
        fs::remove(cwd + "/.env");
        fs::remove(cwd + "/.env.telvo");
        writeFile(cwd + "/" + src.file, key + "=" + elsewhere + "\n");
        e2e::Env env = cred.env;
        const std::string user_value = key == "TELVO_URL" ? bound_service : own_registry;
        if (src.env_set) {
          env[key] = user_value;
        } else {
          env[key] = std::nullopt;
        }
        auto r = run(cwd, cred.args, env);
        EXPECT_EQ(r.code, 2) << r.err;
        std::vector<std::string> held;
        if (bound && key == "TELVO_URL") {
          held.push_back("this worktree is bound to \"" + bound_service + "\"");
        }
        if (bound && key != "TELVO_URL") {
          held.push_back("this directory was set up with \"" + own_registry + "\"");
        }
        if (src.env_set) held.push_back("the environment sets \"" + user_value + "\"");
        std::string but = held.empty() ? "neither the environment nor a binding of this "
                                         "directory names one to hold it to"
                                       : base::Join(held, " and ");
        std::string names = "\"" + elsewhere + "\"";
        if (bound && key == "TELVO_URL") names += " (another port)";
        EXPECT_NE(r.err.find(fmt::format("refusing {} from {}: it names {}, but {}; ", key,
                                         src.file, names, but)),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(fmt::format("(remove {} from {}, or run `export {}={}` to choose it "
                                         "yourself)\n",
                                         key, src.file, key, elsewhere)),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("tk_secret_key"), std::string::npos) << r.err;
        EXPECT_FALSE(listener.Contacted());
        if (!bound) {
          EXPECT_FALSE(fs::exists(cwd + "/.vrel")) << "state was written";
        }
      }
    }
  }
  fs::remove(alice + "/.env");
  fs::remove(alice + "/.env.telvo");

  // Chosen by the user, the same URL is taken from the file: the environment names it.
  std::string chosen = dir("chosen");
  writeFile(chosen + "/.env.telvo", "TELVO_URL=" + bound_service + "/\n");
  auto same = run(chosen, {"init", "--alias", "chosen"});
  EXPECT_EQ(same.code, 0) << same.err;
}

TEST_F(FailClosedE2ETest, AFolderChecksSendersAtTheRegistryItWasSetUpWith) {
  std::string alice = bind("alice");
  std::string bob = bind("bob");
  ok(bob, {"mail", "send", "--to", "alice", "--subject", "s", "--body", "hello"});
  // A later shell names no registry: the folder's own is asked, not a default one.
  auto r = run(alice, {"mail", "inbox"}, {{"VRELID_REGISTRY_URL", std::nullopt}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("hello"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[unverified]"), std::string::npos) << r.out;
}

TEST_F(FailClosedE2ETest, ADotenvFileStartingWithAByteOrderMarkKeepsItsFirstKey) {
  std::string alice = bind("alice");
  // The first key names another host: read, it is refused; dropped, the bound host is used.
  writeFile(alice + "/.env", "\xEF\xBB\xBFTELVO_URL=http://127.0.0.1:1\nTELVO_ROLE=dev\n");
  auto r = run(alice, {"mail", "inbox"}, {{"TELVO_URL", std::nullopt}});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find("refusing TELVO_URL from .env: it names \"http://127.0.0.1:1\""),
            std::string::npos)
      << r.err;
}

TEST_F(FailClosedE2ETest, DoctorFixRebuildsEveryMembershipOfALostTeamsFile) {
  std::string alice = bind("alice");
  for (const char* team : {"t2", "t3"}) {
    ok(alice, {"id", "team", "create", "--name", team, "--namespace", "local"});
    std::string token =
        okJSON(alice, {"team", "invite", "--team-id", std::string(team) + ":local"})["token"];
    ok(alice, {"team", "join", token, "--alias", "alice"});
  }
  const std::string teams = alice + "/.vrel/teams.yaml";
  ASSERT_EQ(vrelconfig::LoadTeamState(alice).value().memberships.size(), 3u);

  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: the file is deleted
    const char* was;
  } cases[] = {
      {"deleted", std::nullopt, "missing"},
      {"corrupt", std::string("active_team: [t2:local\nmemberships: {\n"), "unreadable"},
      {"emptied", std::string(""), "unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> before;
    for (const auto& e : fs::directory_iterator(alice + "/.vrel")) before.insert(e.path());
    if (c.content) {
      writeFile(teams, *c.content);
    } else {
      fs::remove(teams);
    }

    auto fixed = run(alice, {"doctor", "--fix", "--offline"});
    ASSERT_EQ(fixed.code, 0) << fixed.err;
    EXPECT_NE(fixed.out.find("[ok] doctor.fix.applied \u2014 Doctor fix completed. Rebuilt "
                             "teams.yaml (" +
                             std::string(c.was)),
              std::string::npos)
        << fixed.out;
    // The team joined last is the one alice chose: it stays active, listed first.
    EXPECT_NE(fixed.out.find("from workspace.yaml and the certificates in team-certs/: "
                             "memberships \"t3:local\", \"t2:local\", \"default:local\"; "
                             "active_team \"t3:local\"."),
              std::string::npos)
        << fixed.out;

    auto state = vrelconfig::LoadTeamState(alice);
    ASSERT_TRUE(state.has_value()) << state.error().Message();
    EXPECT_EQ(state->active_team, "t3:local");
    ASSERT_EQ(state->memberships.size(), 3u);
    for (const auto& m : state->memberships) {
      EXPECT_EQ(m.alias, "alice") << m.team_id;
      EXPECT_TRUE(fs::exists(alice + "/.vrel/" + m.cert_path)) << m.cert_path;
    }

    // An unreadable file is kept, named in the report, private like the file it was.
    std::vector<std::string> added;
    for (const auto& e : fs::directory_iterator(alice + "/.vrel")) {
      if (!before.contains(e.path()) && e.path() != teams) added.push_back(e.path());
    }
    if (c.content) {
      ASSERT_EQ(added.size(), 1u);
      const std::string backup = fs::path(added[0]).filename();
      EXPECT_TRUE(backup.starts_with("teams.yaml.bad-")) << backup;
      EXPECT_EQ(e2e::FileText(added[0]), *c.content);
      struct stat st {};
      ASSERT_EQ(::stat(added[0].c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_NE(fixed.out.find("(unreadable, kept as " + backup + ")"), std::string::npos)
          << fixed.out;
    } else {
      EXPECT_TRUE(added.empty());
    }

    // Every team is usable again.
    std::string listed = ok(alice, {"team", "list"});
    for (const char* team : {"default:local", "t2:local", "t3:local"}) {
      EXPECT_NE(listed.find(team), std::string::npos) << listed;
    }
    ok(alice, {"whoami"});
  }
}

}  // namespace
}  // namespace vrel_fail_closed_e2e
