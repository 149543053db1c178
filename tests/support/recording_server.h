// A real HTTP server on 127.0.0.1 for client tests: it records every request and answers with
// a handler the test sets. Header-only; link the test with cpp-httplib and vrelid_http.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vrelid/http/http.h"

namespace testsupport {

struct SeenRequest {
  std::string method;
  std::string target;  // raw path and query as sent
  std::string path;    // raw path without the query
  httplib::Headers headers;
  std::string body;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

// Sends a request a test relay received on to `upstream` (a base URL) with its body and the
// headers a signed request depends on; `with_host` keeps the Host the client signed for (the
// stack checks signed audiences with it). An error when the upstream does not answer.
inline base::Result<vrelid::HTTPResponse> ForwardTo(const std::string& upstream,
                                                    const httplib::Request& req,
                                                    bool with_host = false) {
  vrelid::HTTPRequest out;
  out.method = req.method;
  out.url = upstream + req.target;
  for (const auto& [k, v] : req.headers) {
    if (k == "Content-Type" || k == "Authorization" || (with_host && k == "Host") ||
        k.starts_with("X-")) {
      out.headers.Add(k, v);
    }
  }
  out.body = req.body;
  return vrelid::HTTPClient::API().Do(base::Context::Background(), out, 8 << 20);
}

class RecordingServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  RecordingServer() {
    auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    svr_.Get(".*", h);
    svr_.Post(".*", h);
    svr_.Put(".*", h);
    svr_.Patch(".*", h);
    svr_.Delete(".*", h);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~RecordingServer() {
    Release();
    // Idle connections kept by the client would hold the server's workers until their
    // keep-alive wait ends; close them so the server stops at once.
    vrelid::internal::DropIdleConnectionsForTest();
    while (!svr_.is_running()) std::this_thread::yield();
    svr_.stop();
    thread_.join();
  }

  std::string URL(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // The answer to every following request (default: 200 with "{}").
  void Respond(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  void RespondJSON(int status, std::string body,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    Respond([=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      for (const auto& [k, v] : headers) res.set_header(k, v);
      res.set_content(body, "application/json");
    });
  }

  // Makes handlers that call Block() wait until Release() (or the server's end).
  void Block() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return released_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::vector<SeenRequest> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  SeenRequest Last() const {
    std::lock_guard lock(mu_);
    return seen_.empty() ? SeenRequest{} : seen_.back();
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    Handler h;
    {
      std::lock_guard lock(mu_);
      std::string path = req.target.substr(0, req.target.find('?'));
      seen_.push_back(SeenRequest{req.method, req.target, path, req.headers, req.body});
      h = handler_;
    }
    if (h) {
      h(req, res);
    } else {
      res.set_content("{}", "application/json");
    }
  }

  httplib::Server svr_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  Handler handler_;
  std::vector<SeenRequest> seen_;
};

}  // namespace testsupport
