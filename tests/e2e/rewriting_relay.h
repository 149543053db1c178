// A relay in front of the stack's service or registry for the tests of what a relaying service
// or registry may change: it forwards every request and lets the test rewrite the answers.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/e2e/session.h"
#include "tests/support/recording_server.h"

namespace e2e {

// Forwards every request to `upstream`. A GET answer that lists "messages" goes through
// `on_messages`; any other GET answer that is a JSON object (the roster, the session lists)
// through `on_other`; then every answer's body through `on_body`. Every request body is kept.
class RewritingRelay {
 public:
  using json = nlohmann::json;
  using Rewrite = std::function<void(const std::string& path, json& doc)>;
  using BodyRewrite =
      std::function<void(const std::string& method, const std::string& path, std::string& body)>;

  // With `with_host`, the upstream sees the Host a client asked for (the relay's), as a registry
  // that checks which origin it is reached at must.
  explicit RewritingRelay(std::string upstream, bool with_host = false)
      : upstream_(std::move(upstream)) {
    server_.Respond([this, with_host](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        bodies_.push_back({req.method, req.path, req.body});
        if (!answer_path_.empty() && req.path.find(answer_path_) != std::string::npos) {
          res.status = 200;
          res.set_content(answer_body_, answer_type_);
          return;
        }
      }
      auto got = testsupport::ForwardTo(upstream_, req, with_host);
      if (!got) {
        res.status = 502;
        return;
      }
      res.status = got->status;
      std::string body = got->body;
      Rewrite rewrite;
      BodyRewrite on_body;
      if (req.method == "GET" && got->status == 200) {
        json doc = json::parse(body, nullptr, false);
        {
          std::lock_guard lock(mu_);
          rewrite = doc.is_object() && doc.contains("messages") ? on_messages_ : on_other_;
        }
        if (doc.is_object() && rewrite) {
          rewrite(req.path, doc);
          body = doc.dump();
        }
      }
      {
        std::lock_guard lock(mu_);
        on_body = on_body_;
      }
      if (on_body) on_body(req.method, req.path, body);
      res.set_content(body, "application/json");
    });
  }
  void OnMessages(Rewrite r) {
    std::lock_guard lock(mu_);
    on_messages_ = std::move(r);
  }
  void OnOther(Rewrite r) {
    std::lock_guard lock(mu_);
    on_other_ = std::move(r);
  }
  void OnBody(BodyRewrite r) {
    std::lock_guard lock(mu_);
    on_body_ = std::move(r);
  }
  // Answers every request whose path holds `path` with `body` itself, without asking the
  // upstream (a stream that then ends, say).
  void Answer(std::string path, std::string body, std::string type) {
    std::lock_guard lock(mu_);
    answer_path_ = std::move(path);
    answer_body_ = std::move(body);
    answer_type_ = std::move(type);
  }
  struct Seen {
    std::string method, path, body;
  };
  std::vector<Seen> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  // The keys every encrypted message this relay passed on to the service was sealed for.
  std::set<std::string> SealedFor() {
    std::set<std::string> out;
    for (const auto& seen : Bodies()) {
      if (seen.method != "POST") continue;
      json body = json::parse(seen.body, nullptr, false);
      if (!body.is_object() || !body.contains("encrypted_envelope")) continue;
      for (const auto& r : body["encrypted_envelope"].value("recipients", json::array())) {
        out.insert(r.value("did", ""));
      }
    }
    return out;
  }
  void ClearBodies() {
    std::lock_guard lock(mu_);
    bodies_.clear();
  }
  std::string URL() const { return server_.URL(); }
  // The environment of a `vrel` run whose service is this relay.
  Env ServiceEnv() const { return {{"TELVO_URL", server_.URL()}}; }

 private:
  std::string upstream_;
  std::mutex mu_;
  Rewrite on_messages_, on_other_;
  BodyRewrite on_body_;
  std::string answer_path_, answer_body_, answer_type_;
  std::vector<Seen> bodies_;
  testsupport::RecordingServer server_;
};

}  // namespace e2e
