// A release host for self-update tests: an HTTPS server on 127.0.0.1 whose certificate is
// issued by a certificate authority made at test time with the openssl program. The test points
// the client's trust at CAFile() (SSL_CERT_FILE) and serves whatever files it puts in place.
// Header-only; link the test with cpp-httplib (built with OpenSSL support).
#pragma once

#include <httplib.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vrelid/http/http.h"

namespace testsupport {

class ReleaseServer {
 public:
  ReleaseServer() {
    makeCertificates();
    svr_ = std::make_unique<httplib::SSLServer>(dir_.Join("server.pem").c_str(),
                                                dir_.Join("server.key").c_str());
    svr_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      requests_.push_back(req.path);
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.status = 200;
      res.set_content(it->second, "application/octet-stream");
    });
    if (!svr_->is_valid()) return;  // the certificates could not be made: ok() is false
    port_ = svr_->bind_to_any_port("127.0.0.1");
    if (port_ > 0) thread_ = std::thread([this] { svr_->listen_after_bind(); });
  }
  ~ReleaseServer() {
    if (!thread_.joinable()) return;
    vrelid::internal::DropIdleConnectionsForTest();
    while (!svr_->is_running()) std::this_thread::yield();
    svr_->stop();
    thread_.join();
  }
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  bool ok() const { return svr_ && svr_->is_valid() && port_ > 0; }
  std::string CAFile() const { return dir_.Join("ca.pem"); }
  std::string URL(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  void Put(const std::string& path, std::string content) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(content);
  }
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void makeCertificates() {
    const std::string d = dir_.path();
    dir_.Write("san.ext", "subjectAltName=IP:127.0.0.1\n");
    const std::string cmds[] = {
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=vrel-test-ca -keyout " + d +
            "/ca.key -out " + d + "/ca.pem",
        "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + d +
            "/server.key -out " + d + "/server.csr",
        "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -days 1 -extfile " + d + "/san.ext -out " + d + "/server.pem",
    };
    for (const auto& c : cmds) {
      if (std::system((c + " >/dev/null 2>&1").c_str()) != 0) return;
    }
  }

  TempDir dir_{"vrel-release"};
  std::unique_ptr<httplib::SSLServer> svr_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> requests_;
};

}  // namespace testsupport
