// A small A2A agent for tests: it serves agent cards and the JSON-RPC methods SendMessage,
// GetTask and CancelTask the way an ordinary protocol 1.0 server does (it insists on the
// A2A-Version header, sends error data as a list, lists several interfaces on its cards and
// may answer a message with a message). It runs in the test's own process, over http, or over
// https with a certificate from a certificate authority made for the test.
//
// It is written straight on JSON, not on the records of the client under test, so that the
// two check each other.
//
// What it does with a sent message depends on the message text's first word:
//   "fail" -> TASK_STATE_FAILED, "reject" -> TASK_STATE_REJECTED,
//   "input" -> TASK_STATE_INPUT_REQUIRED, "auth" -> TASK_STATE_AUTH_REQUIRED,
//   "reply" -> a message instead of a task, anything else -> TASK_STATE_COMPLETED with an
//   artifact "echo: <text>". With returnImmediately a task is left TASK_STATE_WORKING.
// Each task carries metadata.task_bearer_token; GetTask and CancelTask want it back in
// X-A2A-Task-Token. The message's metadata is copied into the task's metadata. GET or POST
// /redirect?to=URL answers with a redirect (302, or 307 for a POST) to that URL.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"

namespace testsupport {

// A certificate authority and a server certificate it signed for 127.0.0.1 and localhost,
// written as PEM files into a directory.
struct TestCA {
  std::string ca_cert_path;
  std::string server_cert_path;
  std::string server_key_path;
};
// Aborts the test program on an OpenSSL failure (fixtures have no one to report to).
TestCA MakeTestCA(const std::string& dir);

struct SeenA2ARequest {
  std::string method;  // HTTP method
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

class A2AAgent {
 public:
  // Plain http.
  A2AAgent();
  // https with the given certificate and key.
  A2AAgent(const std::string& cert_path, const std::string& key_path);
  ~A2AAgent();
  A2AAgent(const A2AAgent&) = delete;
  A2AAgent& operator=(const A2AAgent&) = delete;

  // "http://127.0.0.1:<port>" or "https://localhost:<port>".
  std::string BaseURL() const;
  // The per-address card of `route`: <base>/a2a/agents/<route>/agent-card.json.
  std::string CardURL(const std::string& route = "alice") const;
  // The card it serves at a path (what the client should decode).
  nlohmann::json CardFor(const std::string& route) const;

  std::vector<SeenA2ARequest> Requests() const;
  // The last JSON-RPC request (POST) it received.
  SeenA2ARequest LastRPC() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
