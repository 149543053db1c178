/*
 * Deletes a namespace, sets its default delivery origin, or has the registry take over the
 * controller named in DNS. Deletion and the origin change first check the local controller key
 * against the registry and sign with it, while reverification uses no local key and relies on the
 * TXT record. A purge moves local keys into a backup folder only after the registry has accepted
 * the deletion. Each operation runs under one 30-second limit for its requests.
 */
#include "workspace/identity_namespace_admin.h"

#include <filesystem>

#include "base/cli_error.h"
#include "base/strings.h"
#include "base/time.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/user_state.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/settings.h"
#include "vrelid/registry/dns_authority.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/registry/registry_resolver.h"
#include "workspace/identity_namespace.h"
#include "workspace/identity_registry.h"

namespace workspace {

namespace fs = std::filesystem;

namespace {

// What a purge moved: `dir` stays empty when there was nothing to move, and `paths` holds the new
// locations, not the old ones.
struct movedState {
  std::string dir;
  std::vector<std::string> paths;
};

// Moves the controller key, its metadata and the domain's team keys into a folder named after the
// domain and the UTC time, so that deleting the same domain again later gets a folder of its own.
base::Result<movedState> moveNamespaceLocalState(std::string_view domain) {
  base::SysTime now = base::SystemNow();
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(now));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. Fixed widths make the folders
  // of one domain sort by time.
  std::string stamp = fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string folder_name = std::string(domain);
  for (char& c : folder_name) {
    // A slash would split the name into nested folders, and the parent whose permissions are set
    // below would no longer be the folder of all backups.
    if (c == '/') c = '_';
  }
  std::string backups = TRY(vrelconfig::DeregisterBackupsDir());
  std::string backup = (fs::path(backups) / (folder_name + "-" + stamp)).string();
  std::string key = TRY(vrelconfig::ControllerKeyPath(domain));
  std::string meta = TRY(vrelconfig::ControllerMetaPath(domain));
  std::string team_keys =
      TRY(vrelconfig::PathInVRELIDState({vrelconfig::kTeamKeysDirName, domain}));
  movedState out;
  for (const std::string& src : {key, meta, team_keys}) {
    std::error_code ec;
    // Does not follow symbolic links, so a link is moved itself, even when its target is gone.
    fs::file_status st = fs::symlink_status(src, ec);
    // Tested before `ec`, because a missing file may set the error code as well, and a missing
    // source is simply skipped.
    if (st.type() == fs::file_type::not_found) continue;
    if (ec) return base::Fail(fmt::format("stat {}: {}", src, ec.message()));
    // The folder is made when the first existing source turns up, so a purge with nothing to move
    // creates no empty backup.
    if (out.dir.empty()) {
      fs::create_directories(backup, ec);
      if (ec) return base::Fail(fmt::format("create {}: {}", backup, ec.message()));
      // The backups hold private keys: the folder of all backups is the owner's alone too.
      for (const fs::path& d : {fs::path(backup).parent_path(), fs::path(backup)}) {
        fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace, ec);
        if (ec) return base::Fail(fmt::format("chmod {}: {}", d.string(), ec.message()));
      }
      out.dir = backup;
    }
    // The key and metadata files keep their file names, while the team keys go under the fixed
    // folder name, whatever the domain is called.
    std::string dst =
        (fs::path(backup) / (src == team_keys ? std::string(vrelconfig::kTeamKeysDirName)
                                              : fs::path(src).filename().string()))
            .string();
    // A rename does not copy between file systems, so the backups have to be on the same one as
    // the keys. A failure ends the loop, and what was moved before it stays in the backup.
    fs::rename(src, dst, ec);
    if (ec) return base::Fail(fmt::format("move {} to {}: {}", src, dst, ec.message()));
    out.paths.push_back(dst);
  }
  return out;
}

}  // namespace

base::Result<NamespaceDeleteResult> DeleteNamespace(const base::Context& parent,
                                                    const NamespaceDeleteOptions& o) {
  base::Context ctx = parent.WithTimeout(std::chrono::seconds(30));
  std::string domain = TRY(NormalizeIDCreateDomain(o.domain, false));
  VerifiedControllerKey key = TRY(LoadVerifiedNamespaceControllerKey(ctx, domain, o.registry));
  vrelid::RegistryClient client = TRY(NewRegistryClientWithPreferredBaseURL(o.registry));
  auto url = client.DiscoverRegistry(ctx, domain);
  if (!url) return base::Fail(base::Errorf("discover registry for {}: {}", domain, url.error()));
  // On failure the function returns before the purge, so the controller key stays in place for
  // another attempt.
  if (auto d = client.DeleteNamespaceAt(ctx, *url, domain, key.key, base::Trimmed(o.reason)); !d) {
    if (IsRegistryStatus(d.error(), 409)) {
      return base::Fail(base::Errorf(
          "delete namespace {}: active certificates exist; run `vrel id team remove-member` for "
          "active members first: {}",
          domain, d.error()));
    }
    return base::Fail(base::Errorf("delete namespace {}: {}", domain, d.error()));
  }
  NamespaceDeleteResult out;
  out.domain = domain;
  out.controller_did = key.did;
  out.registry_url = *url;
  // The registry has already deleted the namespace here, so an error from the move does not mean
  // that the deletion failed.
  if (o.purge) {
    movedState moved = TRY(moveNamespaceLocalState(domain));
    out.local_backup_dir = moved.dir;
    out.moved = moved.paths;
  }
  return out;
}

base::Result<NamespaceDeliveryOriginResult> SetNamespaceDeliveryOrigin(
    const base::Context& parent, const NamespaceDeliveryOriginOptions& o) {
  base::Context ctx = parent.WithTimeout(std::chrono::seconds(30));
  std::string domain = TRY(NormalizeIDCreateDomain(o.domain, false));
  // Checked before the key is loaded or the registry asked, so a malformed origin costs no
  // request. The canonical form is also what the comparison below needs, since different spellings
  // of one origin would otherwise look like a change.
  auto origin = vrelid::CanonicalServerOrigin(o.origin);
  if (!origin) return base::Fail(base::Errorf("--origin: {}", origin.error()));
  ControlledNamespace ns = TRY(LoadControlledNamespace(ctx, domain, "", "setting delivery origin"));
  NamespaceDeliveryOriginResult out{"", domain, *origin, ns.did, ns.registry_url};
  if (base::Trimmed(ns.ns.default_delivery_origin) == *origin) {
    out.status = "unchanged";
    return out;
  }
  auto updated =
      ns.client.UpdateNamespaceDeliveryOriginAt(ctx, ns.registry_url, domain, ns.key, *origin);
  if (!updated) {
    return base::Fail(base::Errorf("set delivery origin for {}: {}", domain, updated.error()));
  }
  out.status = "updated";
  // Reports the value the registry answered with, which replaces the requested one set above.
  out.origin = base::Trimmed(updated->default_delivery_origin);
  return out;
}

// Reads the domain's authority from DNS, then asks the registry named there to verify it again.
// The old and new controller in the result come from the registry's answer, not from the local key
// store.
base::Result<NamespaceReverifyResult> ReverifyNamespaceController(
    const base::Context& parent, std::string_view flag, vrelid::TXTResolver* txt_resolver) {
  if (base::IsBlank(flag)) return base::Fail(base::UsageErrorf("--domain is required"));
  std::string domain = vrelconfig::NormalizeDomain(flag);
  if (domain.empty()) return base::Fail(base::UsageErrorf("--domain is required"));
  // "local" is refused before any lookup, since it has no public DNS record to verify against.
  if (domain == "local") {
    return base::Fail(base::UsageErrorf("local namespaces cannot be reverified via DNS"));
  }
  base::Context ctx = parent.WithTimeout(std::chrono::seconds(30));
  vrelid::DomainAuthority authority =
      TRY(vrelid::lookupDomainAuthority(ctx, txt_resolver, domain, true));
  vrelid::RegistryClient client;
  client.default_registry_url = std::string(vrelid::kDefaultRegistryURL);
  auto resolver = vrelid::RegistryResolver::NewRegistryResolver();
  // The client shares the resolver's HTTP client, so discovery and the reverify request go through
  // the same one.
  client.resolver = resolver;
  client.http_client = resolver->http_client;
  std::string url = base::Trimmed(authority.registry_url);
  vrelid::NamespaceReverifyResult r = TRY(client.ReverifyNamespaceAt(ctx, url, domain));
  return NamespaceReverifyResult{"reverified", url, base::Trimmed(r.old_controller_did),
                                 base::Trimmed(r.new_controller_did)};
}

}  // namespace workspace
