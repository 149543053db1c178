// `vrel id namespace delete`, `set-delivery-origin` and `rotate-controller`: a namespace as a
// whole.
#include <filesystem>

#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/identity/commands.h"
#include "cmd/vrel/identity/identity_common.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/settings.h"
#include "vrelid/registry/dns_authority.h"
#include "vrelid/registry/registry_resolver.h"
#include "workspace/identity_namespace.h"
#include "workspace/identity_registry.h"

namespace vrelcli {

namespace fs = std::filesystem;

namespace {

// Registers three commands that act on a whole namespace, each built from an option struct, an
// execute function that does the work and a run lambda that shapes the result as JSON and as text.
// A flag value lands in the option struct, is normalised, and leads through key loading or a DNS
// lookup to a registry client call, whose answer fills an output struct. Deletion and the delivery
// origin use a locally held controller key; rotation passes no key and goes by what DNS says.
// Deletion touches local files last, once the registry has accepted it.
struct nsDeleteOptions {
  std::string domain, registry, reason;
  // False leaves the local key files where they are; true moves them to a backup folder once the
  // registry delete has succeeded.
  bool purge = false;
};
struct originOptions {
  std::string domain, origin;
};
struct rotateOptions {
  std::string domain;
};

// The backup folder and the moved list stay empty when no purge was asked for or when there was
// nothing to move, and the printer then leaves them out.
struct nsDeleteOutput {
  std::string status = "deleted";
  std::string domain, controller_did, registry_url, local_backup_dir;
  std::vector<std::string> moved;
};

// On success both members are filled or both are empty: the folder is recorded just before the
// first move, and each completed move adds its destination path.
struct movedState {
  std::string dir;
  std::vector<std::string> paths;
};

// Gathers the controller key, its metadata and the team keys folder in one new time-stamped
// folder, passing over those that do not exist. Items move one at a time, so an error can follow
// moves that have already been made.
base::Result<movedState> moveNamespaceLocalState(std::string_view domain) {
  base::SysTime now = base::SystemNow();
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(now));
  std::tm tm{};
  // UTC keeps the stamp independent of the machine's time zone. The tm struct counts years from
  // 1900 and months from 0, so tm_year 125 and tm_mon 0 print as 202501.
  gmtime_r(&secs, &tm);
  std::string stamp = fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string folder_name = std::string(domain);
  // The name has to stay a single path component: a slash would add a folder level, and the
  // parent_path step below would then no longer reach the folder of all backups. For example, a/b
  // becomes a_b.
  for (char& c : folder_name) {
    if (c == '/') c = '_';
  }
  std::string backup =
      TRY(vrelconfig::PathInVRELIDState({"deregister-backups", folder_name + "-" + stamp}));
  std::string key = TRY(vrelconfig::ControllerKeyPath(domain));
  std::string meta = TRY(vrelconfig::ControllerMetaPath(domain));
  std::string team_keys = TRY(vrelconfig::PathInVRELIDState({"team-keys", domain}));
  movedState out;
  for (const std::string& src : {key, meta, team_keys}) {
    std::error_code ec;
    // Looks at a link itself and not at its target, so a dangling link still counts as present and
    // is moved as a link.
    fs::file_status st = fs::symlink_status(src, ec);
    // Absence is tested before the error code because a missing path may set that code too. The
    // other order could make a namespace without team keys fail here.
    if (st.type() == fs::file_type::not_found) continue;
    if (ec) return base::Fail(fmt::format("stat {}: {}", src, ec.message()));
    // The folder is created when the first existing item turns up, so a purge that finds nothing
    // leaves no empty backup behind. Creation and permissions come before the first rename, so
    // that no key arrives in a folder others can still open.
    if (out.dir.empty()) {
      fs::create_directories(backup, ec);
      if (ec) return base::Fail(fmt::format("create {}: {}", backup, ec.message()));
      // The backups hold private keys: the folder of all backups is the owner's alone too.
      for (const fs::path& d : {fs::path(backup).parent_path(), fs::path(backup)}) {
        // Replacing sets the mode to exactly 0700, whatever the umask allowed when the folder was
        // created.
        fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace, ec);
        if (ec) return base::Fail(fmt::format("chmod {}: {}", d.string(), ec.message()));
      }
      out.dir = backup;
    }
    // The key and metadata keep their file names. The team keys folder is renamed because its own
    // path is built from the domain, which would not tell a reader of the backup what is inside.
    std::string dst = (fs::path(backup) / (src == team_keys ? std::string("team-keys")
                                                            : fs::path(src).filename().string()))
                          .string();
    // A rename moves a directory as a whole, so the team keys need no recursive copy. It cannot
    // cross file systems, so the source and the backup folder must be on the same one.
    fs::rename(src, dst, ec);
    if (ec) return base::Fail(fmt::format("move {} to {}: {}", src, dst, ec.message()));
    out.paths.push_back(dst);
  }
  return out;
}

// Loads the controller key before asking for the registry, so a key that cannot be loaded ends the
// command with no delete sent.
base::Result<nsDeleteOutput> executeIDNamespaceDelete(const base::Context& ctx,
                                                      const nsDeleteOptions& o) {
  std::string domain = TRY(workspace::NormalizeIDCreateDomain(o.domain, false));
  workspace::VerifiedControllerKey key =
      TRY(workspace::LoadVerifiedNamespaceControllerKey(ctx, domain, o.registry));
  vrelid::RegistryClient client = TRY(workspace::NewRegistryClientWithPreferredBaseURL(o.registry));
  // The discovered URL is used for the delete and is also what the result reports, so the user
  // sees which registry was changed.
  auto url = client.DiscoverRegistry(ctx, domain);
  if (!url) return base::Fail(base::Errorf("discover registry for {}: {}", domain, url.error()));
  if (auto d = client.DeleteNamespaceAt(ctx, *url, domain, key.key, base::Trimmed(o.reason)); !d) {
    // Status 409 is the HTTP conflict code, taken here to mean that certificates are still active,
    // so the message names the command that removes members. Other failures get the plain message.
    if (workspace::IsRegistryStatus(d.error(), 409)) {
      return base::Fail(base::Errorf(
          "delete namespace {}: active certificates exist; run `vrel id team remove-member` for "
          "active members first: {}",
          domain, d.error()));
    }
    return base::Fail(base::Errorf("delete namespace {}: {}", domain, d.error()));
  }
  nsDeleteOutput out;
  out.domain = domain;
  out.controller_did = key.did;
  out.registry_url = *url;
  // Runs after the delete has gone through, so a refused delete leaves the controller key in place
  // for another try.
  if (o.purge) {
    movedState moved = TRY(moveNamespaceLocalState(domain));
    out.local_backup_dir = moved.dir;
    out.moved = moved.paths;
  }
  return out;
}

struct originOutput {
  std::string status, domain, origin, controller_did, registry_url;
};

// Compares before it writes: when the namespace already has the wanted origin, the function
// returns without sending an update, which makes repeating the command harmless to the stored
// value.
base::Result<originOutput> executeIDNamespaceDeliveryOrigin(const base::Context& ctx,
                                                            const originOptions& o) {
  std::string domain = TRY(workspace::NormalizeIDCreateDomain(o.domain, false));
  // The canonical form is needed for the equality test below; without it, another spelling of the
  // same origin could cause a needless update.
  auto origin = vrelid::CanonicalServerOrigin(o.origin);
  if (!origin) return base::Fail(base::Errorf("--origin: {}", origin.error()));
  workspace::ControlledNamespace ns =
      TRY(workspace::LoadControlledNamespace(ctx, domain, "", "setting delivery origin"));
  // Filled by position, so the values must follow the order of the struct's fields. The status
  // starts empty and is set on both successful paths below.
  originOutput out{"", domain, *origin, ns.did, ns.registry_url};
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
  // Replaces the requested origin with the one in the registry's answer, so the output shows what
  // the registry returned.
  out.origin = base::Trimmed(updated->default_delivery_origin);
  return out;
}

struct rotateOutput {
  std::string status = "reverified";
  std::string registry_url, old_did, new_did;
};

// Takes the registry URL from the domain's DNS authority and asks that registry to verify the
// namespace again. The old and new controller DIDs come from the registry's answer; no local key
// is read or written here.
base::Result<rotateOutput> executeIDNamespaceRotateController(App& app, std::string_view flag) {
  if (base::IsBlank(flag)) return base::Fail(UsageErrorf("--domain is required"));
  std::string domain = vrelconfig::NormalizeDomain(flag);
  // Input that is not blank may still normalise to nothing, so the test is repeated on the result.
  if (domain.empty()) return base::Fail(UsageErrorf("--domain is required"));
  // Compared after normalising. This name has no DNS record to go by, so it is turned away before
  // any lookup.
  if (domain == "local") {
    return base::Fail(UsageErrorf("local namespaces cannot be reverified via DNS"));
  }
  // One limit of 30 seconds covers the DNS lookup and the registry call together, so a slow lookup
  // leaves less time for the second step.
  base::Context ctx = DeadlineContext(app, std::chrono::seconds(30));
  vrelid::DomainAuthority authority =
      TRY(vrelid::lookupDomainAuthority(ctx, workspace::IdentityTXTResolver().get(), domain, true));
  vrelid::RegistryClient client;
  client.default_registry_url = std::string(vrelid::kDefaultRegistryURL);
  // The client takes both the resolver and the resolver's HTTP client, so that its requests and
  // the resolver's share one.
  auto resolver = vrelid::RegistryResolver::NewRegistryResolver();
  client.resolver = resolver;
  client.http_client = resolver->http_client;
  std::string url = base::Trimmed(authority.registry_url);
  vrelid::NamespaceReverifyResult r = TRY(client.ReverifyNamespaceAt(ctx, url, domain));
  // Positional again: status, registry URL, old DID, new DID. Swapping the last two would compile
  // and report the rotation backwards.
  return rotateOutput{"reverified", url, base::Trimmed(r.old_controller_did),
                      base::Trimmed(r.new_controller_did)};
}

}  // namespace

// The run lambdas are called after this function has returned, so they copy the option pointers
// obtained from the parent command and hold the app by reference. The options and the app must
// outlive the commands.
void AddIDNamespaceAdminCommands(Command& ns, App& app) {
  auto* dopt = ns.Make<nsDeleteOptions>();
  auto& del = ns.AddCommand("delete", "Delete an VRELID namespace using the local controller key");
  del.long_help =
      "Delete an VRELID namespace using the local namespace controller key.\n\n"
      "Namespace deletion requires all active certificates in the namespace to be\n"
      "revoked first. It does not update DNS; remove any _vrelid TXT record at your\n"
      "DNS provider after the registry delete succeeds. Local controller/team key\n"
      "files are preserved unless --purge-local is set, in which case they are moved\n"
      "to ~/.vrelid/deregister-backups/ instead of being unlinked.";
  del.Flags().String("domain", &dopt->domain, "Namespace domain (e.g. example.com)");
  del.Flags().String("registry", &dopt->registry, "Registry origin override");
  del.Flags().String("reason", &dopt->reason, "Optional deletion reason recorded by the registry");
  del.Flags().Bool("purge-local", &dopt->purge,
                   "Move local controller and team keys for the namespace to "
                   "~/.vrelid/deregister-backups after successful registry delete");
  del.run = [&app, dopt](Invocation&) -> base::Result<void> {
    // The limit applies to the steps that take the context. Moving local files takes none, so it
    // is not cut short by the deadline.
    base::Context ctx = DeadlineContext(app, std::chrono::seconds(30));
    nsDeleteOutput o = TRY(executeIDNamespaceDelete(ctx, *dopt));
    // The ordered JSON type keeps insertion order, so the order of these assignments is the order
    // of the printed keys.
    nlohmann::ordered_json j;
    j["status"] = o.status;
    j["domain"] = o.domain;
    j["controller_did"] = o.controller_did;
    j["registry_url"] = o.registry_url;
    // Both keys are left out when empty, so their presence tells a script that files were really
    // moved.
    if (!o.local_backup_dir.empty()) j["local_backup_dir"] = o.local_backup_dir;
    if (!o.moved.empty()) j["moved_local_paths"] = o.moved;
    PrintOutput(app, j, [&] {
      std::string s = fmt::format("Deleted namespace {}\n", o.domain) +
                      IndentedLabelLine("controller:", o.controller_did, 15) +
                      IndentedLabelLine("registry:", o.registry_url, 15);
      if (!o.local_backup_dir.empty()) {
        s += IndentedLabelLine("local backup:", o.local_backup_dir, 15);
      }
      return s;
    });
    return {};
  };

  auto* oo = ns.Make<originOptions>();
  auto& origin = ns.AddCommand(
      "set-delivery-origin",
      "Set namespace address-route default delivery origin using the local controller key");
  // Both flags write to the same field, so the code behind them sees one domain whichever name was
  // used.
  origin.Flags().String("namespace", &oo->domain, "Namespace domain (e.g. example.com)");
  origin.Flags().String("domain", &oo->domain, "Namespace domain (alias for --namespace)");
  origin.Flags().String("origin", &oo->origin,
                        "Canonical telvo server origin (e.g. https://telvo.example.com)");
  origin.run = [&app, oo](Invocation&) -> base::Result<void> {
    base::Context ctx = DeadlineContext(app, std::chrono::seconds(30));
    originOutput o = TRY(executeIDNamespaceDeliveryOrigin(ctx, *oo));
    nlohmann::ordered_json j;
    j["status"] = o.status;
    j["domain"] = o.domain;
    j["origin"] = o.origin;
    j["controller_did"] = o.controller_did;
    j["registry_url"] = o.registry_url;
    PrintOutput(app, j, [&] {
      // The status string picks the sentence, so it must match the value set in the execute
      // function letter for letter.
      std::string first =
          o.status == "unchanged"
              ? fmt::format("Delivery origin for {} is already {}\n", o.domain, o.origin)
              : fmt::format("Set delivery origin for {} to {}\n", o.domain, o.origin);
      return first + IndentedLabelLine("controller:", o.controller_did, 12) +
             IndentedLabelLine("registry:", o.registry_url, 12);
    });
    return {};
  };

  auto* ro = ns.Make<rotateOptions>();
  auto& rotate = ns.AddCommand("rotate-controller",
                               "Recover namespace control by rotating to a new controller key");
  rotate.Flags().String("domain", &ro->domain, "Namespace domain to rotate");
  // Passes the app and not a context, because the execute function sets its own deadline after
  // checking the domain.
  rotate.run = [&app, ro](Invocation&) -> base::Result<void> {
    rotateOutput o = TRY(executeIDNamespaceRotateController(app, ro->domain));
    nlohmann::ordered_json j;
    j["status"] = o.status;
    if (!o.registry_url.empty()) j["registry_url"] = o.registry_url;
    if (!o.old_did.empty()) j["old_did"] = o.old_did;
    if (!o.new_did.empty()) j["new_did"] = o.new_did;
    PrintOutput(app, j, [&] {
      std::string s = LabelLine("Status:", o.status);
      // The DIDs come from the registry's answer, so the text form passes them through
      // SafeTerminalLine; the JSON keeps them as received.
      if (!o.old_did.empty()) s += LabelLine("Old DID:", SafeTerminalLine(o.old_did));
      if (!o.new_did.empty()) s += LabelLine("New DID:", SafeTerminalLine(o.new_did));
      if (!o.registry_url.empty()) s += LabelLine("Registry:", o.registry_url);
      return s;
    });
    return {};
  };
}

}  // namespace vrelcli
