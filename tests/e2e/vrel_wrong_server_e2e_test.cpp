// Only a valid answer from the server a directory names counts. A service or registry URL where
// nothing answers, where the TLS handshake fails, where another server or a wrong path answers,
// or a registry that does not know the directory's team: `vrel check` and `vrel doctor --online`
// exit 1 naming the URL, and a teammate's mail read meanwhile is shown unchecked and left
// unread, to be checked on the first read once the right servers answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/json.h"
#include "tests/e2e/session.h"
#include "tests/fakes/a2a_agent.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_wrong_server_e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A loopback socket: listening but never accepting (a server that takes the connection and
// never answers), or closed again at once (a port where nothing listens).
class Socket {
 public:
  explicit Socket(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    if (listening) {
      EXPECT_EQ(::listen(fd_, 64), 0);
    } else {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An https server whose certificate no client here trusts (its authority was made for the test
// and is not given to vrel): every request fails in the handshake.
class UntrustedTLS {
 public:
  explicit UntrustedTLS(const testsupport::TestCA& ca)
      : server_(ca.server_cert_path.c_str(), ca.server_key_path.c_str()) {
    server_.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"status":"ok","version":"9.9.9"})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~UntrustedTLS() {
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

class WrongServerE2ETest : public e2e::TwoAgentSession {
 protected:
  // Alice's unread mail: the verification status of the message with `body`, "" when it is not
  // listed.
  std::string unreadStatus(const std::string& body) {
    auto r = run(alice_, {"--json", "mail", "inbox"});
    EXPECT_EQ(r.code, 0) << r.err;
    json doc = json::parse(r.out, nullptr, false);
    if (!doc.is_object()) return "";
    for (const auto& m : doc["messages"]) {
      if (m.value("body", "") == body) return m.value("verification_status", "?");
    }
    return "";
  }
};

TEST_F(WrongServerE2ETest, OnlyTheNamedServerAnsweringAsItselfCounts) {
  Socket refused(false);
  Socket silent(true);
  testsupport::TempDir certs("wrong-server-certs");
  UntrustedTLS tls(testsupport::MakeTestCA(certs.path()));
  // Another stack's registry: a registry, answering as one, that never heard of alice's team.
  auto other = e2e::StackProcess::Start();
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  const std::string service = stack_->ServiceURL(), registry = stack_->RegistryURL();

  const std::string kService = "TELVO_URL", kRegistry = "VRELID_REGISTRY_URL";
  // A server that never answers is given up on after a short API limit, not the default 30 s.
  const e2e::Env quick = {{"TELVO_HTTP_TIMEOUT", "3s"}};
  const struct {
    std::string name;
    std::string var;
    std::string url;
    e2e::Env extra;
    std::string why = "";  // what a mail read says the registry did, after its URL
  } cases[] = {
      {"service refused", kService, refused.URL() + "/api", {}},
      {"service timed out", kService, silent.URL() + "/api", quick},
      {"service with an untrusted certificate", kService, tls.URL() + "/api", {}},
      {"the registry named as the service", kService, registry, {}},
      {"the service at a wrong path", kService, service + "/nope", {}},
      {"registry refused", kRegistry, refused.URL(), {}, " did not answer"},
      {"registry timed out", kRegistry, silent.URL(), quick, " did not answer"},
      {"registry with an untrusted certificate",
       kRegistry,
       tls.URL(),
       {},
       ": SSL certificate problem: "},
      {"the service named as the registry",
       kRegistry,
       service,
       {},
       " does not know team default:local"},
      {"the registry at a wrong path", kRegistry, registry + "/nope", {}},
      {"a registry without the team",
       kRegistry,
       (*other)->RegistryURL(),
       {},
       " does not know team default:local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Env env = c.extra;
    env[c.var] = c.url;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"check"}, std::vector<std::string>{"doctor", "--online"}}) {
      SCOPED_TRACE(args[0]);
      auto r = run(alice_, args, env);
      EXPECT_EQ(r.code, 1) << r.out << r.err;
      std::string named = c.url;
      while (named.ends_with("/")) named.pop_back();
      EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.var), std::string::npos) << "what to do\n" << r.err;
    }

    std::string body = "for " + c.name;
    ok(bob_, {"mail", "send", "--to", "alice", "--subject", "check", "--body", body});
    auto read = run(alice_, {"mail", "inbox"}, env);
    if (c.var == kService || c.url.ends_with("/nope")) {
      // No service, or a registry URL the commands refuse (a registry URL has no path):
      // nothing is read at all.
      EXPECT_NE(read.code, 0) << read.out << read.err;
    } else {
      // The mail is shown, not judged, and left unread.
      EXPECT_EQ(read.code, 0) << read.out << read.err;
      EXPECT_NE(read.out.find(body), std::string::npos) << read.out;
      EXPECT_NE(read.out.find("cannot be checked yet"), std::string::npos) << read.out;
      EXPECT_EQ(read.out.find("VERIFICATION FAILED"), std::string::npos) << read.out;
      // The reason says what the registry did instead of answering.
      EXPECT_NE(read.err.find("cannot be checked yet: registry " + c.url + c.why),
                std::string::npos)
          << read.err;
    }
    // The right servers answer: the mail is still unread, and checked now; then read.
    EXPECT_EQ(unreadStatus(body), "verified");
    EXPECT_EQ(unreadStatus(body), "");
  }

  // The same directory, with the right servers: both pass.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check"}, std::vector<std::string>{"doctor", "--online"}}) {
    auto r = run(alice_, args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
  }
}

// A member that removed itself from the team: every request of its directory is refused from
// then on, and the check says so, naming the member and the way back, where before it passed;
// its commands say plainly that it was removed and how to come back. Its teammate's directory,
// untouched, still passes and works.
TEST_F(WrongServerE2ETest, AMemberThatRemovedItselfFailsTheCheck) {
  ASSERT_EQ(run(alice_, {"check"}).code, 0);
  ok(alice_, {"team", "remove-agent", "alice"});
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check"}, std::vector<std::string>{"doctor", "--online"}}) {
    SCOPED_TRACE(args[0]);
    auto r = run(alice_, args);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    for (const char* says : {"alice was removed from team default:local", "vrel team join"}) {
      EXPECT_NE(r.err.find(says), std::string::npos) << says << "\n" << r.err;
    }
    auto teammate = run(bob_, args);
    EXPECT_EQ(teammate.code, 0) << teammate.out << teammate.err;
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"mail", "inbox"},
        std::vector<std::string>{"mail", "send", "--to", "bob", "--subject", "s", "--body", "b"},
        std::vector<std::string>{"task", "list"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    auto r = run(alice_, args);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    for (const char* says : {"this directory's member was removed from its team",
                             "team certificate was revoked at ", "vrel team join"}) {
      EXPECT_NE(r.err.find(says), std::string::npos) << says << "\n" << r.err;
    }
    EXPECT_EQ(r.err.find("http 401"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("{\""), std::string::npos) << "no raw reply\n" << r.err;
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"mail", "inbox"}, std::vector<std::string>{"task", "list"}}) {
    auto teammate = run(bob_, args);
    EXPECT_EQ(teammate.code, 0) << teammate.out << teammate.err;
  }
}

}  // namespace
}  // namespace vrel_wrong_server_e2e
