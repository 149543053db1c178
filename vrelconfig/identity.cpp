/*
 * Loads, saves and resolves the identity stored for a worktree, and finds and writes its context
 * file. ResolveIdentity runs the whole path: it picks a directory, finds and parses the identity
 * file, derives the root from that file's path and returns trimmed values with the address split.
 * Parsed identities go through one process-wide cache, so a save has to drop the entry for the
 * file it replaces.
 */
#include "vrelconfig/identity.h"

#include "base/fs.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/parsed_file.h"
#include "vrelconfig/runtime_tracking.h"
#include "vrelconfig/selection.h"
#include "vrelconfig/text_util.h"
#include "vrelconfig/yaml_doc.h"
#include "vrelid/encoding/atomic_file.h"

namespace vrelconfig {

std::string WorktreeSigningKeyPath(std::string_view dir) { return SigningKeyFile(dir); }

// The ownership check comes first, so its error wins over that of a missing file, which is
// reported as not-exist.
base::Result<std::string> FindWorktreeIdentityPath(std::string_view dir) {
  TRY(EnsureRuntimeStateOwned(dir));
  std::string path = IdentityFile(dir);
  if (!StatOK(path)) return base::Fail(base::ErrNotExist());
  return path;
}

base::Result<WorktreeIdentity> DecodeWorktreeIdentityYAML(std::string_view text) {
  YAML::Node node = TRY(yamldoc::Parse(text));
  WorktreeIdentity id;
  TRY(yamldoc::DecodeTextFields(node, "WorktreeIdentity",
                                {{"did", &id.did},
                                 {"stable_id", &id.stable_id},
                                 {"address", &id.address},
                                 {"custody", &id.custody},
                                 {"lifetime", &id.lifetime},
                                 {"registry_url", &id.registry_url},
                                 {"registry_status", &id.registry_status},
                                 {"created_at", &id.created_at}}));
  return id;
}

// did, stable_id, custody, lifetime and created_at are written even when empty; the other three
// are then left out. Values go out as held, untrimmed.
base::Result<std::string> EncodeWorktreeIdentityYAML(const WorktreeIdentity& id) {
  yamldoc::Value doc = yamldoc::Value::Map();
  doc.Set("did", id.did);
  doc.Set("stable_id", id.stable_id);
  doc.SetIfNotEmpty("address", id.address);
  doc.Set("custody", id.custody);
  doc.Set("lifetime", id.lifetime);
  doc.SetIfNotEmpty("registry_url", id.registry_url);
  doc.SetIfNotEmpty("registry_status", id.registry_status);
  doc.Set("created_at", id.created_at);
  return doc.Encode();
}

namespace {
ParsedFileCache<WorktreeIdentity>& identityFiles() {
  // Never deleted, so code that runs during static destruction can still use it. The first call
  // creates it, once even with several threads.
  static auto* cache = new ParsedFileCache<WorktreeIdentity>();  // used until exit
  return *cache;
}
}  // namespace

base::Result<WorktreeIdentity> LoadWorktreeIdentityFrom(const std::string& path) {
  // Runs on each load, ahead of the cache, so a kept parse does not skip the check.
  TRY(EnsureRuntimeStateFileOwned(path));
  return identityFiles().Load(path, DecodeWorktreeIdentityYAML);
}

base::Result<LoadedWorktreeIdentity> LoadWorktreeIdentityFromDir(std::string_view dir) {
  std::string path = TRY(FindWorktreeIdentityPath(dir));
  WorktreeIdentity id = TRY(LoadWorktreeIdentityFrom(path));
  return LoadedWorktreeIdentity{std::move(id), std::move(path)};
}

base::Result<void> SaveWorktreeIdentityTo(const std::string& path,
                                          const WorktreeIdentity& identity) {
  // Encoding comes first: if it fails, neither the cached parse nor the file has been touched.
  std::string text = TRY(EncodeWorktreeIdentityYAML(identity));
  identityFiles().Forget(path);
  return vrelid::atomicWriteFileMode(path, WithOneNewline(text), 0600);
}

std::string WorktreeRootFromIdentityPath(std::string_view path) {
  if (base::IsBlank(path)) return {};
  // Takes off the file name and then the state directory: "/w/.vrel/x.yaml" gives "/w".
  return base::DirName(base::DirName(path));
}

IdentityAddressParts CutIdentityAddress(std::string_view address) {
  std::string a = Trimmed(address);
  // The first slash splits, so "a.test/b/c" gives the domain "a.test" and the name "b/c". Without
  // a slash, or with either side blank, the empty result comes back.
  size_t slash = a.find('/');
  if (slash == std::string::npos) return {};
  std::string domain = Trimmed(std::string_view(a).substr(0, slash));
  std::string name = Trimmed(std::string_view(a).substr(slash + 1));
  if (domain.empty() || name.empty()) return {};
  return {std::move(domain), std::move(name), true};
}

base::Result<ResolvedIdentity> ResolveIdentity(std::string_view dir_arg) {
  std::string dir = Trimmed(dir_arg);
  // Only a blank argument means the current directory; if that cannot be read, its error is
  // returned.
  if (dir.empty()) dir = TRY(CurrentDir());
  LoadedWorktreeIdentity loaded = TRY(LoadWorktreeIdentityFromDir(dir));
  std::string root = WorktreeRootFromIdentityPath(loaded.path);
  if (root.empty()) root = dir;
  const WorktreeIdentity& id = loaded.identity;
  ResolvedIdentity r;
  r.working_dir = root;
  r.identity_path = loaded.path;
  r.signing_key_path = WorktreeSigningKeyPath(root);
  r.did = Trimmed(id.did);
  r.stable_id = Trimmed(id.stable_id);
  r.address = Trimmed(id.address);
  r.custody = Trimmed(id.custody);
  r.lifetime = Trimmed(id.lifetime);
  // The identity's registry is the one its directory was bound with: it follows the stack when
  // the environment names where it moved.
  r.registry_url = FollowedRegistryURL(id.registry_url, id.registry_url);
  r.registry_status = Trimmed(id.registry_status);
  r.created_at = Trimmed(id.created_at);
  if (IdentityAddressParts parts = CutIdentityAddress(r.address); parts.ok) {
    r.domain = parts.domain;
    r.handle = parts.name;
  } else {
    // An address that does not split is kept whole as the handle, and no domain is set.
    r.handle = r.address;
  }
  return r;
}

base::Result<std::string> FindWorktreeContextPath(std::string_view dir) {
  TRY(EnsureRuntimeStateOwned(dir));
  std::string path = ContextFile(dir);
  if (!StatOK(path)) return base::Fail(base::ErrNotExist());
  return path;
}

base::Result<void> SaveWorktreeContextTo(const std::string& path, const WorktreeContext& context) {
  yamldoc::Value doc = yamldoc::Value::Map();
  // An empty account leaves an empty map, and the file is still written.
  doc.SetIfNotEmpty("human_account", context.human_account);
  std::string text = TRY(doc.Encode());
  return vrelid::atomicWriteFileMode(path, WithOneNewline(text), 0600);
}

}  // namespace vrelconfig
