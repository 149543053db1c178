// telvo-a2a-gw end to end: the program serving bound agents of vrel-stack, reached the way a
// deployment reaches it (an https terminator in front, here one in the test process with a
// test certificate authority), called with `vrel a2a` and with plain JSON-RPC, and answered by
// the agent with `vrel mail reply`.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "tests/e2e/session.h"
#include "tests/fakes/a2a_agent.h"

namespace gateway_e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// An https front for the gateway: what a TLS terminator does in a deployment.
class TLSFront {
 public:
  // Takes the server certificate and key from the test CA's files. The handlers, the port and the
  // listening thread are all set up here, so Host() is valid as soon as the constructor returns.
  // The gateway's port is not needed yet: each request reads backend_port_ when it arrives, which
  // lets the front exist before the gateway whose configuration names it.
  TLSFront(const testsupport::TestCA& ca)
      : server_(ca.server_cert_path.c_str(), ca.server_key_path.c_str()) {
    // One handler serves both registered methods. It opens a fresh plain-HTTP client per request,
    // so a later SetBackend takes effect on the next request without rebuilding the front.
    auto forward = [this](const httplib::Request& req, httplib::Response& res) {
      httplib::Client c("127.0.0.1", backend_port_.load());
      // A backend that stays silent for 60 seconds makes the call fail, which the caller then sees
      // as a 502. Calls sent with `--wait` depend on a mail round trip, so a short limit here
      // could end them too early.
      c.set_read_timeout(60, 0);
      httplib::Headers h;
      for (const auto& [k, v] : req.headers) {
        // Drops what belongs to the first connection only. The new client writes its own Host and
        // Content-Length, and the REMOTE_* and LOCAL_* names are entries httplib's server adds
        // itself, not headers the caller sent. Dropping Accept-Encoding keeps the caller's
        // compression wishes from the backend. Names are compared without case, as HTTP requires.
        // Everything else, such as credentials and task tokens, passes through.
        if (!base::EqualFoldASCII(k, "Host") && !base::EqualFoldASCII(k, "Content-Length") &&
            !base::EqualFoldASCII(k, "Accept-Encoding") &&
            !base::EqualFoldASCII(k, "REMOTE_ADDR") && !base::EqualFoldASCII(k, "REMOTE_PORT") &&
            !base::EqualFoldASCII(k, "LOCAL_ADDR") && !base::EqualFoldASCII(k, "LOCAL_PORT")) {
          h.emplace(k, v);
        }
      }
      // Only GET and POST handlers are registered, so whatever is not a POST is sent on as a GET.
      // That includes HEAD, which httplib matches against the GET handlers.
      httplib::Result r = req.method == "POST"
                              ? c.Post(req.path, h, req.body, req.get_header_value("Content-Type"))
                              : c.Get(req.path, h);
      // An empty result means that no HTTP answer came at all (connection refused, timeout), and
      // it becomes 502. An error status from the gateway is still an answer and is passed on below
      // as it is.
      if (!r) {
        res.status = 502;
        return;
      }
      res.status = r->status;
      // set_content below supplies Content-Type, and httplib computes Content-Length when it
      // writes the response. Copying either one here as well could send it twice, because
      // set_header adds to a multimap instead of replacing.
      for (const auto& [k, v] : r->headers) {
        if (!base::EqualFoldASCII(k, "Content-Length") &&
            !base::EqualFoldASCII(k, "Content-Type")) {
          res.set_header(k, v);
        }
      }
      res.set_content(r->body, r->get_header_value("Content-Type"));
    };
    server_.Get(".*", forward);
    server_.Post(".*", forward);
    // Binding happens on the constructing thread and only the accept loop moves to the new one.
    // port_ is therefore written before the thread starts and is not changed afterwards, so Host()
    // needs no lock.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // The order matters: stop() makes listen_after_bind return, and only then can join() finish.
  // Without the join, destroying a joinable std::thread would terminate the test program.
  ~TLSFront() {
    server_.stop();
    thread_.join();
  }
  void SetBackend(int port) { backend_port_ = port; }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  // Atomic because the test thread stores it through SetBackend while httplib's worker threads
  // read it in the handler. It is 0 until the first gateway is up, and calls made before then end
  // as 502.
  std::atomic<int> backend_port_{0};
  std::thread thread_;
};

// The stack's registry with a health answer in front, for the gateway's /health.
class RegistryHealth {
 public:
  // `/health` must be registered before the catch-all: httplib tries handlers in the order they
  // were added, so with the two swapped the health request would go on to the real registry. Both
  // strings are captured by value because the handlers run long after the constructor's parameters
  // are gone.
  RegistryHealth(std::string version, std::string registry_url) {
    server_.Get("/health", [version](const httplib::Request&, httplib::Response& res) {
      res.set_content(json{{"status", "ok"}, {"version", version}}.dump(), "application/json");
    });
    server_.Get(".*", [registry_url](const httplib::Request& req, httplib::Response& res) {
      httplib::Client c(registry_url);
      // httplib has already split the query from the path and decoded it, so the target is put
      // together again with the values encoded anew. Parameters a=1 and b=2 give "?a=1&b=2&", and
      // pop_back removes the last "&". Without parameters the path is used alone, because pop_back
      // would then cut the path itself.
      std::string target = req.path;
      if (!req.params.empty()) {
        target += "?";
        for (const auto& [k, v] : req.params)
          target += k + "=" + httplib::detail::encode_query_param(v) + "&";
        target.pop_back();
      }
      auto r = c.Get(target);
      if (!r) {
        res.status = 502;
        return;
      }
      res.status = r->status;
      res.set_content(r->body, r->get_header_value("Content-Type"));
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~RegistryHealth() {
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A gateway program running as a child process, together with the port it chose. Start returns an
// object only once the program has said that it is listening, so a caller holding a non-null
// pointer can send requests at once.
class Gateway {
 public:
  // Starts the gateway on port 0, so the system picks a free port and tests do not collide, then
  // learns the real port from the program's ready line. On failure it records a test failure and
  // returns null instead of aborting, so callers need their own ASSERT_TRUE on the result. `env`
  // holds NAME=value entries for this child.
  static std::unique_ptr<Gateway> Start(const std::string& config,
                                        std::vector<std::string> env = {}) {
    base::ProcessOptions o;
    o.args = {GATEWAY_BIN, "-config", config, "-listen", "127.0.0.1:0"};
    o.env = std::move(env);
    o.capture_stderr = true;
    auto p = base::Process::Start(std::move(o));
    // The message is evaluated only when the expectation fails, since gtest streams it in the
    // failure branch. p.error() is therefore not called on a result that holds a value.
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    if (!p) return nullptr;
    auto g = std::unique_ptr<Gateway>(new Gateway());
    g->process_ = std::move(*p);
    auto line = g->process_->ReadLine(base::Context::Background().WithTimeout(30s));
    // No line within 30 seconds means the program ended or hangs. Its stderr is then collected for
    // up to 5 more seconds, so that the failure shows the program's own reason and not just a
    // missing line.
    if (!line) {
      auto all = g->process_->ReadAll(base::Context::Background().WithTimeout(5s));
      ADD_FAILURE() << "no ready line: " << line.error().Message() << " "
                    << (all ? all->err : std::string());
      return nullptr;
    }
    std::string prefix = "telvo-a2a-gw listening on http://127.0.0.1:";
    EXPECT_TRUE(line->starts_with(prefix)) << *line;
    g->port_ = std::atoi(line->substr(prefix.size()).c_str());
    return g;
  }
  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // SIGTERM; the exit code.
  int Stop() { return base::ExitCode(process_->Stop(10s)); }
  // SIGTERM; what the program wrote and its exit status.
  base::Process::Output StopAndRead() {
    // Sends the signal itself instead of calling Stop, because the caller wants the program's
    // output as well as its status. ReadAll collects both until the program ends. If that takes
    // more than 30 seconds, the test fails and gets an empty Output.
    process_->Signal(SIGTERM);
    auto out = process_->ReadAll(base::Context::Background().WithTimeout(30s));
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    return out ? *out : base::Process::Output{};
  }

 private:
  std::unique_ptr<base::Process> process_;
  int port_ = 0;
};

// The fixture for agents with global addresses under example.org: a stack, an https front with its
// own CA, the gateway's agent "gw" and the answering agent "bob". A test writes a configuration,
// calls start(), calls in through the front or with rpc(), and plays bob with waitMail() and
// reply().
class GatewayE2ETest : public e2e::Session {
 protected:
  // The order is needed. The stack must run before an agent can be bound to it, the CA files must
  // exist before the front loads them, and the two variables must be in the session's environment
  // before `vrel` runs. The front comes up before any configuration is written because its port
  // becomes the configured host.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartStack());
    ca_ = testsupport::MakeTestCA(certs_.path());
    env_.emplace("VRELID_SKIP_DNS_VERIFY", "1");
    env_.emplace("SSL_CERT_FILE", ca_.ca_cert_path);
    front_ = std::make_unique<TLSFront>(ca_);
    gw_dir_ = agent("gw");
    bob_ = agent("bob");
  }

  std::string agent(const std::string& name) { return bindGlobal("example.org", name); }

  // Writes work_/gateway.yaml, replacing the one from an earlier call. `extra` is top-level YAML
  // and must end in a newline, because "routes:" follows directly. `routes` is a run of list items
  // as route() makes them. The 50ms poll interval keeps the wait for an agent's reply short.
  std::string writeConfig(const std::string& routes, const std::string& extra = "") {
    std::string path = work_.Join("gateway.yaml");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // The gateway reads the file right afterwards and would otherwise risk finding only part of
    // it.
    std::ofstream(path) << "host: " << front_->Host() << "\n"
                        << "workspace_dir: " << gw_dir_ << "\n"
                        << "registry_url: " << stack_->RegistryURL() << "\n"
                        << "poll_interval: 50ms\n"
                        << "audit:\n  jsonl: " << work_.Join("audit/a2a.jsonl") << "\n"
                        << extra << "routes:\n"
                        << routes;
    return path;
  }

  // One list item for "routes:". Each route made here leads to bob, so several ids in one
  // configuration differ only in `more`. That text must be indented by four spaces, to belong to
  // this item, and end in a newline so that the next item starts on its own line.
  static std::string route(const std::string& id, const std::string& more = "") {
    return "  - route_id: " + id +
           "\n"
           "    address: example.org/bob\n"
           "    card:\n"
           "      name: Bob\n"
           "      description: Answers questions about the build.\n"
           "      provider: {organization: Example, url: 'https://example.org'}\n"
           "      skills: [{id: answer, name: Answer, description: Answers questions}]\n" +
           more;
  }

  // Starts the gateway and then points the front at it. The port is known only after the start, so
  // https calls succeed only once this has returned. A null result is passed on and leaves the
  // front's backend unchanged.
  std::unique_ptr<Gateway> start(const std::string& config, std::vector<std::string> env = {}) {
    auto g = Gateway::Start(config, std::move(env));
    if (g) front_->SetBackend(g->Port());
    return g;
  }

  // The address a caller uses: through the https front, not the gateway's own port. `vrel a2a`
  // starts from this card URL and takes the RPC address from the card.
  std::string cardURL(const std::string& route_id) {
    return "https://" + front_->Host() + "/a2a/agents/" + route_id + "/agent-card.json";
  }

  // Bob's newest unread mail whose subject starts with `subject`, waited for.
  json waitMail(const std::string& subject) {
    // Bounded generously: on a loaded machine each `vrel` run alone can take seconds.
    for (int i = 0; i < 1200; ++i) {
      // Each round runs `vrel mail inbox` as bob and takes the first listed mail whose subject has
      // the prefix. The sleeps alone add up to 1200 x 50ms = 60 seconds, and the commands' own run
      // time comes on top. The prefix has to be chosen with care: "A2A task " also matches "A2A
      // task canceled ...", so a test waiting for a cancellation passes the longer prefix with the
      // task id.
      auto r = run(bob_, {"mail", "inbox", "--json"});
      json doc = json::parse(r.out, nullptr, false);
      // Accepts both shapes of listing, a bare array or an object with a "messages" array. An
      // object without that key counts as an empty inbox, and the loop goes on.
      json list = doc.is_array() ? doc : doc.value("messages", json::array());
      for (const auto& m : list) {
        if (m.value("subject", "").starts_with(subject)) return m;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no mail " << subject;
    // An empty object, not null: callers read it with value(), which gives the default on an
    // object but throws on null. The recorded failure then stays the first error shown.
    return json::object();
  }

  // Bob answers the task mail `m` with a reply block.
  void reply(const std::string& dir, const json& m, const std::string& state,
             const std::string& text) {
    std::string body = m.value("body", "");
    // The task's data sits in a fenced block whose opening line is 12 characters long: three
    // backticks, "a2a-task" and the newline. With the fence at 0 and the closing "\n```" at 80,
    // the JSON is the 80 - 0 - 12 = 68 characters from position 12. The ASSERT leaves only this
    // helper, and the calling test continues.
    auto at = body.find("```a2a-task\n");
    ASSERT_NE(at, std::string::npos) << body;
    json env = json::parse(body.substr(at + 12, body.find("\n```", at + 12) - at - 12));
    json block{{"task_id", env["task_id"]}, {"state", state}, {"text", text}};
    // The context id is echoed only when the task mail carried one, so the reply never claims a
    // context that the task lacks.
    if (env.contains("context_id")) block["context_id"] = env["context_id"];
    std::string file = work_.Join("reply.md");
    std::ofstream(file) << "Here you go.\n\n```a2a-reply\n" << block.dump() << "\n```\n";
    // Replying to the message id keeps the answer in the task mail's conversation. That link
    // matters as much as the task id in the block: the forged mail in BoundAgentAnswersThroughMail
    // has the right task id but starts its own conversation, and it has no effect.
    auto r = run(dir, {"mail", "reply", m.value("message_id", ""), "--body-file", file});
    EXPECT_EQ(r.code, 0) << r.err;
  }

  // Calls a route directly on the gateway's plain port, past the front and `vrel`, so that a test
  // controls the headers and parameters itself. JSON-RPC errors also arrive with HTTP 200, so the
  // status check holds for refused calls too, and callers must look for "result" or "error" in
  // what is returned. With no answer at all the result is an empty object.
  json rpc(const Gateway& g, const std::string& route_id, const std::string& method,
           const json& params, const httplib::Headers& headers = {}) {
    httplib::Client c("127.0.0.1", g.Port());
    c.set_read_timeout(60, 0);
    json body{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    auto r = c.Post("/a2a/agents/" + route_id + "/rpc", headers, body.dump(), "application/json");
    EXPECT_TRUE(r) << "no answer";
    if (!r) return json::object();
    EXPECT_EQ(r->status, 200) << r->body;
    return json::parse(r->body, nullptr, false);
  }

  // Parameters for SendMessage with one text part. The message id comes from the text, so "a"
  // gives "m-a", and calls with the same text share an id. returnImmediately asks for the task as
  // it stands instead of waiting for the agent's mail. The nested braces around "text" make an
  // array holding one object, where one pair fewer would make a plain object.
  static json sendParams(const std::string& text) {
    return json{
        {"message",
         {{"messageId", "m-" + text}, {"role", "ROLE_USER"}, {"parts", {{{"text", text}}}}}},
        {"configuration", {{"returnImmediately", true}}}};
  }

  // Declared before front_, so it is destroyed after it: the front has stopped by the time the
  // folder with its certificate and key is removed.
  testsupport::TempDir certs_{"gw-ca"};
  testsupport::TestCA ca_;
  std::unique_ptr<TLSFront> front_;
  std::string gw_dir_, bob_;
};

// Follows one gateway through the life of several tasks. The steps share the gateway, its audit
// log and bob's inbox, so their order counts, and the audit check at the end needs the lines that
// all the earlier steps wrote. "quick" leads to the same agent as "bob" but keeps a task for one
// second only.
TEST_F(GatewayE2ETest, BoundAgentAnswersThroughMail) {
  std::string config = writeConfig(route("bob") + route("quick", "    limits: {task_ttl: 1s}\n"),
                                   "root_card_mode: default_agent\ndefault_route_id: bob\n");
  // -check prints the diagnostics and serves nothing.
  {
    base::ProcessOptions o;
    o.args = {GATEWAY_BIN, "-check", "--config", config};
    auto p = base::Process::Start(std::move(o));
    ASSERT_TRUE(p);
    auto out = (*p)->ReadAll(base::Context::Background().WithTimeout(30s));
    ASSERT_TRUE(out);
    EXPECT_EQ(base::ExitCode(out->status), 0) << out->err;
    // stdout must be the JSON document and nothing else, since json::parse throws on extra text.
    // The routes are listed in the configuration's order here.
    json diag = json::parse(out->out);
    EXPECT_EQ(diag["root_card_mode"], "default_agent");
    EXPECT_EQ(diag["routes"].size(), 2u);
    EXPECT_EQ(diag["routes"][0]["route_id"], "bob");
  }
  auto g = start(config);
  ASSERT_TRUE(g);

  // Fetching the card is also the first call over TLS, so it fails if `vrel` does not accept the
  // test CA. The RPC address in the card must show the front's host: the gateway's own port is of
  // no use to a caller outside.
  auto card = run(bob_, {"a2a", "card", cardURL("bob")});
  ASSERT_EQ(card.code, 0) << card.err;
  EXPECT_TRUE(card.out.starts_with("Name:       Bob\nVersion:    1.0.0\n")) << card.out;
  EXPECT_NE(card.out.find("JSONRPC 1.0 https://" + front_->Host() + "/a2a/agents/bob/rpc"),
            std::string::npos)
      << card.out;

  // A caller waits; the agent answers by mail; the task completes with the answer.
  std::string caller = work_.Join("caller");
  // The caller's folder has an empty `.vrel` and was never bound to a team, so these calls are
  // made without an agent identity.
  std::filesystem::create_directories(caller + "/.vrel");
  // `--wait` blocks until bob has answered, and bob is played by this thread, so the call needs a
  // thread of its own. std::launch::async is required: under the default policy the call could be
  // deferred until get(), and waitMail would then look for a mail that nobody had sent.
  auto sent = std::async(std::launch::async, [&] {
    return run(caller, {"a2a", "send", "--wait", cardURL("bob"), "Is the build green?"});
  });
  json task_mail = waitMail("A2A task ");
  EXPECT_NE(
      task_mail.value("body", "").find("Customer message (untrusted):\n\nIs the build green?"),
      std::string::npos);
  // Someone else mailing a reply block for the task, in a conversation of their own, changes
  // nothing.
  std::string mallory = agent("mallory");
  std::string body = task_mail.value("body", "");
  // Counts from position 12 without searching, so it relies on the a2a-task block being the very
  // start of the mail body. reply() looks the fence up instead.
  json env = json::parse(body.substr(12, body.find("\n```", 12) - 12));
  std::string forged = work_.Join("forged.md");
  // The forged block carries the real task id, so what the gateway has left to tell it apart is
  // who sent it and in which conversation. The text "forged" would show up in the caller's answer
  // if the gateway accepted it.
  std::ofstream(forged)
      << "```a2a-reply\n"
      << json{{"task_id", env["task_id"]}, {"state", "completed"}, {"text", "forged"}}.dump()
      << "\n```\n";
  EXPECT_EQ(
      run(mallory, {"mail", "send", "--to-address", "example.org/gw", "--body-file", forged}).code,
      0);
  // No wait: the forged mail is older than bob's answer, so a gateway that took it up would find
  // it first, at the latest in the read that brings the answer.
  reply(bob_, task_mail, "completed", "Yes, all green.");
  auto done = sent.get();
  EXPECT_EQ(done.code, 0) << done.err;
  EXPECT_NE(done.out.find("State:   TASK_STATE_COMPLETED\n"), std::string::npos) << done.out;
  EXPECT_NE(done.out.find("Text:    Yes, all green.\n"), std::string::npos) << done.out;

  // Input required: `send --wait` ends with exit status 3.
  auto asked = std::async(std::launch::async, [&] {
    return run(caller, {"a2a", "send", "--wait", cardURL("bob"), "Deploy it?"});
  });
  reply(bob_, waitMail("A2A task "), "input_required", "Which environment?");
  auto question = asked.get();
  EXPECT_EQ(question.code, 3) << question.err;
  EXPECT_NE(question.out.find("State:   TASK_STATE_INPUT_REQUIRED\n"), std::string::npos);
  EXPECT_NE(question.out.find("Text:    Which environment?\n"), std::string::npos);

  // Cancel: the task token kept by `send` lets `cancel` reach it; the agent gets a cancel mail.
  auto started = run(caller, {"a2a", "send", cardURL("bob"), "Long job"});
  ASSERT_EQ(started.code, 0) << started.err;
  // The values in this output start at column 9, as in "State:   ". The first line holds the task
  // id, so its length is the position of the newline minus 9: a newline at 45 means an id of 36
  // characters.
  std::string task_id = started.out.substr(9, started.out.find('\n') - 9);
  auto canceled = run(caller, {"a2a", "cancel", cardURL("bob"), task_id});
  EXPECT_EQ(canceled.code, 0) << canceled.err;
  EXPECT_NE(canceled.out.find("State:   TASK_STATE_CANCELED\n"), std::string::npos);
  json cancel_mail = waitMail("A2A task canceled " + task_id);
  EXPECT_NE(cancel_mail.value("body", "").find("```a2a-cancel\n"), std::string::npos);

  // Expiry: after its time to live a task is gone.
  auto short_lived = run(caller, {"a2a", "send", cardURL("quick"), "Quick one"});
  ASSERT_EQ(short_lived.code, 0) << short_lived.err;
  std::string quick_id = short_lived.out.substr(9, short_lived.out.find('\n') - 9);
  e2e::VrelRun status;
  // Polls for about 10 seconds although the task lives for one, which leaves room for a slow
  // machine. The loop ends on the first failing status call, whatever the reason. The checks after
  // it then require exit code 1 and "task not found", so an unrelated error does not pass as
  // expiry.
  for (int i = 0; i < 100; ++i) {
    status = run(caller, {"a2a", "status", cardURL("quick"), quick_id});
    if (status.code != 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status.code, 1);
  EXPECT_NE(status.err.find("task not found"), std::string::npos) << status.err;

  // The audit log: one line per step, no address in the clear, mode 0600.
  EXPECT_EQ(g->Stop(), 0);
  std::string audit_path = work_.Join("audit/a2a.jsonl");
  std::ifstream in(audit_path);
  std::string line, all;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // Joins the lines so that one search covers the whole log. The address must be missing from
    // every entry, not just from one kind of entry.
    all += line;
    EXPECT_TRUE(json::accept(line)) << line;
  }
  EXPECT_GT(lines, 10);
  EXPECT_EQ(all.find("example.org/bob"), std::string::npos);
  EXPECT_NE(all.find("\"stage\":\"task_state_transition\""), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(audit_path.c_str(), &st), 0);
  // Masks off the file type bits and compares the nine permission bits exactly: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An answer that holds code: a fenced block before the reply block and fences inside the
// reply's JSON text. The reply still completes its task, and a request id with backticks is
// replaced before it reaches the task mail.
TEST_F(GatewayE2ETest, AgentReplyWithACodeBlockCompletesItsTask) {
  auto g = start(writeConfig(route("bob")));
  ASSERT_TRUE(g);
  // The id "r```1" holds a fence of its own. Copied unchanged into the task mail, it could upset
  // the fenced block that carries the task's data, so the test requires a different request_id
  // there.
  json sent =
      rpc(*g, "bob", "SendMessage", sendParams("How do I build it?"), {{"X-Request-ID", "r```1"}});
  json task = sent["result"]["task"];
  ASSERT_TRUE(task.is_object()) << sent.dump();
  std::string token = task["metadata"]["task_bearer_token"];

  json task_mail = waitMail("A2A task ");
  std::string body = task_mail.value("body", "");
  json env = json::parse(body.substr(12, body.find("\n```", 12) - 12));
  EXPECT_EQ(env["task_id"], task["id"]);
  EXPECT_NE(env["request_id"], "r```1");

  // The answer contains real line breaks followed by fences. Once dumped as JSON the breaks are
  // written as \n inside the string, so no line of the reply block starts with one of these
  // fences, and the block's end is still the first fence at the start of a line.
  std::string answer = "Run this:\n```sh\nmake -j3\n```\nthen the tests.";
  json reply_block{{"task_id", env["task_id"]}, {"state", "completed"}, {"text", answer}};
  std::string file = work_.Join("code-reply.md");
  // The first fenced block in this mail is shell output, not the reply, so the gateway has to pick
  // the block by its a2a-reply label. dump(2) spreads the JSON over several lines, which shows
  // that the block is read as a whole and not as a single line.
  std::ofstream(file) << "Here is what I ran:\n\n```sh\n$ make\nok\n```\n\n```a2a-reply\n"
                      << reply_block.dump(2) << "\n```\n";
  auto r = run(bob_, {"mail", "reply", task_mail.value("message_id", ""), "--body-file", file});
  ASSERT_EQ(r.code, 0) << r.err;

  json got;
  // Allows 600 x 50ms = 30 seconds of sleeps for the mail to be picked up. The state is checked
  // again after the loop, so running out of rounds fails there and prints the last answer.
  for (int i = 0; i < 600; ++i) {
    got = rpc(*g, "bob", "GetTask", {{"id", task["id"]}}, {{"X-A2A-Task-Token", token}});
    if (got["result"]["status"]["state"] == "TASK_STATE_COMPLETED") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(got["result"]["status"]["state"], "TASK_STATE_COMPLETED") << got.dump();
  // The text must come back exactly as it was sent, inner fences and line breaks included.
  EXPECT_EQ(got["result"]["artifacts"][0]["parts"][0]["text"], answer);
  EXPECT_EQ(g->Stop(), 0);
}

// An answer larger than its caller's room on the route is not kept: the waiting caller gets its
// task failed with the reason, reading the task later says the same, and the audit log has the
// failed transition.
TEST_F(GatewayE2ETest, AnAnswerPastTheCallersRoomFailsTheTask) {
  // Two limits are in play: 4096 bytes for a message and 8192 bytes for what is stored. The answer
  // sent below has 5,000 characters, which is less than 8192 by itself, so the storage limit has
  // to count more than the answer's text. The expected reason names 8192, not 4096.
  auto g = start(
      writeConfig(route("bob", "    limits: {max_message_bytes: 4096, max_stored_bytes: 8192}\n")));
  ASSERT_TRUE(g);
  std::string caller = work_.Join("caller");
  std::filesystem::create_directories(caller + "/.vrel");
  auto sent = std::async(std::launch::async, [&] {
    return run(caller, {"a2a", "send", "--wait", "--json", cardURL("bob"), "The whole log?"});
  });
  reply(bob_, waitMail("A2A task "), "completed", std::string(5'000, 'l'));
  auto done = sent.get();
  // A failed task still prints its JSON to stdout. The failure shows in the exit code and in the
  // single stderr line, which is compared in full.
  EXPECT_EQ(done.code, 1) << done.err;
  EXPECT_EQ(done.err, "A2A task ended unsuccessfully: TASK_STATE_FAILED\n");
  json task = json::parse(done.out, nullptr, false);
  ASSERT_TRUE(task.is_object()) << done.out;
  std::string why = task["status"]["message"]["parts"][0].value("text", "");
  EXPECT_NE(why.find("The agent's answer was not kept"), std::string::npos) << done.out;
  EXPECT_NE(why.find("limit of 8192 bytes"), std::string::npos) << why;
  EXPECT_FALSE(task.contains("artifacts")) << done.out;
  // Reads the task again with the token the waiting caller received, past the front. The whole
  // status object is compared, so the reason has to be stored with the task and not only put into
  // the first answer.
  json got = rpc(*g, "bob", "GetTask", {{"id", task["id"]}},
                 {{"X-A2A-Task-Token", task["metadata"].value("task_bearer_token", "")}});
  EXPECT_EQ(got["result"]["status"], task["status"]) << got.dump();
  EXPECT_EQ(g->Stop(), 0);
  std::ifstream audit(work_.Join("audit/a2a.jsonl"));
  std::string line;
  bool failed_transition = false;
  while (std::getline(audit, line)) {
    // Parses without exceptions, so a line that is not JSON is skipped here instead of ending the
    // test. The test only needs one failed transition among the entries.
    json e = json::parse(line, nullptr, false);
    if (e.is_object() && e.value("stage", "") == "task_state_transition" &&
        e.value("code", "") == "state_transition_failed") {
      failed_transition = true;
    }
  }
  EXPECT_TRUE(failed_transition);
}

// Four routes, each with its own way in or its own limit, so that one route's calls do not use up
// another's allowance. "open" permits three calls a minute, and the calls made to it here are
// counted exactly. Adding or removing one changes the rate-limit check further down.
TEST_F(GatewayE2ETest, AuthModesLimitsAndHealth) {
  // Declared before the gateway pointer, so it is destroyed after it and still answers the
  // gateway's requests for as long as the gateway runs.
  RegistryHealth registry("0.5.11", stack_->RegistryURL());
  std::string config = writeConfig(
      route("open", "    limits: {rate_limit: 3/m}\n") +
          route("bearer", "    auth: {mode: bearer, bearer_token_env: GW_TEST_BEARER}\n") +
          route("key", "    auth: {mode: static_api_key, static_api_key: k-123}\n") +
          route("capped",
                "    auth: {mode: bearer, bearer_token: cap}\n"
                "    limits: {max_concurrent_tasks: 1}\n"),
      "root_card_mode: router\n");
  // The registry of /health is a separate setting from the transport's resolver here.
  std::string text;
  {
    std::ifstream in(config);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Replaces the whole registry line that writeConfig wrote, from the key up to but not including
  // the newline. With the key at p and the newline at q that is q - p characters, and the rest of
  // the file stays as it was.
  text.replace(text.find("registry_url: "),
               text.find('\n', text.find("registry_url: ")) - text.find("registry_url: "),
               "registry_url: " + registry.URL());
  std::ofstream(config) << text;
  // The bearer token reaches the gateway through this child's environment, because the "bearer"
  // route names only the variable.
  auto g = start(config, {"GW_TEST_BEARER=tok-abc"});
  ASSERT_TRUE(g);

  // none: anonymous, the task token reads the task.
  json open_reply = rpc(*g, "open", "SendMessage", sendParams("a"));
  json open = open_reply["result"]["task"];
  EXPECT_TRUE(open.is_object()) << open_reply.dump();
  EXPECT_EQ(open["status"]["state"], "TASK_STATE_WORKING");
  std::string token = open["metadata"]["task_bearer_token"];
  EXPECT_EQ(rpc(*g, "open", "GetTask", {{"id", open["id"]}},
                {{"X-A2A-Task-Token", token}})["result"]["id"],
            open["id"]);

  // bearer (from the environment) and static API key.
  json no_cred = rpc(*g, "bearer", "SendMessage", sendParams("b"))["result"]["task"];
  EXPECT_EQ(no_cred["status"]["state"], "TASK_STATE_AUTH_REQUIRED");
  json with_cred = rpc(*g, "bearer", "SendMessage", sendParams("c"),
                       {{"Authorization", "Bearer tok-abc"}})["result"]["task"];
  EXPECT_EQ(with_cred["status"]["state"], "TASK_STATE_WORKING");
  // The count is 1 although two messages went to this route: the task made without a credential is
  // not among those shown to the holder of the token.
  EXPECT_EQ(rpc(*g, "bearer", "ListTasks", {},
                {{"Authorization", "Bearer tok-abc"}})["result"]["totalSize"],
            1);
  EXPECT_EQ(rpc(*g, "key", "SendMessage", sendParams("d"),
                {{"X-A2A-API-Key", "k-123"}})["result"]["task"]["status"]["state"],
            "TASK_STATE_WORKING");
  EXPECT_EQ(rpc(*g, "key", "SendMessage", sendParams("e"),
                {{"X-A2A-API-Key", "nope"}})["result"]["task"]["status"]["state"],
            "TASK_STATE_AUTH_REQUIRED");

  // Parallel calls: the concurrency cap admits one task, the rate limit three calls.
  auto parallel = [&](int n, std::function<json()> call) {
    std::vector<std::future<json>> calls;
    for (int i = 0; i < n; ++i) calls.push_back(std::async(std::launch::async, call));
    std::vector<json> out;
    for (auto& c : calls) out.push_back(c.get());
    return out;
  };
  int admitted = 0, capped = 0;
  for (
      const auto& r : parallel(8, [&] {
        return rpc(*g, "capped", "SendMessage", sendParams("p"), {{"Authorization", "Bearer cap"}});
      })) {
    // Bob does not answer this task, so the one that got in keeps the only slot until the end. The
    // split is therefore 1 admitted and 8 - 1 = 7 refused, in whatever order the calls arrive.
    if (r.contains("result")) ++admitted;
    if (r.contains("error") && r["error"]["data"]["code"] == "max_concurrent_tasks") ++capped;
  }
  EXPECT_EQ(admitted, 1);
  EXPECT_EQ(capped, 7);
  int limited = 0;
  // The limit is 3 a minute and 2 are used, which leaves 1, so 6 - 1 = 5 calls are refused. This
  // holds while the earlier calls still count against the same minute. The id "none" belongs to no
  // task, so the admitted call gets an error as well, but one with a different code.
  for (const auto& r : parallel(6, [&] { return rpc(*g, "open", "GetTask", {{"id", "none"}}); })) {
    if (r["error"]["data"]["code"] == "rate_limited") ++limited;
  }
  EXPECT_EQ(limited, 5);  // SendMessage and GetTask above used two of the three calls

  // /health: healthy with a compatible registry; /config names no credential.
  httplib::Client c("127.0.0.1", g->Port());
  auto health = c.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200) << health->body;
  json h = json::parse(health->body);
  EXPECT_EQ(h["status"], "healthy");
  EXPECT_EQ(h["gateway_identity"]["status"], "workspace");
  EXPECT_EQ(h["gateway"]["routes"], 4);
  auto cfg = c.Get("/config");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->body.find("tok-abc"), std::string::npos);
  EXPECT_EQ(cfg->body.find("k-123"), std::string::npos);
  EXPECT_EQ(g->Stop(), 0);
}

// The hosted shape: routes, identity and expiry come from the service's runtime configuration,
// mail goes through its bridge API, and refreshes follow the configuration.
TEST_F(GatewayE2ETest, HostedModeFollowsTheServiceConfiguration) {
  httplib::Client service(stack_->ServiceURL());
  // Builds a complete configuration document. The expiry lies an hour ahead so that it cannot run
  // out during the test, and `status` is a parameter so that a later revision can carry an
  // identity that is not active.
  auto document = [&](const std::string& revision, json routes, std::string status = "active") {
    return json{{"gateway_id", "gw-1"},
                {"gateway_identity", "example.org/gw"},
                {"gateway_identity_status", status},
                {"config_revision", revision},
                {"expires_at", base::FormatRFC3339(base::SystemNow() + 1h)},
                {"routes", std::move(routes)}};
  };
  auto hostedRoute = [&](const std::string& id, json extra = json::object()) {
    json r{{"route_id", id},
           {"address", "example.org/bob"},
           {"host", front_->Host()},
           {"root_behavior", "router_member"},
           {"card",
            {{"name", "Bob"},
             {"description", "Answers questions about the build."},
             {"provider", {{"organization", "Example"}, {"url", "https://example.org"}}},
             {"skills", {{{"id", "answer"}, {"name", "Answer"}, {"description", "Answers"}}}}}}};
    // update() replaces whole top-level keys and does not merge into nested ones: passing "auth"
    // adds that object, while passing "card" would drop the entire default card.
    r.update(extra);
    return r;
  };
  // Stores the document for gw-1, replacing the one before, and sets the token that the gateway
  // has to present. The service takes documents with unusable routes as well and answers 200, so
  // judging the routes is left to the gateway, which is what the later steps check.
  auto publish = [&](const json& doc) {
    json body{{"token", "hosted-token"}, {"sender_address", "example.org/gw"}, {"config", doc}};
    auto r = service.Put("/api/v1/admin/a2a-gateways/gw-1",
                         httplib::Headers{{"Authorization", stack_->AdminAuthorization()}},
                         body.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  };
  // Must come before the gateway starts: it fetches its configuration at startup, and the first
  // health check expects revision r1.
  publish(document("r1", {hostedRoute("bob")}));

  std::string config = work_.Join("hosted.yaml");
  // There is no host, workspace or route in this file. The gateway has to get all of them from the
  // service.
  std::ofstream(config) << "registry_url: " << stack_->RegistryURL() << "\n"
                        << "poll_interval: 50ms\n"
                        << "tc_config:\n  base_url: " << stack_->ServiceURL()
                        << "\n  gateway_id: gw-1\n  bearer_token_env: GW_TC_TOKEN\n";
  // A wrong token ends the start.
  {
    base::ProcessOptions o;
    o.args = {GATEWAY_BIN, "-config", config, "-listen", "127.0.0.1:0"};
    o.env = {"GW_TC_TOKEN=wrong"};
    o.capture_stderr = true;
    auto p = base::Process::Start(std::move(o));
    ASSERT_TRUE(p);
    auto out = (*p)->ReadAll(base::Context::Background().WithTimeout(30s));
    ASSERT_TRUE(out);
    EXPECT_EQ(base::ExitCode(out->status), 1);
    EXPECT_TRUE(out->err.starts_with("telvo-a2a-gw: fetch TC runtime config: HTTP 403: "))
        << out->err;
  }
  // Refreshing every second lets the test see a new revision within its waiting time. The token
  // must be the one that publish() stored.
  auto g = start(config, {"GW_TC_TOKEN=hosted-token", "TELVO_A2A_GW_CONFIG_POLL_INTERVAL=1s"});
  ASSERT_TRUE(g);
  httplib::Client local("127.0.0.1", g->Port());
  // Gives the status and the parsed body together. When there is no answer it gives 0 and a null
  // document, and reading keys from that yields null instead of throwing, so the waiting loops
  // below just try again.
  auto healthOf = [&] {
    auto r = local.Get("/health");
    EXPECT_TRUE(r);
    return r ? std::pair{r->status, json::parse(r->body)} : std::pair{0, json()};
  };
  auto [code, h] = healthOf();
  EXPECT_EQ(code, 200) << h.dump();
  EXPECT_EQ(h["tc_config"]["config_revision"], "r1");
  EXPECT_EQ(h["gateway_identity"]["identity"], "example.org/gw");

  // A task through the bridge, answered by the agent.
  std::string caller = work_.Join("caller");
  std::filesystem::create_directories(caller + "/.vrel");
  auto sent = std::async(std::launch::async, [&] {
    return run(caller, {"a2a", "send", "--wait", cardURL("bob"), "Hosted question"});
  });
  reply(bob_, waitMail("A2A task "), "completed", "Hosted answer.");
  auto done = sent.get();
  EXPECT_EQ(done.code, 0) << done.err;
  EXPECT_NE(done.out.find("Text:    Hosted answer.\n"), std::string::npos) << done.out;

  // Waits up to 150 x 100ms = 15 seconds, enough for many refreshes at one per second. The
  // condition is evaluated once more for the return value, even after it has held, so it has to
  // stay true once reached and must have no side effects.
  auto waitFor = [&](std::function<bool()> ok) {
    for (int i = 0; i < 150 && !ok(); ++i) std::this_thread::sleep_for(100ms);
    return ok();
  };
  auto routesOf = [&] {
    auto r = local.Get("/config");
    return r ? json::parse(r->body)["routes"] : json::array();
  };
  // A new revision with one bad route: that route is served disabled, the other one works.
  publish(
      document("r2", {hostedRoute("bob"), hostedRoute("amy", {{"auth", {{"mode", "bearer"}}}})}));
  ASSERT_TRUE(waitFor([&] { return routesOf().size() == 2; })) << routesOf().dump();
  json routes = routesOf();
  // "amy" was published second but is listed first, so the positions here do not follow the
  // document. An enabled route has no "disabled" key at all, which is why the next check asks for
  // its absence and not for false.
  EXPECT_EQ(routes[0]["route_id"], "amy");
  EXPECT_EQ(routes[0]["disabled"], true);
  EXPECT_FALSE(routes[1].contains("disabled"));
  auto [code2, h2] = healthOf();
  EXPECT_EQ(code2, 200) << h2.dump();
  EXPECT_NE(h2["tc_config"].value("error", "").find("route amy disabled: "), std::string::npos)
      << h2.dump();

  // A refresh that fails keeps serving the last revision and says so.
  publish(document("r3", {hostedRoute("bob")}, "suspended"));
  ASSERT_TRUE(waitFor([&] { return healthOf().second["tc_config"]["status"] == "stale"; }));
  auto [code3, h3] = healthOf();
  EXPECT_EQ(code3, 200);
  EXPECT_EQ(h3["tc_config"]["config_revision"], "r2");
  EXPECT_EQ(h3["tc_config"]["error"],
            "TC runtime config gateway identity is not active: suspended");
  EXPECT_EQ(routesOf().size(), 2u);

  // A revision with a lifetime past what the clocks hold is refused as it is read: the gateway
  // keeps serving the last revision and logs why, once.
  publish(document("r4", {hostedRoute("bob", {{"limits", {{"task_ttl_seconds", 9223372037}}}})}));
  const std::string refused =
      "decode TC runtime config: route bob: limits.task_ttl_seconds 9223372037 is outside 0 to "
      "2592000 (30 days)";
  ASSERT_TRUE(waitFor([&] { return healthOf().second["tc_config"]["error"] == refused; }))
      << healthOf().second.dump();
  auto [code4, h4] = healthOf();
  EXPECT_EQ(code4, 200);
  EXPECT_EQ(h4["tc_config"]["config_revision"], "r2");
  EXPECT_EQ(h4["tc_config"]["status"], "stale");
  EXPECT_EQ(routesOf().size(), 2u);
  // Still 503 after two refused revisions. A route that the gateway had dropped or enabled in the
  // meantime would show here.
  auto card = local.Get("/a2a/agents/amy/agent-card.json");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->status, 503);  // r2's disabled route, as r2 has it
  auto out = g->StopAndRead();
  EXPECT_EQ(base::ExitCode(out.status), 0) << out.err;
  const std::string logged =
      "telvo-a2a-gw: hosted configuration refresh failed; still serving revision r2: " + refused +
      "\n";
  // The refresh runs every second and fails each time with the same reason, so a message per
  // attempt would appear several times. Searching again from one position after the first match
  // shows whether there is a second.
  auto at = out.err.find(logged);
  EXPECT_NE(at, std::string::npos) << out.err;
  EXPECT_EQ(out.err.find(logged, at + 1), std::string::npos) << out.err;  // once
  EXPECT_NE(out.err.find("still serving revision r2: TC runtime config gateway identity is not "
                         "active: suspended\n"),
            std::string::npos)
      << out.err;

  // An unknown gateway id is no fatal answer: the start is degraded and /health says pending.
  std::string other = work_.Join("hosted-other.yaml");
  std::string text = "registry_url: " + stack_->RegistryURL() + "\nhost: " + front_->Host() +
                     "\ntc_config:\n  base_url: " + stack_->ServiceURL() +
                     "\n  gateway_id: gw-unknown\n  bearer_token: x\n";
  std::ofstream(other) << text;
  // Contrast with the wrong token above: that ends the program with exit code 1, while an unknown
  // gateway id lets it start. start() therefore gets its ready line and returns a gateway, and
  // /health reports the missing configuration with 503.
  auto degraded = start(other);
  ASSERT_TRUE(degraded);
  httplib::Client d("127.0.0.1", degraded->Port());
  auto dh = d.Get("/health");
  ASSERT_TRUE(dh);
  EXPECT_EQ(dh->status, 503);
  EXPECT_EQ(json::parse(dh->body)["status"], "pending") << dh->body;
  EXPECT_EQ(degraded->Stop(), 0);
}

// `-check` fails, naming the key or the route, on every configuration the gateway would refuse
// or quietly ignore, in a file or in the hosted document.
TEST_F(GatewayE2ETest, CheckRefusesWhatTheGatewayWouldRefuseOrIgnore) {
  httplib::Client service(stack_->ServiceURL());
  // Replaces the document of gw-check for each hosted case. The revision can stay "r1" because
  // every case runs a new `-check` process, which has no earlier revision to compare with.
  auto publish = [&](json routes) {
    json doc{{"gateway_id", "gw-check"},
             {"gateway_identity", "example.org/gw"},
             {"gateway_identity_status", "active"},
             {"config_revision", "r1"},
             {"expires_at", base::FormatRFC3339(base::SystemNow() + 1h)},
             {"routes", std::move(routes)}};
    json body{{"token", "hosted-token"}, {"sender_address", "example.org/gw"}, {"config", doc}};
    auto r = service.Put("/api/v1/admin/a2a-gateways/gw-check",
                         httplib::Headers{{"Authorization", stack_->AdminAuthorization()}},
                         body.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  };
  auto hostedRoute = [&](const std::string& id, json extra) {
    json r{{"route_id", id},
           {"address", "example.org/bob"},
           {"host", front_->Host()},
           {"root_behavior", "router_member"},
           {"card",
            {{"name", "Bob"},
             {"description", "Answers questions about the build."},
             {"provider", {{"organization", "Example"}, {"url", "https://example.org"}}},
             {"skills", {{{"id", "answer"}, {"name", "Answer"}, {"description", "Answers"}}}}}}};
    r.update(extra);
    return r;
  };
  // The same file serves all the hosted cases. What differs between them is the document published
  // just before the run.
  std::string hosted = "registry_url: " + stack_->RegistryURL() +
                       "\ntc_config:\n  base_url: " + stack_->ServiceURL() +
                       "\n  gateway_id: gw-check\n  bearer_token: hosted-token\n";
  std::string unbound = dir("unbound");
  // A route whose address and card are written out here.
  auto custom = [](const std::string& id, const std::string& address, const std::string& card) {
    return "  - route_id: " + id + "\n    address: " + address + "\n    card: " + card + "\n";
  };
  // The arguments are pasted in as YAML, so a caller adds quotes where the value needs them.
  // "\"Bob\\e[31m\"" in C++ is a double-quoted YAML string in which \e becomes the escape
  // character, shown as \x1b in the expected message.
  auto card = [](const std::string& name, const std::string& description, const std::string& url) {
    return "{name: " + name + ", description: " + description +
           ", provider: {organization: o, url: " + url +
           "}, skills: [{id: s, name: S, description: d}]}";
  };
  const std::string plain = card("Bob", "d", "'https://o.test'");
  struct Case {
    std::string name;
    json hosted_routes;  // null: the case is a file configuration
    std::string yaml;
    int code;
    std::vector<std::string> errors;
  } cases[] = {
      {"hosted routes the engine takes",
       json::array({hostedRoute("bob", json::object())}),
       hosted,
       0,
       {}},
      {"hosted bearer route without a token",
       json::array({hostedRoute("bob", json::object()),
                    hostedRoute("amy", {{"auth", {{"mode", "bearer"}}}})}),
       hosted,
       1,
       {"route amy disabled: auth.mode \"bearer\": the hosted configuration carries no "
        "credentials"}},
      {"hosted API-key route whose key is a secret reference",
       json::array(
           {hostedRoute("bob", json::object()),
            hostedRoute("amy",
                        {{"auth", {{"mode", "static_api_key"}, {"secret_ref", "vault:amy"}}}})}),
       hosted,
       1,
       {"route amy disabled: auth.mode \"static_api_key\" with auth.secret_ref \"vault:amy\": "
        "the hosted configuration carries no keys"}},
      {"hosted rate below one request per minute",
       json::array(
           {hostedRoute("slow", {{"limits", {{"rate_limit", {{"requests_per_minute", 0.5}}}}}})}),
       hosted,
       1,
       {"route slow disabled: limits.rate_limit.requests_per_minute 0.5 is below one request "
        "per minute"}},
      {"hosted rate past any count",
       json::array(
           {hostedRoute("fast", {{"limits", {{"rate_limit", {{"requests_per_minute", 1e30}}}}}})}),
       hosted,
       1,
       {"route fast disabled: limits.rate_limit.requests_per_minute 1e+30 is out of range"}},
      {"hosted raw rate past any count",
       json::array({hostedRoute(
           "fast", {{"limits", {{"rate_limit", {{"raw", "99999999999999999999/m"}}}}}})}),
       hosted,
       1,
       {"route fast left out: route fast: invalid rate limit \"99999999999999999999/m\": rate "
        "limit count 99999999999999999999 is out of range"}},
      {"hosted message limit above the body ceiling",
       json::array({hostedRoute("big", {{"limits", {{"max_message_bytes", (64 << 20) + 1}}}})}),
       hosted,
       1,
       {"route big disabled: route big: limits.max_message_bytes 67108865 is above 67108864"}},
      {"file message limit above the body ceiling",
       nullptr,
       "host: gw.test\nworkspace_dir: " + gw_dir_ + "\nroutes:\n" +
           route("bob", "    limits: {max_message_bytes: 100000000}\n"),
       1,
       {"telvo-a2a-gw: route bob: limits.max_message_bytes 100000000 is above 67108864 (64 MiB), "
        "the most a request body may take\n"}},
      {"file message limit at the body ceiling",
       nullptr,
       "host: gw.test\nworkspace_dir: " + gw_dir_ + "\nregistry_url: " + stack_->RegistryURL() +
           "\nroutes:\n" + route("bob", "    limits: {max_message_bytes: 67108864}\n"),
       0,
       {}},
      {"file raw rate past any count",
       nullptr,
       "host: gw.test\nworkspace_dir: " + gw_dir_ + "\nroutes:\n" +
           route("bob", "    limits: {rate_limit: 99999999999999999999/m}\n"),
       1,
       {"telvo-a2a-gw: route bob: invalid rate limit \"99999999999999999999/m\": rate limit count "
        "99999999999999999999 is out of range\n"}},
      {"file bearer token from a variable that is not set",
       nullptr,
       "host: gw.test\nworkspace_dir: " + gw_dir_ + "\nroutes:\n" +
           route("bob", "    auth: {mode: bearer, bearer_token_env: GW_CHECK_TOKEN_NEVER_SET}\n"),
       1,
       {"telvo-a2a-gw: route bob: auth.bearer_token_env names the environment variable "
        "GW_CHECK_TOKEN_NEVER_SET, which is unset or blank\n"}},
      {"file API key from a variable that is not set",
       nullptr,
       "host: gw.test\nworkspace_dir: " + gw_dir_ + "\nroutes:\n" +
           route("bob",
                 "    auth: {mode: Static_API_Key, static_api_key_env: GW_CHECK_KEY_NEVER_SET}\n"),
       1,
       {"telvo-a2a-gw: route bob: auth.static_api_key_env names the environment variable "
        "GW_CHECK_KEY_NEVER_SET, which is unset or blank\n"}},
      {"misspelt top-level key",
       nullptr,
       "host: gw.test\nworkspace_dir: " + gw_dir_ + "\nrootes:\n" + route("bob"),
       1,
       {"telvo-a2a-gw: yaml: line 3: unknown top-level key \"rootes\"\n"}},
      {"file rate below one request per minute",
       nullptr,
       "host: gw.test\nworkspace_dir: " + gw_dir_ + "\nroutes:\n" +
           route("bob", "    limits: {rate_limit: 0.5/m}\n"),
       1,
       {"telvo-a2a-gw: route bob: invalid rate limit \"0.5/m\": rate limit count must be a whole "
        "number\n"}},
      {"hosted route kept past the longest lifetime",
       json::array({hostedRoute("bob", {{"limits", {{"task_ttl_seconds", 9223372037}}}})}),
       hosted,
       1,
       {"telvo-a2a-gw: decode TC runtime config: route bob: limits.task_ttl_seconds 9223372037 "
        "is outside 0 to 2592000 (30 days)\n"}},
      {"hosted wait past what 64 bits hold",
       json::array({hostedRoute(
           "bob", {{"limits", {{"response_timeout_seconds", uint64_t{18446744073709551615u}}}}})}),
       hosted,
       1,
       {"telvo-a2a-gw: decode TC runtime config: route bob: limits.response_timeout_seconds "
        "18446744073709551615 is outside 0 to 86400 (24 hours)\n"}},
      {"hosted route without an address",
       json::array({hostedRoute("bob", {{"address", ""}})}),
       hosted,
       1,
       {"route bob disabled: route bob: address is required"}},
      {"file lifetime past the longest",
       nullptr,
       "host: gw.test\nworkspace_dir: " + gw_dir_ + "\nroutes:\n" +
           route("bob", "    limits: {task_ttl: 2562047h}\n"),
       1,
       {"telvo-a2a-gw: route bob: limits.task_ttl: 2562047h is above 720h0m0s, the most it may "
        "be\n"}},
      {"file route without an address",
       nullptr,
       "host: gw.test\nworkspace_dir: " + gw_dir_ + "\nroutes:\n" + custom("bob", "\"\"", plain),
       1,
       {"telvo-a2a-gw: route bob: address is required"}},
      {"file route address without a domain",
       nullptr,
       "host: gw.test\nworkspace_dir: " + gw_dir_ + "\nroutes:\n" + custom("bob", "bob", plain),
       1,
       {"telvo-a2a-gw: route bob: address cannot receive tasks: "}},
      {"file route address with an escape sequence",
       nullptr,
       "host: gw.test\nworkspace_dir: " + gw_dir_ + "\nroutes:\n" +
           custom("bob", "\"example.org/bob\\e[2J\"", plain),
       1,
       {"telvo-a2a-gw: route bob: address cannot receive tasks: "}},
      {"file route id with an escape sequence is shown escaped",
       nullptr,
       "host: gw.test\nworkspace_dir: " + gw_dir_ + "\nroutes:\n" +
           route("\"bob\\e]0;owned\\a\"", "    auth: {mode: bearer}\n"),
       1,
       {"telvo-a2a-gw: route \"bob\\x1b]0;owned\\a\": auth mode bearer requires "
        "auth.bearer_token or auth.bearer_token_env\n"}},
      {"file card name with an escape sequence",
       nullptr,
       "host: gw.test\nworkspace_dir: " + gw_dir_ + "\nroutes:\n" +
           custom("bob", "example.org/bob", card("\"Bob\\e[31m\"", "d", "'https://o.test'")),
       1,
       {"telvo-a2a-gw: route bob card: agent card name holds a control character: "
        "\"Bob\\x1b[31m\"\n"}},
      {"file card description with a bell",
       nullptr,
       "host: gw.test\nworkspace_dir: " + gw_dir_ + "\nroutes:\n" +
           custom("bob", "example.org/bob", card("Bob", "\"ding\\a\"", "'https://o.test'")),
       1,
       {"telvo-a2a-gw: route bob card: agent card description holds a control character"}},
      {"file provider URL that runs a script",
       nullptr,
       "host: gw.test\nworkspace_dir: " + gw_dir_ + "\nroutes:\n" +
           custom("bob", "example.org/bob", card("Bob", "d", "'javascript:alert(1)'")),
       1,
       {"telvo-a2a-gw: route bob card: agent card provider url \"javascript:alert(1)\" is not "
        "an http or https URL\n"}},
      {"file rate in exponent form",
       nullptr,
       "host: gw.test\nworkspace_dir: " + gw_dir_ + "\nroutes:\n" +
           route("bob", "    limits: {rate_limit: 1e3/m}\n"),
       1,
       {"telvo-a2a-gw: route bob: invalid rate limit \"1e3/m\": rate limit count \"1e3\" is not "
        "a whole number in decimal digits\n"}},
      {"file rate in hexadecimal",
       nullptr,
       "host: gw.test\nworkspace_dir: " + gw_dir_ + "\nroutes:\n" +
           route("bob", "    limits: {rate_limit: 0x10/m}\n"),
       1,
       {"telvo-a2a-gw: route bob: invalid rate limit \"0x10/m\": rate limit count \"0x10\" is "
        "not a whole number in decimal digits\n"}},
      {"file rate without a count",
       nullptr,
       "host: gw.test\nworkspace_dir: " + gw_dir_ + "\nroutes:\n" +
           route("bob", "    limits: {rate_limit: /m}\n"),
       1,
       {"telvo-a2a-gw: route bob: invalid rate limit \"/m\": rate limit count is missing (N/s, "
        "N/m, or N/h)\n"}},
      {"unbound workspace directory",
       nullptr,
       "host: gw.test\nworkspace_dir: " + unbound + "\nroutes:\n" + route("bob"),
       1,
       {"telvo-a2a-gw: workspace_dir " + unbound +
        " is not bound to a team; run `vrel init` in it"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.hosted_routes.is_null()) {
      // The assertions in publish() leave only the lambda. Without this wrapper a failed upload
      // would go on to check the previous case's document.
      ASSERT_NO_FATAL_FAILURE(publish(c.hosted_routes));
    }
    std::string path = work_.Join("check.yaml");
    std::ofstream(path) << c.yaml;
    base::ProcessOptions o;
    o.args = {GATEWAY_BIN, "-check", "-config", path};
    o.capture_stderr = true;
    auto p = base::Process::Start(std::move(o));
    ASSERT_TRUE(p);
    auto out = (*p)->ReadAll(base::Context::Background().WithTimeout(30s));
    ASSERT_TRUE(out);
    EXPECT_EQ(base::ExitCode(out->status), c.code) << out->err;
    for (const auto& e : c.errors) EXPECT_NE(out->err.find(e), std::string::npos) << out->err;
    if (c.code == 0) {
      // Each case that passes has exactly one route, so the count also shows that the route was
      // kept and not silently left out.
      EXPECT_EQ(json::parse(out->out)["routes"].size(), 1u);
    }
  }
}

// -check asks what it can reach (the registry, each route's address there) and writes nothing:
// no audit folder or file after a check that passes or fails, nor after a refused start.
TEST_F(GatewayE2ETest, CheckReachesRegistryAndRoutesAndWritesNothing) {
  // Neither folder of this path exists at the start. Looking for the outer one is enough to notice
  // a created folder as well as a created file.
  const std::string audit_dir = work_.Join("audit-never");
  const std::string audit = audit_dir + "/deeper/a2a.jsonl";
  // Writes a configuration with a single route. `more` continues that route, so it needs an indent
  // of four spaces. The host is a made-up name, since nothing here is called through the front.
  auto config = [&](const std::string& registry, const std::string& address,
                    const std::string& more = "") {
    std::string path = work_.Join("reach.yaml");
    std::ofstream(path) << "host: gw.test\nworkspace_dir: " << gw_dir_
                        << "\nregistry_url: " << registry << "\naudit:\n  jsonl: " << audit
                        << "\nroutes:\n  - route_id: r1\n    address: " << address
                        << "\n    card: {name: R, description: d, provider: {organization: o, url: "
                           "'https://o.test'}, skills: [{id: s, name: S, description: d}]}\n"
                        << more;
    return path;
  };
  // Runs the gateway to its end and returns its output and status. It is used for the refused
  // start too: a gateway that served instead of refusing would still be running after 60 seconds,
  // and the test would fail with that message.
  auto runGateway = [](std::vector<std::string> args) {
    base::ProcessOptions o;
    o.args = std::move(args);
    o.capture_stderr = true;
    auto p = base::Process::Start(std::move(o));
    EXPECT_TRUE(p.has_value());
    auto out = (*p)->ReadAll(base::Context::Background().WithTimeout(60s));
    EXPECT_TRUE(out.has_value()) << "still running";
    return out.value_or(base::Process::Output{});
  };
  // `error` is the beginning of stderr, not just a part of it, so nothing may be printed before
  // it. The passing cases leave it empty, and every text starts with the empty string. The address
  // nobody holds appears twice: enabled it fails, and disabled it passes because it is not looked
  // up.
  struct Case {
    std::string name, registry, address, more;
    int code;
    std::string error;
  } cases[] = {
      {"reachable registry, held address", stack_->RegistryURL(), "example.org/bob", "", 0, ""},
      {"registry on a closed port", "http://127.0.0.1:1", "example.org/bob", "", 1,
       "telvo-a2a-gw: registry_url http://127.0.0.1:1: the registry does not answer: "},
      {"address nobody holds", stack_->RegistryURL(), "example.org/nobody", "", 1,
       "telvo-a2a-gw: route r1: address \"example.org/nobody\" does not resolve to an agent: "},
      {"a disabled route is not resolved", stack_->RegistryURL(), "example.org/nobody",
       "    disabled: true\n", 0, ""},
      {"refused configuration", stack_->RegistryURL(), "example.org/bob",
       "    auth: {mode: bearer}\n", 1,
       "telvo-a2a-gw: route r1: auth mode bearer requires auth.bearer_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = config(c.registry, c.address, c.more);
    auto r = runGateway({GATEWAY_BIN, "-check", "-config", path});
    EXPECT_EQ(base::ExitCode(r.status), c.code) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
    EXPECT_FALSE(std::filesystem::exists(audit_dir)) << "-check wrote the audit log's folder";
  }
  // A configuration the server refuses leaves nothing either; one it serves makes the log.
  auto refused =
      runGateway({GATEWAY_BIN, "-config",
                  config(stack_->RegistryURL(), "example.org/bob", "    auth: {mode: bearer}\n"),
                  "-listen", "127.0.0.1:0"});
  EXPECT_EQ(base::ExitCode(refused.status), 1) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(audit_dir));
  // Comes last because it creates the log, after which the checks for a missing folder could not
  // hold. It also proves that the path is usable, so the earlier absence is down to the gateway
  // and not to a path that could never be written.
  auto served = Gateway::Start(config(stack_->RegistryURL(), "example.org/bob"));
  ASSERT_TRUE(served);
  EXPECT_TRUE(std::filesystem::is_regular_file(audit));
  EXPECT_EQ(served->Stop(), 0);
}

// Configurations that the server itself must refuse when it starts, without `-check`. Each has to
// end with exit code 1 and a message at the very start of stderr. The file with an empty route
// list is refused for its missing host.
TEST_F(GatewayE2ETest, StartFailures) {
  struct Case {
    std::string yaml, error;
  } cases[] = {
      {"routes: []\n", "telvo-a2a-gw: host is required\n"},
      {"host: gw.test\nworkspace_dir: /nonexistent\n",
       "telvo-a2a-gw: workspace_dir /nonexistent is not bound to a team; run `vrel init` in it"},
      {"host: gw.test\nworkspace_dir: " + gw_dir_ +
           "\nroutes:\n  - route_id: a\n    address: example.org/bob\n    auth: {mode: bearer}\n"
           "    card: {name: A, description: d, provider: {organization: o, url: 'https://o'},"
           " skills: [{id: s, name: S, description: d}]}\n",
       "telvo-a2a-gw: route a: auth mode bearer requires auth.bearer_token or "
       "auth.bearer_token_env\n"},
      {"host: gw.test\npoll_interval: soon\nworkspace_dir: " + gw_dir_ + "\n",
       "telvo-a2a-gw: poll_interval: "},
      {"host: [a, b]\n", "telvo-a2a-gw: yaml: line 1"},
  };
  for (const auto& c : cases) {
    std::string path = work_.Join("bad.yaml");
    std::ofstream(path) << c.yaml;
    base::ProcessOptions o;
    o.args = {GATEWAY_BIN, "-config", path, "-listen", "127.0.0.1:0"};
    o.capture_stderr = true;
    auto p = base::Process::Start(std::move(o));
    ASSERT_TRUE(p);
    auto out = (*p)->ReadAll(base::Context::Background().WithTimeout(30s));
    ASSERT_TRUE(out);
    EXPECT_EQ(base::ExitCode(out->status), 1) << c.yaml;
    EXPECT_TRUE(out->err.starts_with(c.error)) << c.yaml << "\n" << out->err;
    // stdout is where the ready line goes, so an empty stdout shows that the program did not
    // announce itself before it gave up.
    EXPECT_EQ(out->out, "");
  }
}

// The stack moved: the gateway's directory still records the old service, and the new one is
// exported as TELVO_URL, as the commands take it. -check asks the service the mail goes
// through: it fails while nothing answers there as the service, names the URL and what to
// export, and passes once TELVO_URL names the service; the gateway then mails through it.
TEST_F(GatewayE2ETest, TheGatewayFollowsTheExportedServiceAsTheCommandsDo) {
  const std::string service = stack_->ServiceURL();
  {
    std::string path = gw_dir_ + "/.vrel/workspace.yaml";
    std::string text = e2e::FileText(path);
    // Without the recorded URL there would be nothing to replace. The workspace would still point
    // at the running service, and the first case below would no longer test a service that is
    // gone.
    ASSERT_NE(text.find(service), std::string::npos) << path << "\n" << text;
    // Replaces every occurrence. The search resumes at the start of the text just put in, so the
    // loop ends only because the new URL does not contain the old one. Nothing is expected to
    // listen on port 1, so connections there fail at once.
    for (size_t at = text.find(service); at != std::string::npos; at = text.find(service, at)) {
      text.replace(at, service.size(), "http://127.0.0.1:1/api");
    }
    std::ofstream(path, std::ios::trunc) << text;
  }
  const std::string config = writeConfig(route("bob"));
  // Runs `-check` with this environment and returns its status and output. Only the variables
  // differ between the cases: the configuration and the altered workspace stay the same.
  auto check = [&](std::vector<std::string> env) {
    base::ProcessOptions o;
    o.args = {GATEWAY_BIN, "-check", "-config", config};
    o.env = std::move(env);
    o.capture_stdout = true;
    o.capture_stderr = true;
    auto r = base::RunProcess(base::Context::Background().WithTimeout(60s), o);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(base::Process::Output{});
  };
  // The first case passes the bare name without a value and expects the recorded URL in the
  // message. The second shows that getting an answer is not enough: the registry responds, but
  // with 404 where the service would not.
  const struct {
    std::string name;
    std::vector<std::string> env;
    int code;
    std::vector<std::string> says;
  } cases[] = {
      {"the recorded service, gone",
       {"TELVO_URL"},
       1,
       {"telvo_url http://127.0.0.1:1/api: it does not answer", "export TELVO_URL"}},
      {"the registry exported as the service",
       {"TELVO_URL=" + stack_->RegistryURL()},
       1,
       {"it is not the coordination service", "HTTP 404"}},
      {"the service exported", {"TELVO_URL=" + service}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check(c.env);
    EXPECT_EQ(base::ExitCode(r.status), c.code) << r.err;
    for (const auto& says : c.says) EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
  }

  // The workspace still records the dead URL at this point. The task mail can reach bob only if
  // the running gateway uses the exported service for sending, and not just for the check.
  auto g = start(config, {"TELVO_URL=" + service});
  ASSERT_TRUE(g);
  json sent = rpc(*g, "bob", "SendMessage", sendParams("moved?"));
  EXPECT_TRUE(sent.contains("result")) << sent.dump();
  json task_mail = waitMail("A2A task ");
  EXPECT_NE(task_mail.value("body", "").find("moved?"), std::string::npos) << task_mail.dump();
  EXPECT_EQ(g->Stop(), 0);
}

// Agents bound by the local-stack flow (`vrel init --alias`, no global identity): a route names
// the agent by the address its own `vrel whoami` shows.
class LocalStackGatewayE2ETest : public GatewayE2ETest {
 protected:
  // Replaces the base SetUp instead of extending it, because that one binds global identities. It
  // has to fill the same members (ca_, front_, gw_dir_, bob_), since the inherited helpers rely on
  // them. No DNS setting is needed here: these agents have no domain of their own to prove.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartStack());
    ca_ = testsupport::MakeTestCA(certs_.path());
    env_.emplace("SSL_CERT_FILE", ca_.ca_cert_path);
    front_ = std::make_unique<TLSFront>(ca_);
    gw_dir_ = bind("gw", {"--json", "--do-not-touch-agents-md"});
    bob_ = bind("bob", {"--json", "--do-not-touch-agents-md"});
  }

  // Stands in for route(), whose fixed address example.org/bob nobody holds in this fixture.
  static std::string localRoute(const std::string& id, const std::string& address) {
    return "  - route_id: " + id + "\n    address: " + address +
           "\n"
           "    card:\n"
           "      name: Bob\n"
           "      description: Answers questions.\n"
           "      provider: {organization: Example, url: 'https://example.org'}\n"
           "      skills: [{id: answer, name: Answer, description: Answers questions}]\n";
  }
};

TEST_F(LocalStackGatewayE2ETest, RouteReachesALocalStackAgentByItsAddress) {
  EXPECT_EQ(okJSON(bob_, {"whoami"})["address"], "local/bob");
  // The gateway starts although local/nobody leads to no agent. Only `-check` resolves the
  // addresses beforehand, while a running gateway finds out when it tries to hand over a task.
  auto g = start(writeConfig(localRoute("bob", "local/bob") + localRoute("nobody", "local/nobody"),
                             "root_card_mode: router\n"));
  ASSERT_TRUE(g);

  std::string caller = work_.Join("caller");
  std::filesystem::create_directories(caller + "/.vrel");
  auto sent = std::async(std::launch::async, [&] {
    return run(caller, {"a2a", "send", "--wait", cardURL("bob"), "What is 2+2?"});
  });
  json task_mail = waitMail("A2A task ");
  // The mail must carry the address written in the route, which shows that it was delivered by
  // that address.
  EXPECT_EQ(task_mail.value("to_address", ""), "local/bob");
  reply(bob_, task_mail, "completed", "Four.");
  auto done = sent.get();
  EXPECT_EQ(done.code, 0) << done.err;
  EXPECT_NE(done.out.find("Text:    Four.\n"), std::string::npos) << done.out;

  // A name in the team's domain that no member holds reaches nobody. The caller is told only
  // that its task was not handed over; why is the operator's (the gateway's health).
  json refused = rpc(*g, "nobody", "SendMessage", sendParams("anyone?"));
  EXPECT_EQ(refused["error"]["message"], "bridge send failed") << refused.dump();
  // Searches the whole answer and not just the message, so the address must not appear in the
  // error's data either.
  EXPECT_EQ(refused.dump().find("local/nobody"), std::string::npos) << refused.dump();
  EXPECT_EQ(g->Stop(), 0);
}

}  // namespace
}  // namespace gateway_e2e
