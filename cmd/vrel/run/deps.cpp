#include "cmd/vrel/run/deps.h"

#include <fmt/format.h>

#include <filesystem>
#include <istream>
#include <ostream>
#include <streambuf>

#include "base/fs.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/run/run.h"
#include "cmd/vrel/setup/init_flows.h"
#include "runner/screen.h"
#include "vrelconfig/workspace.h"
#include "vrelid/http/http_errors.h"
#include "workspace/membership_revocation.h"

namespace vrelcli {
namespace {

// ---- streams over the frame's reader and writer (for the interactive setup) ----

class LineReaderBuf : public std::streambuf {
 public:
  explicit LineReaderBuf(LineReader& in) : in_(in) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (eof_) return traits_type::eof();
    auto line = in_.ReadLine();
    if (!line) {
      eof_ = true;
      return traits_type::eof();
    }
    buf_ = *line + "\n";
    setg(buf_.data(), buf_.data(), buf_.data() + buf_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  LineReader& in_;
  std::string buf_;
  bool eof_ = false;
};

class WriterBuf : public std::streambuf {
 public:
  explicit WriterBuf(Writer& out) : out_(out) {}

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      char ch = traits_type::to_char_type(c);
      out_.Write(std::string_view(&ch, 1));
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    out_.Write(std::string_view(s, static_cast<size_t>(n)));
    return n;
  }

 private:
  Writer& out_;
};

}  // namespace

RunDeps RunDeps::Defaults() {
  RunDeps s;
  s.load_config = [](std::string_view dir) { return runner::LoadUserConfig(dir); };
  s.init_config = [](App& app, const runner::UserConfig& config) -> base::Result<void> {
    LineReaderBuf inbuf(app.In());
    WriterBuf outbuf(app.Out());
    std::istream in(&inbuf);
    std::ostream out(&outbuf);
    return runner::InitUserConfig(in, out, config);
  };
  s.resolve_settings = [](const runner::UserConfig& c, const runner::SettingsOverrides& o) {
    return runner::ResolveSettings(c, o);
  };
  s.new_provider = [](std::string_view name) -> base::Result<std::shared_ptr<runner::Provider>> {
    return std::shared_ptr<runner::Provider>(TRY(runner::NewProvider(name)));
  };
  s.new_loop = [](std::shared_ptr<runner::Provider> provider, App& app) {
    return runner::NewLoop(std::move(provider),
                           [&app](std::string_view text) { app.Out().Write(text); });
  };
  s.run_loop = [](runner::Loop& loop, const base::Context& ctx, runner::LoopOptions options) {
    return loop.Run(ctx, std::move(options));
  };
  s.new_event_bus = [](App& app, const ClientSelection& cs) {
    auto service = cs.client.ServicePtr();
    vrelconfig::Selection sel = cs.selection;
    runner::EventStreamOpener opener =
        [service, &app, sel](
            const base::Context& ctx,
            base::SysTime deadline) -> base::Result<std::unique_ptr<vrelid::EventSource>> {
      auto opened = service->EventStream(ctx, deadline);
      if (!opened) {
        // A refused certificate may be a removal from the team: the registry says whether.
        if (vrelid::HTTPStatusCode(opened.error()) == 401) {
          if (auto r = workspace::FindCertificateRevocation(ctx, sel.working_dir, sel.team_id,
                                                            sel.registry_url)) {
            return base::Fail(base::Error::Wrap(
                fmt::format("team certificate {} of {} was revoked at {}: {} was removed from "
                            "the team; the run stops",
                            r->certificate_id, r->team_id, r->revoked_at, r->alias),
                runner::ErrMembershipRevoked()));
          }
        }
        return base::Fail(std::move(opened.error()));
      }
      auto stream = std::move(*opened);
      app.Debug("run: event stream open");
      return std::unique_ptr<vrelid::EventSource>(std::move(stream));
    };
    return std::make_shared<runner::EventBus>(std::move(opener), nullptr, nullptr,
                                              base::Duration::zero());
  };
  s.new_screen = [](App& app) -> std::shared_ptr<runner::InputController> {
    // Null unless both descriptors are terminals: the run then reads no typed input.
    return runner::NewScreenController(app.In().Fd(), app.Out().Fd());
  };
  s.client_selection_for_dir = [](App& app, std::string_view dir) {
    return ResolveClientSelectionForDir(app, dir);
  };
  s.workspace_initialized = [](std::string_view dir) -> base::Result<bool> {
    auto ws = vrelconfig::LoadWorktreeWorkspaceFromDir(dir);
    if (ws) return true;
    if (base::IsNotExist(ws.error())) return false;
    return base::Fail(base::Errorf("invalid local workspace binding: {}", ws.error()));
  };
  s.current_dir = []() -> base::Result<std::string> {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return base::Fail(base::Errorf("getwd: {}", ec.message()));
    return cwd.string();
  };
  s.claimed_task_ref = [](const base::Context& ctx, telvo::Client* client,
                          std::string_view workspace_id) {
    return ResolveRunClaimedTaskRef(ctx, client, workspace_id);
  };
  s.guided_onboarding = [](App& app, const GuidedOnboardingOptions& o) {
    return ExecuteGuidedOnboardingWizard(app, o);
  };
  return s;
}

}  // namespace vrelcli
