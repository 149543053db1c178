#include "tests/e2e/stack_process.h"

#include <signal.h>

#include <algorithm>

#include "base/files.h"
#include "base/strings.h"

namespace e2e {

namespace {

std::string field(const std::string& line, const std::string& key) {
  for (const auto& part : base::Split(line, " ")) {
    if (part.starts_with(key + "=")) return part.substr(key.size() + 1);
  }
  return "";
}

}  // namespace

base::Result<std::unique_ptr<StackProcess>> StackProcess::Start(
    const std::vector<std::string>& extra_args, std::chrono::milliseconds timeout,
    const std::vector<std::string>& env, bool admin, bool free_ports) {
  std::unique_ptr<StackProcess> stack(new StackProcess());
  base::ProcessOptions options;
  options.env = env;
  options.args = {VREL_STACK_BIN};
  if (free_ports) {
    options.args.insert(options.args.end(),
                        {"--service-addr", "127.0.0.1:0", "--registry-addr", "127.0.0.1:0"});
  }
  options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
  // Never the user's own state directory: a test names its temporary data directory, or the
  // stack keeps everything in memory.
  bool placed = false;
  for (const std::string& a : extra_args) {
    if (a == "--ephemeral" || a == "--data-dir" || a.starts_with("--data-dir=")) placed = true;
  }
  if (!placed) options.args.push_back("--ephemeral");
  std::string token_file;
  if (auto given = std::ranges::find(extra_args, "--admin-token-file");
      given != extra_args.end() && given + 1 != extra_args.end()) {
    token_file = *(given + 1);
  } else if (admin) {
    stack->dir_ = std::make_unique<testsupport::TempDir>("vrel-stack-admin");
    token_file = stack->dir_->Join("admin-token");
    options.args.insert(options.args.end(), {"--admin-token-file", token_file});
  }
  // The stack dies with the test that started it, even one that aborts or is killed: a stack
  // left behind would hold the test runner's output pipe open for ever.
  options.parent_death_signal = SIGKILL;
  options.new_process_group = true;
  stack->process_ = TRY(base::Process::Start(std::move(options)));

  // Its first line is the ready line.
  auto line = stack->process_->ReadLine(base::Context::Background().WithTimeout(timeout));
  if (!line) return base::Fail(base::Wrapf("vrel-stack printed no ready line", line.error()));
  stack->service_url_ = field(*line, "service");
  stack->registry_url_ = field(*line, "registry");
  if (!line->starts_with("vrel-stack ") || stack->service_url_.empty() ||
      stack->registry_url_.empty()) {
    return base::Fail("unexpected ready line: " + *line);
  }
  if (!token_file.empty()) {
    stack->admin_token_ = base::Trimmed(TRY(base::ReadRegularFile(token_file, 4096)));
  }
  return stack;
}

}  // namespace e2e
