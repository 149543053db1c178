/*
 * Runs an in-process A2A agent on a loopback port and makes the short-lived certificates its HTTPS
 * form needs. A constructor picks the plain or TLS server, then start() registers the routes,
 * binds a port and runs the accept loop on its own thread. The route handlers record a request
 * first and then answer it, with task state kept in memory between calls. The wording of a message
 * decides how its task ends, so a test steers the agent by what it sends. Handlers and the
 * accessors used by tests share one mutex, and a setup step that is checked and fails aborts the
 * process.
 */
#include "tests/fakes/a2a_agent.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

namespace testsupport {

using json = nlohmann::json;

// ---- the test certificate authority ----

namespace {

// Aborting instead of returning an error lets the helpers below use their results without further
// checks; start() and the TLS constructor end the same way.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test CA: %s failed\n", what);
  std::abort();
}

// The caller owns the key and must free it.
EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) die("EVP_EC_gen");
  return key;
}

// Adds one extension from its text form. The issuer goes into the context because an authority key
// identifier is copied from the issuer's certificate, while "hash" is computed from the public key
// already set on cert. X509_add_ext stores a copy, so the local one is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) die("X509_add_ext");
  X509_EXTENSION_free(ext);
}

// Builds an unsigned certificate: the caller still has to set the issuer, add extensions and sign
// it. The certificate takes its own reference to the key, so both must be freed separately.
X509* newCert(EVP_PKEY* key, const char* cn, long serial) {
  X509* cert = X509_new();
  if (cert == nullptr) die("X509_new");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour in the past keeps a small clock difference from making the certificate not
  // yet valid; it expires a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  return cert;
}

// Either pointer may be null, and that part is left out. The private key is written without a
// passphrase, so the server can load it unattended.
void writePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) die("fopen");
  if (cert != nullptr && PEM_write_X509(f, cert) != 1) die("PEM_write_X509");
  if (key != nullptr && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    die("PEM_write_PrivateKey");
  }
  std::fclose(f);
}

}  // namespace

// Writes three PEM files into dir, which must already exist. Each certificate is signed only after
// its last extension, because the signature covers them all. The authority's private key is freed
// without being written, so nothing more can be issued under it afterwards.
TestCA MakeTestCA(const std::string& dir) {
  EVP_PKEY* ca_key = newKey();
  X509* ca = newCert(ca_key, "vrel test CA", 1);
  // Issuer equals subject: the authority is self-signed.
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  addExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be in place before the server certificate is built, whose authority key identifier is
  // copied from this value.
  addExt(ca, ca, NID_subject_key_identifier, "hash");
  if (X509_sign(ca, ca_key, EVP_sha256()) == 0) die("X509_sign CA");

  EVP_PKEY* key = newKey();
  X509* cert = newCert(key, "localhost", 2);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  addExt(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  addExt(cert, ca, NID_key_usage, "critical,digitalSignature");
  addExt(cert, ca, NID_ext_key_usage, "serverAuth");
  addExt(cert, ca, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  addExt(cert, ca, NID_authority_key_identifier, "keyid:always");
  if (X509_sign(cert, ca_key, EVP_sha256()) == 0) die("X509_sign server");

  TestCA out;
  out.ca_cert_path = dir + "/test-ca.pem";
  out.server_cert_path = dir + "/server.pem";
  out.server_key_path = dir + "/server-key.pem";
  writePEM(out.ca_cert_path, ca, nullptr);
  writePEM(out.server_cert_path, cert, nullptr);
  writePEM(out.server_key_path, nullptr, key);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return out;
}

// ---- requests ----

std::string SeenA2ARequest::Header(const std::string& name) const {
  // Names compare without regard to case, as HTTP requires, and the first match wins. An absent
  // header and an empty one both give ""; HasHeader tells them apart.
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

bool SeenA2ARequest::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

// ---- the agent ----

struct A2AAgent::Impl {
  // Held by base pointer so that the TLS server, a subclass, goes through the same start and stop
  // code.
  std::unique_ptr<httplib::Server> server;
  std::string scheme;
  int port = 0;
  std::thread thread;

  // Guards seen, tasks and next_task, which the server's worker threads change while a test reads.
  // The port needs no lock: it is set before the thread starts.
  mutable std::mutex mu;
  std::vector<SeenA2ARequest> seen;
  std::map<std::string, json> tasks;  // by id
  int next_task = 0;

  std::string base() const { return scheme + "://127.0.0.1:" + std::to_string(port); }

  // The addresses contain the port, so a card is only right once start() has bound it. Of the two
  // interfaces listed, only the "/rpc" one has a route here: a client that takes the first entry
  // without looking at its binding gets a 404.
  json card(const std::string& route) const {
    std::string prefix = base() + "/a2a/agents/" + route;
    return json{
        {"name", "Test agent " + route},
        {"description", "Answers test tasks"},
        {"provider", {{"organization", "Test"}, {"url", "https://example.test"}}},
        {"version", "1.0.0"},
        {"capabilities", {{"streaming", false}, {"pushNotifications", false}}},
        {"securitySchemes",
         {{"apiKey",
           {{"apiKeySecurityScheme", {{"location", "header"}, {"name", "X-A2A-API-Key"}}}}}}},
        {"securityRequirements",
         json::array({{{"schemes", {{"apiKey", {{"list", json::array()}}}}}}})},
        {"defaultInputModes", {"text/plain"}},
        {"defaultOutputModes", {"text/plain", "application/json"}},
        // An ordinary agent lists every binding it speaks; the JSON-RPC 1.0 one is not first.
        {"supportedInterfaces", json::array({{{"url", prefix + "/http"},
                                              {"protocolBinding", "HTTP+JSON"},
                                              {"protocolVersion", "1.0"}},
                                             {{"url", prefix + "/rpc"},
                                              {"protocolBinding", "JSONRPC"},
                                              {"protocolVersion", "1.0"}}})},
        {"skills", json::array({{{"id", "echo"},
                                 {"name", "Echo"},
                                 {"description", "Echoes text"},
                                 {"tags", {"test"}}}})},
        // A member the version 1 card does not define.
        {"x-test-extension", {{"note", "ignored by clients"}}},
    };
  }

  // Merges a "result" or "error" member into the envelope. The HTTP status is 200 for errors too,
  // since a JSON-RPC failure is told in the body.
  static void rpcReply(httplib::Response& res, const json& id, const json& body) {
    json out = {{"jsonrpc", "2.0"}, {"id", id}};
    out.update(body);
    res.status = 200;
    res.set_content(out.dump(), "application/json");
  }

  // Errors carry their details as a list, as protocol 1.0 servers send them.
  static void rpcError(httplib::Response& res, const json& id, int code, const std::string& msg,
                       const std::string& reason) {
    json data = json::array({{{"@type", "type.googleapis.com/google.rpc.ErrorInfo"},
                              {"reason", reason},
                              {"domain", "a2a-protocol.org"}}});
    rpcReply(res, id, {{"error", {{"code", code}, {"message", msg}, {"data", data}}}});
  }

  // Creates and stores a task; the caller must hold mu. The first word of the first part picks the
  // final state: "fail now" gives TASK_STATE_FAILED, while "hello you" completes with the artifact
  // "echo: hello you". A request for an immediate return overrides the word, and that task stays
  // WORKING, since nothing here advances it later.
  json newTask(const json& message, const json& params) {
    std::string text;
    if (message.contains("parts") && !message["parts"].empty()) {
      text = message["parts"][0].value("text", "");
    }
    // Without a space, find returns npos and the whole text is the word.
    std::string word = text.substr(0, text.find(' '));
    bool immediately = params.contains("configuration") &&
                       params["configuration"].value("returnImmediately", false);
    std::string id = "task-" + std::to_string(++next_task);
    json task = {{"id", id},
                 {"contextId", message.value("contextId", "ctx-" + id)},
                 {"metadata", {{"task_bearer_token", "tok-" + id}}}};
    // Request metadata is merged last and wins on equal keys, so a client that sends its own
    // task_bearer_token replaces the generated one, such as "tok-task-1", and must present that
    // value later.
    if (params.contains("metadata") && params["metadata"].is_object()) {
      task["metadata"].update(params["metadata"]);
    }
    // The fixed timestamp keeps replies the same from run to run.
    auto status = [&](const std::string& state, const std::string& note) {
      json s = {{"state", state}, {"timestamp", "2026-01-05T09:30:00Z"}};
      if (!note.empty()) {
        s["message"] = {{"messageId", "m-" + id},
                        {"role", "ROLE_AGENT"},
                        {"parts", json::array({{{"text", note}}})}};
      }
      return s;
    };
    if (immediately) {
      task["status"] = status("TASK_STATE_WORKING", "");
    } else if (word == "fail") {
      task["status"] = status("TASK_STATE_FAILED", "it failed");
    } else if (word == "reject") {
      task["status"] = status("TASK_STATE_REJECTED", "not for me");
    } else if (word == "input") {
      task["status"] = status("TASK_STATE_INPUT_REQUIRED", "which one?");
    } else if (word == "auth") {
      task["status"] = status("TASK_STATE_AUTH_REQUIRED", "log in first");
    } else {
      task["status"] = status("TASK_STATE_COMPLETED", "");
      task["artifacts"] = json::array(
          {{{"artifactId", "a-" + id},
            {"parts", json::array({{{"text", "echo: " + text}, {"mediaType", "text/plain"}}})}}});
    }
    task["history"] = json::array({message});
    tasks[id] = task;
    return task;
  }

  // Checks the body, then the protocol version, then the method, so a request wrong in several
  // ways reports the first of these.
  void handleRPC(const httplib::Request& req, httplib::Response& res) {
    // Parsing without exceptions yields a discarded value on bad input. A batch, being an array,
    // is refused by the same test.
    json doc = json::parse(req.body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      rpcError(res, nullptr, -32700, "Parse error", "PARSE_ERROR");
      return;
    }
    json id = doc.value("id", json());
    // A missing header reads as "" and is refused like a wrong version.
    if (req.get_header_value("A2A-Version") != "1.0") {
      rpcError(res, id, -32009, "Protocol version not supported", "VERSION_NOT_SUPPORTED");
      return;
    }
    std::string method = doc.value("method", "");
    json params = doc.value("params", json::object());
    // Held to the end of the call, covering newTask. The mutex is not recursive, so record() has
    // to finish before this point.
    std::lock_guard lock(mu);
    if (method == "SendMessage") {
      json message = params.value("message", json::object());
      std::string text;
      if (message.contains("parts") && !message["parts"].empty()) {
        text = message["parts"][0].value("text", "");
      }
      // A prefix test, so "replying" matches too. The answer is a direct message: no task is
      // stored and no task number is used up.
      if (text.rfind("reply", 0) == 0) {
        rpcReply(res, id,
                 {{"result",
                   {{"message",
                     {{"messageId", "m-reply"},
                      {"contextId", message.value("contextId", "ctx-reply")},
                      {"role", "ROLE_AGENT"},
                      {"parts", json::array({{{"text", "hello back"}}})}}}}}});
        return;
      }
      rpcReply(res, id, {{"result", {{"task", newTask(message, params)}}}});
      return;
    }
    if (method == "GetTask" || method == "CancelTask") {
      std::string task_id = params.value("id", "");
      auto it = tasks.find(task_id);
      // An unknown id and a wrong or missing token get the same error, so the reply does not
      // reveal whether the task exists.
      if (it == tasks.end() || req.get_header_value("X-A2A-Task-Token") !=
                                   it->second["metadata"].value("task_bearer_token", "")) {
        rpcError(res, id, -32001, "Task not found", "TASK_NOT_FOUND");
        return;
      }
      json& task = it->second;
      // Replaces the whole status whatever state the task was in, dropping its earlier note and
      // timestamp; artifacts stay.
      if (method == "CancelTask") task["status"] = {{"state", "TASK_STATE_CANCELED"}};
      // A copy, so leaving out the history for this reply keeps it in the stored task. Only a
      // historyLength of 0 has an effect; other values return the full history.
      json out = task;
      if (params.contains("historyLength") && params["historyLength"] == 0) out.erase("history");
      rpcReply(res, id, {{"result", out}});
      return;
    }
    rpcError(res, id, -32601, "Method not found", "METHOD_NOT_FOUND");
  }

  // Called by each handler before it answers, so a refused request is seen as well. A path that
  // matches no route is not recorded.
  void record(const httplib::Request& req) {
    SeenA2ARequest s;
    s.method = req.method;
    s.path = req.path;
    for (const auto& [k, v] : req.headers) s.headers.emplace_back(k, v);
    s.body = req.body;
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  }

  void start() {
    server->Get(R"(/a2a/agents/([^/]+)/agent-card\.json)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  record(req);
                  res.set_content(card(req.matches[1]).dump(), "application/json");
                });
    server->Post(R"(/a2a/agents/([^/]+)/rpc)",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   record(req);
                   handleRPC(req, res);
                 });
    // A hostile hop: /redirect?to=URL answers 302 (a GET) or 307 (a POST) to wherever it is
    // told, as a server whose card or RPC endpoint moved elsewhere would.
    auto redirect = [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // 307 makes the client repeat the POST with its body, where a 302 is commonly followed with
      // a GET.
      res.set_redirect(req.get_param_value("to"), req.method == "POST" ? 307 : 302);
    };
    server->Get("/redirect", redirect);
    server->Post("/redirect", redirect);
    // One request per connection: a stop then never waits for an idle client to leave.
    server->set_keep_alive_max_count(1);
    // Binding on this thread makes the port known, and a failure visible, before the constructor
    // returns.
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) die("bind");
    // The socket listens from here on: connections wait in its backlog until the loop runs.
    thread = std::thread([this] { server->listen_after_bind(); });
  }
};

A2AAgent::A2AAgent() : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<httplib::Server>();
  impl_->scheme = "http";
  impl_->start();
}

A2AAgent::A2AAgent(const std::string& cert_path, const std::string& key_path)
    : impl_(std::make_unique<Impl>()) {
  auto server = std::make_unique<httplib::SSLServer>(cert_path.c_str(), key_path.c_str());
  // An unreadable or mismatched certificate and key show up here, before any client could meet
  // them as a failed handshake.
  if (!server->is_valid()) die("SSLServer");
  impl_->server = std::move(server);
  impl_->scheme = "https";
  impl_->start();
}

// Waits for the loop to run first, because stop() does nothing on a server that is not yet running
// and the join would then hang. Joining before impl_ is destroyed matters, as the handlers use it.
A2AAgent::~A2AAgent() {
  while (!impl_->server->is_running()) std::this_thread::yield();
  impl_->server->stop();
  impl_->thread.join();
}

std::string A2AAgent::BaseURL() const { return impl_->base(); }

std::string A2AAgent::CardURL(const std::string& route) const {
  return impl_->base() + "/a2a/agents/" + route + "/agent-card.json";
}

nlohmann::json A2AAgent::CardFor(const std::string& route) const { return impl_->card(route); }

// Returns a copy in order of arrival, so a test can walk it while more requests come in.
std::vector<SeenA2ARequest> A2AAgent::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

// Searches from the newest back. Any POST counts, including one to /redirect; with none, the
// result is an empty request.
SeenA2ARequest A2AAgent::LastRPC() const {
  std::lock_guard lock(impl_->mu);
  for (auto it = impl_->seen.rbegin(); it != impl_->seen.rend(); ++it) {
    if (it->method == "POST") return *it;
  }
  return {};
}

}  // namespace testsupport
