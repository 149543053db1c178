// `vrel id encryption-key setup|rotate|show`.
#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/identity/commands.h"
#include "cmd/vrel/identity/identity_common.h"
#include "vrelconfig/encryption_state.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/layout.h"
#include "workspace/identity_encryption_key.h"

namespace vrelcli {

namespace {

// Sets up, rotates and shows the end-to-end encryption key of the identity in the current
// directory. Setup and rotate are one path, runEncryptionKeySetup, which differs only in the
// rotate flag handed to the workspace workflow. Show calls no such workflow: it loads the local
// state file and reports its active record. Both paths collect their result in an
// idEncryptionKeyOutput, let fillPaths copy the key record into it, and print it as JSON or
// labelled text.
std::string backupWarning() {
  return fmt::format(
      "Back up {} with this workspace. Losing archived E2E encryption keys makes old encrypted "
      "messages unrecoverable; TC/telvo cannot recover them.",
      vrelconfig::WorktreeDisplayPath(vrelconfig::kEncryptionKeysDirName));
}

// Only status is written in every case; any other field left empty disappears from the JSON and
// the text, which lets show and setup share the type.
struct idEncryptionKeyOutput {
  std::string status, key_id, public_key, private_key_path, assertion_path, state_path;
  std::vector<std::string> published, skipped;
  std::string warning;
};

nlohmann::ordered_json toJSON(const idEncryptionKeyOutput& o) {
  nlohmann::ordered_json j;
  j["status"] = o.status;
  // ordered_json keeps insertion order, so the order of the calls below is the order of the keys
  // in the output.
  auto setIfNotEmpty = [&j](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  setIfNotEmpty("key_id", o.key_id);
  setIfNotEmpty("public_key", o.public_key);
  setIfNotEmpty("private_key_path", o.private_key_path);
  setIfNotEmpty("state_path", o.state_path);
  setIfNotEmpty("assertion_path", o.assertion_path);
  if (!o.published.empty()) j["published"] = o.published;
  if (!o.skipped.empty()) j["publish_skipped"] = o.skipped;
  setIfNotEmpty("warning", o.warning);
  return j;
}

// The text leaves out public_key and assertion_path, which only the JSON form reports.
std::string formatIDEncryptionKey(const idEncryptionKeyOutput& o) {
  std::string s = LabelLine("Status:", o.status);
  if (!base::IsBlank(o.key_id)) s += LabelLine("Key ID:", o.key_id);
  if (!base::IsBlank(o.private_key_path)) s += LabelLine("Private key:", o.private_key_path);
  if (!base::IsBlank(o.state_path)) s += LabelLine("State:", o.state_path);
  if (!o.published.empty()) {
    s += "Published:\n";
    for (const auto& p : o.published) s += "- " + p + "\n";
  }
  if (!o.skipped.empty()) {
    s += "Skipped:\n";
    for (const auto& p : o.skipped) s += "- " + p + "\n";
  }
  if (!base::IsBlank(o.warning)) s += "\n" + o.warning + "\n";
  return s;
}

// The record's two paths are resolved against dir, so dir must be the directory the record belongs
// to; state_path is copied as given. The status and the publish lists are left to the caller.
void fillPaths(idEncryptionKeyOutput* out, const std::string& dir,
               const vrelconfig::EncryptionKeyRecord& rec, const std::string& state_path) {
  out->key_id = rec.key_id;
  out->public_key = rec.public_key;
  out->private_key_path = workspace::ResolveWorktreeRelativePath(dir, rec.private_key_path);
  out->assertion_path = workspace::ResolveWorktreeRelativePath(dir, rec.assertion_path);
  out->state_path = state_path;
  out->warning = backupWarning();
}

base::Result<void> runEncryptionKeySetup(App& app, bool rotate) {
  workspace::EncryptionKeySetupOptions o;
  o.dir = TRY(vrelconfig::CurrentDir());
  o.rotate = rotate;
  o.selection = SelectionOptionsOf(app);
  workspace::EncryptionKeySetupResult r = TRY(workspace::SetUpIdentityEncryptionKey(app.Ctx(), o));
  idEncryptionKeyOutput out;
  out.status = r.status;
  // Paths are resolved against r.dir, the directory the workflow reports, not against the current
  // directory passed in as o.dir.
  fillPaths(&out, r.dir, r.record, r.state_path);
  out.published = r.published;
  out.skipped = r.skipped;
  PrintOutput(app, toJSON(out), [&] { return formatIDEncryptionKey(out); });
  return {};
}

base::Result<void> runEncryptionKeyShow(App& app) {
  vrelconfig::ResolvedIdentity id = TRY(ResolveIdentityForDir(""));
  std::string dir = id.working_dir;
  // An identity resolved without a working directory falls back to the current one, so the state
  // path below has a base.
  if (dir.empty()) dir = TRY(vrelconfig::CurrentDir());
  std::string state_path = vrelconfig::WorktreeEncryptionStatePath(dir);
  // The result is tested by hand instead of with TRY because a missing file needs its own message,
  // which names the setup command; any other load error is passed on unchanged.
  auto state = vrelconfig::LoadEncryptionKeyStateFrom(state_path);
  if (!state) {
    if (vrelconfig::IsNotExist(state.error())) {
      return base::Fail(UsageErrorf(
          "no local E2E encryption key state found; run `vrel id encryption-key setup`"));
    }
    return base::Fail(state.error());
  }
  const vrelconfig::EncryptionKeyRecord* rec = state->ActiveRecord();
  // A state file can load and still have no active key, so the pointer must be checked before it
  // is dereferenced for fillPaths.
  if (rec == nullptr) {
    return base::Fail(UsageErrorf(
        "local E2E encryption key state has no active key; run `vrel id encryption-key setup`"));
  }
  idEncryptionKeyOutput out;
  // Show sets this status itself and leaves published and skipped empty, so neither list is
  // printed.
  out.status = "present";
  fillPaths(&out, dir, *rec, state_path);
  PrintOutput(app, toJSON(out), [&] { return formatIDEncryptionKey(out); });
  return {};
}

}  // namespace

void AddIDEncryptionKeyCommands(Command& id, App& app) {
  auto& group = id.AddCommand("encryption-key",
                              "Manage local E2E encryption keys for this self-custodial identity");
  auto& setup =
      group.AddCommand("setup", "Create or publish the local E2E encryption key for this identity");
  setup.run = [&app](Invocation&) { return runEncryptionKeySetup(app, false); };
  auto& rotate =
      group.AddCommand("rotate", "Rotate the local E2E encryption key while keeping archived keys");
  rotate.run = [&app](Invocation&) { return runEncryptionKeySetup(app, true); };
  auto& show = group.AddCommand("show", "Show local E2E encryption key state");
  show.run = [&app](Invocation&) { return runEncryptionKeyShow(app); };
}

}  // namespace vrelcli
