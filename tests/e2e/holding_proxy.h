// A proxy in front of the stack's service or registry for the tests that interrupt a command at
// one of its requests.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/recording_server.h"

namespace e2e {

// A proxy in front of the stack's service or registry. It can hold the next request whose
// method and path end match until the test releases it, and then pass it on (the stack takes
// it after its client is gone: a lost reply) or drop it; or refuse every matching request. It
// keeps the bodies of the matching requests the stack accepted.
class HoldingProxy {
 public:
  explicit HoldingProxy(std::string upstream) : upstream_(std::move(upstream)) {
    server_.Respond([this](const httplib::Request& req, httplib::Response& res) {
      bool match = false, hold = false;
      int refuse = 0;
      {
        std::unique_lock lock(mu_);
        match = !method_.empty() && req.method == method_ && req.path.ends_with(path_end_);
        if (match && holding_) {
          holding_ = false;
          hold = true;
          ++held_;
          cv_.notify_all();
          cv_.wait(lock, [this] { return released_; });
          if (!forward_) {
            res.status = 503;
            return;
          }
        }
        refuse = match ? refuse_status_ : 0;
      }
      if (refuse != 0) {
        res.status = refuse;
        res.set_content(R"({"error":"refused by the test"})", "application/json");
        return;
      }
      forward(req, res);
      std::lock_guard lock(mu_);
      if (match && res.status >= 200 && res.status < 300) accepted_.push_back(req.body);
      if (hold) ++forwarded_;
      cv_.notify_all();
    });
  }
  ~HoldingProxy() { Release(false); }

  std::string URL() const { return server_.URL(); }
  void Watch(const std::string& method, const std::string& path_end) {
    std::lock_guard lock(mu_);
    method_ = method;
    path_end_ = path_end;
  }
  void HoldNext(const std::string& method, const std::string& path_end) {
    Watch(method, path_end);
    std::lock_guard lock(mu_);
    holding_ = true;
    released_ = false;
    wanted_ = held_ + 1;
  }
  void Refuse(const std::string& method, const std::string& path_end, int status) {
    Watch(method, path_end);
    std::lock_guard lock(mu_);
    refuse_status_ = status;
  }
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [this] { return held_ >= wanted_; });
  }
  // Lets the held request go on; with `forward`, waits until the stack answered it.
  bool Release(bool forward) {
    std::unique_lock lock(mu_);
    forward_ = forward;
    released_ = true;
    cv_.notify_all();
    if (!forward || held_ == 0) return true;
    return cv_.wait_for(lock, std::chrono::seconds(60), [this] { return forwarded_ >= held_; });
  }
  std::vector<std::string> Accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }

 private:
  void forward(const httplib::Request& req, httplib::Response& res) {
    auto got = testsupport::ForwardTo(upstream_, req, /*with_host=*/true);
    if (!got) {
      res.status = 502;
      return;
    }
    res.status = got->status;
    std::string type = got->headers.Get("Content-Type");
    // URLs the stack names (its discovery document) lead back through the proxy.
    std::string body = got->body;
    for (size_t at = 0; (at = body.find(upstream_, at)) != std::string::npos;) {
      body.replace(at, upstream_.size(), URL());
      at += URL().size();
    }
    res.set_content(body, type.empty() ? "application/json" : type);
  }

  std::string upstream_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string method_, path_end_;
  bool holding_ = false, released_ = true, forward_ = false;
  int refuse_status_ = 0;
  int held_ = 0, forwarded_ = 0, wanted_ = 1;
  std::vector<std::string> accepted_;
  testsupport::RecordingServer server_;
};

}  // namespace e2e
