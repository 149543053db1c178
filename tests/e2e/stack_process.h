// Runs the built vrel-stack for a test: started with free ports, ready once it printed its
// line of base URLs, stopped (SIGTERM, then SIGKILL if it lingers) when the object goes away.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "tests/support/temp_dir.h"
#include "vrelid/http/http.h"

namespace e2e {

class StackProcess {
 public:
  // Starts `VREL_STACK_BIN --service-addr 127.0.0.1:0 --registry-addr 127.0.0.1:0` plus
  // `extra_args` (plus `--ephemeral` unless they give `--data-dir` or `--ephemeral`; with `env`
  // entries added to its environment), and waits up to `timeout` for its ready line. With
  // `admin`, the stack keeps its administration credential in a file of a temporary directory
  // (unless `extra_args` name one), read back as AdminToken(). Without `free_ports` no address
  // flag comes before `extra_args`: a stack on a data directory then listens where it listened
  // last, as a user's does.
  static base::Result<std::unique_ptr<StackProcess>> Start(
      const std::vector<std::string>& extra_args = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(30),
      const std::vector<std::string>& env = {}, bool admin = true, bool free_ports = true);

  ~StackProcess() = default;
  StackProcess(const StackProcess&) = delete;
  StackProcess& operator=(const StackProcess&) = delete;

  const std::string& ServiceURL() const { return service_url_; }
  const std::string& RegistryURL() const { return registry_url_; }
  pid_t Pid() const { return process_->Pid(); }
  // The administration credential, and the header that carries it on the /v1/admin routes.
  const std::string& AdminToken() const { return admin_token_; }
  std::string AdminAuthorization() const { return "Bearer " + admin_token_; }

  // Sends SIGTERM and waits for the exit; returns the wait status (as waitpid gives it).
  // Escalates to SIGKILL when the process has not ended after `grace`.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(10)) {
    // Idle connections this process keeps to the stack would hold its workers until their
    // keep-alive wait ends; close them so the stack stops at once.
    vrelid::internal::DropIdleConnectionsForTest();
    return process_->Stop(grace);
  }

  // Ends the process with SIGKILL, as a crash or a power cut would, and waits for it; returns the
  // wait status.
  int Kill() {
    vrelid::internal::DropIdleConnectionsForTest();
    process_->Signal(SIGKILL);
    return process_->Stop(std::chrono::seconds(10));
  }
  // Waits for a process that ends by itself; returns the wait status.
  int Wait() {
    vrelid::internal::DropIdleConnectionsForTest();
    auto status = process_->Wait(base::Context::Background().WithTimeout(std::chrono::seconds(30)));
    return status ? *status : process_->Stop();
  }

 private:
  StackProcess() = default;

  std::unique_ptr<testsupport::TempDir> dir_;
  std::unique_ptr<base::Process> process_;
  std::string admin_token_;
  std::string service_url_;
  std::string registry_url_;
};

}  // namespace e2e
