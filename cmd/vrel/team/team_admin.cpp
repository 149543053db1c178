// Controller-backed team verbs: create and delete a customer-controlled team at the registry,
// and the member certificates it signs by hand (request, add-member, fetch-cert,
// remove-member). Every network call here goes to the identity registry.
#include "workspace/team_admin.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/settings.h"
#include "cmd/vrel/frame/shell_quote.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/setup/onboarding_state.h"
#include "cmd/vrel/team/commands.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifier_types.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/registry/registry_client.h"
#include "workspace/encryption_key_setup.h"
#include "workspace/invite_redeem.h"
#include "workspace/membership.h"

namespace vrelcli {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr auto kRegistryLimit = std::chrono::seconds(30);

std::string didOfKey(std::string_view private_key) {
  return vrelid::ComputeDIDKey(private_key.substr(32, 32));
}

std::string teamName(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

base::Error usage(std::string msg) { return NewCLIError(2, std::move(msg)); }

// Paths below print after a fixed label of 13 characters.
std::string line(std::string_view label, std::string_view value) {
  return fmt::format("{:<13}{}\n", label, SafeTerminalLine(value));
}

}  // namespace

// ---- create / delete ----

base::Result<void> RunTeamCreate(App& app, const TeamCreateOptions& o) {
  std::string name = teamName(o.name);
  std::string domain = vrelconfig::NormalizeDomain(o.ns);
  if (name.empty()) return base::Fail(usage("--name is required"));
  if (domain.empty()) return base::Fail(usage("--namespace is required"));
  if (auto checked = vrelid::TeamName::Parse(name); !checked) {
    return base::Fail(usage(fmt::format("--name: {}", checked.error().Message())));
  }
  if (auto checked = vrelid::Domain::Parse(domain); !checked) {
    return base::Fail(usage(fmt::format("--namespace: {}", checked.error().Message())));
  }
  auto controller = vrelconfig::LoadControllerKey(domain);
  if (!controller) {
    return base::Fail(base::Errorf(
        "load controller key for {}: {} (run `vrel id namespace prepare-controller --domain {}` "
        "first)",
        domain, controller.error(), ShellQuote(domain)));
  }
  vrelid::RegistryClient client = TRY(NewConfiguredRegistryClient());
  if (!base::IsBlank(o.registry)) {
    if (auto r = client.SetFallbackRegistryURL(base::Trimmed(o.registry)); !r) {
      return base::Fail(base::Errorf("invalid --registry: {}", r.error()));
    }
  }
  base::Context ctx = app.Ctx().WithTimeout(kRegistryLimit);
  std::string registry_url = base::Trimmed(client.defaultRegistryURL());
  workspace::LocalTeamRegistration reg = TRY(workspace::EnsureLocalTeamRegistered(
      ctx, &client, registry_url, domain, name, base::Trimmed(o.display_name), *controller));
  ojson out{{"status", "created"},
            {"team_id", reg.team_id},
            {"team_did_key", reg.team_did_key},
            {"team_key_path", reg.team_key_path}};
  if (!registry_url.empty()) out["registry_url"] = registry_url;
  PrintOutput(app, out, [&] {
    std::string text = line("Status:", "created") + line("Team:", reg.team_id) +
                       line("Team DID:", reg.team_did_key) + line("Key:", reg.team_key_path);
    if (!registry_url.empty()) text += line("Registry:", registry_url);
    return text +
           "\nKeep the ~/.vrelid team controller key safe and backed up. It controls team "
           "membership.\n";
  });
  return {};
}

namespace {

struct deleteOptions {
  std::string team;
  std::string ns;
  std::string registry;
  std::string reason;
};

base::Result<std::string> normalizeDeleteDomain(std::string_view ns) {
  std::string domain = vrelconfig::NormalizeDomain(ns);
  if (domain.empty()) return base::Fail(usage("--domain is required"));
  if (domain.find('/') != std::string::npos) {
    return base::Fail(usage("--domain must not contain '/'"));
  }
  if (domain.find('.') == std::string::npos) {
    return base::Fail(usage("--domain must be a fully qualified domain name"));
  }
  return domain;
}

base::Result<void> runTeamDelete(App& app, const deleteOptions& o) {
  base::Context ctx = app.Ctx().WithTimeout(kRegistryLimit);
  std::string domain = TRY(normalizeDeleteDomain(o.ns));
  std::string team = teamName(o.team);
  if (team.empty()) return base::Fail(usage("--team is required"));
  if (team.find_first_of("/:") != std::string::npos) {
    return base::Fail(usage("--team must be a team name, not a full team id"));
  }
  auto controller = vrelconfig::LoadControllerKey(domain);
  if (!controller) {
    return base::Fail(base::Errorf(
        "load controller key for {}: {} (run `vrel id namespace prepare-controller --domain {}` "
        "first)",
        domain, controller.error(), ShellQuote(domain)));
  }
  vrelid::RegistryClient client = TRY(NewConfiguredRegistryClient());
  if (!base::IsBlank(o.registry)) {
    if (auto r = client.SetFallbackRegistryURL(base::Trimmed(o.registry)); !r) {
      return base::Fail(base::Errorf("invalid --registry: {}", r.error()));
    }
  }
  auto registry_url = client.DiscoverRegistry(ctx, domain);
  if (!registry_url) {
    return base::Fail(base::Errorf("discover registry for {}: {}", domain, registry_url.error()));
  }
  // The key must be the namespace's registered controller before it signs anything.
  std::string controller_did = didOfKey(*controller);
  auto ns = client.GetNamespaceAt(ctx, *registry_url, domain);
  if (!ns) return base::Fail(base::Errorf("load namespace {}: {}", domain, ns.error()));
  if (base::Trimmed(ns->controller_did) != controller_did) {
    return base::Fail(fmt::format(
        "local namespace controller key for {} does not match registry controller (local={}, "
        "registry={})",
        domain, controller_did, base::Trimmed(ns->controller_did)));
  }
  if (auto r =
          client.DeleteTeam(ctx, *registry_url, domain, team, *controller, base::Trimmed(o.reason));
      !r) {
    if (vrelid::HTTPStatusCode(r.error()) == 409) {
      return base::Fail(base::Errorf(
          "delete team {}:{}: active certificates exist; run `vrel id team remove-member` for "
          "active members first: {}",
          team, domain, r.error()));
    }
    return base::Fail(base::Errorf("delete team {}:{}: {}", team, domain, r.error()));
  }
  std::string team_id = team + ":" + domain;
  ojson out{{"status", "deleted"},
            {"team_id", team_id},
            {"domain", domain},
            {"team", team},
            {"controller_did", controller_did},
            {"registry_url", *registry_url}};
  PrintOutput(app, out, [&] {
    return fmt::format("Deleted team {}\n  controller:    {}\n  registry:      {}\n", team_id,
                       controller_did, *registry_url);
  });
  return {};
}

// ---- member certificates ----

struct addMemberOptions {
  std::string team;
  std::string ns;
  std::string member;
  std::string did;
  std::string alias;
  bool local = false;
  bool global = false;
  std::string lifetime = "ephemeral";
  std::string did_vrel;
  std::string address;
};

base::Result<std::string> resolveTeamAddMemberLifetime(Command& cmd, const addMemberOptions& o) {
  if (o.global && o.local) return base::Fail(usage("--global and --local cannot be used together"));
  if (o.global) return std::string("persistent");
  if (o.local || !cmd.Changed("lifetime")) return std::string("ephemeral");
  std::string l = vrelid::NormalizeLifetime(o.lifetime);
  if (l == "ephemeral" || l == "persistent") return l;
  return base::Fail(usage(fmt::format(
      "invalid --lifetime {} (compatibility values: \"persistent\" or \"ephemeral\"; canonical "
      "flags: --global or --local)",
      base::Quote(o.lifetime))));
}

std::string teamFetchCertificateCommand(std::string_view domain, std::string_view team,
                                        std::string_view cert_id) {
  return FormatShellCommand(std::vector<std::string>{
      "vrel", "id", "team", "fetch-cert", "--namespace", std::string(domain), "--team",
      std::string(team), "--cert-id", std::string(cert_id)});
}

base::Result<void> runTeamAddMember(App& app, Command& cmd, const addMemberOptions& o) {
  std::string lifetime = TRY(resolveTeamAddMemberLifetime(cmd, o));
  std::string team = teamName(o.team);
  std::string domain = vrelconfig::NormalizeDomain(o.ns);
  std::string member = base::Trimmed(o.member), did = base::Trimmed(o.did);
  std::string alias = base::Trimmed(o.alias), did_vrel = base::Trimmed(o.did_vrel);
  std::string address = base::Trimmed(o.address);
  TRY(RefuseControlCharacters("alias", alias));
  if (auto checked = vrelid::Alias::Parse(alias); !alias.empty() && !checked) {
    return base::Fail(usage(fmt::format("--alias: {}", checked.error().Message())));
  }
  if (team.empty()) return base::Fail(usage("--team is required"));
  if (domain.empty()) return base::Fail(usage("--namespace is required"));
  if (member.empty() && did.empty())
    return base::Fail(usage("one of --member or --did is required"));
  if (!member.empty() && !did.empty()) {
    return base::Fail(usage("--member and --did are mutually exclusive"));
  }
  if (!did.empty()) {
    if (alias.empty()) return base::Fail(usage("--alias is required when using --did"));
    if (!address.empty() && lifetime != "persistent") {
      return base::Fail(usage("--address requires --global when using --did"));
    }
    if (!address.empty() && did_vrel.empty()) {
      return base::Fail(usage("--did-vrel is required when --address is set"));
    }
  }
  std::string team_id = vrelid::BuildTeamID(domain, team);
  auto team_key = vrelconfig::LoadTeamKey(domain, team);
  if (!team_key) return base::Fail(workspace::TeamKeyLoadError(team_id, domain, team_key.error()));
  base::Context ctx = app.Ctx().WithTimeout(kRegistryLimit);
  vrelid::RegistryClient client = TRY(NewConfiguredRegistryClient());
  std::string registry_url = base::Trimmed(client.defaultRegistryURL());
  std::string member_did_key, member_did_vrel, member_address, cert_alias;
  if (!member.empty()) {
    workspace::ParsedAddress parsed = TRY(workspace::ParseMemberAddress(member));
    auto record = client.GetNamespaceAddressAt(ctx, registry_url, parsed.domain, parsed.name);
    if (!record) {
      return base::Fail(base::Errorf("resolve member address {}: {}", member, record.error()));
    }
    member_did_key = base::Trimmed(record->current_did_key);
    member_did_vrel = base::Trimmed(record->did_vrel);
    member_address = member;
    cert_alias = parsed.name;
    lifetime = "persistent";
  } else {
    member_did_key = did;
    member_did_vrel = did_vrel;
    member_address = address;
    cert_alias = alias;
    TRY(workspace::ValidateMemberAddressForCertificate(ctx, &client, registry_url, address,
                                                       did_vrel, did));
  }
  // An alias names one member of the team: another member's alias is not handed out twice.
  if (auto holder = client.ResolveTeamMember(ctx, registry_url, domain, team, cert_alias)) {
    std::string held_vrel = base::Trimmed(holder->member_did_vrel);
    bool same = !held_vrel.empty() && !member_did_vrel.empty()
                    ? held_vrel == member_did_vrel
                    : base::Trimmed(holder->member_did_key) == member_did_key;
    if (!same) {
      std::string who = base::Trimmed(holder->member_address);
      if (who.empty()) who = base::Trimmed(holder->member_did_key);
      return base::Fail(usage(fmt::format(
          "alias {} is already held in team {} by {}; use another alias, or remove that member "
          "first with `vrel id team remove-member`",
          base::Quote(cert_alias), team_id, who)));
    }
  } else if (const auto* re = holder.error().As<vrelid::RegistryError>();
             re == nullptr || re->status_code != 404) {
    return base::Fail(
        base::Errorf("check alias {} in {}: {}", base::Quote(cert_alias), team_id, holder.error()));
  }
  vrelid::TeamCertificate cert =
      TRY(vrelid::SignTeamCertificate(*team_key, team_id, member_did_key, member_did_vrel,
                                      member_address, cert_alias, "", lifetime));
  if (auto r = client.RegisterCertificate(ctx, registry_url, domain, team, &cert, *team_key); !r) {
    return base::Fail(base::Errorf("register certificate: {}", r.error()));
  }
  std::string fetch = teamFetchCertificateCommand(domain, team, cert.certificate_id);
  std::string shown = member_address.empty() ? member_did_key : member_address;
  ojson out{{"status", "added"}, {"member", shown}, {"team_id", team_id}};
  if (!member_address.empty()) out["member_address"] = member_address;
  out["certificate_id"] = cert.certificate_id;
  if (!fetch.empty()) out["fetch_command"] = fetch;
  PrintOutput(app, out, [&] {
    std::string text = line("Status:", "added") + line("Team:", team_id) + line("Member:", shown) +
                       line("Certificate:", cert.certificate_id);
    if (!fetch.empty()) text += line("Fetch:", fetch);
    return text;
  });
  return {};
}

struct fetchCertOptions {
  std::string team;
  std::string ns;
  std::string cert_id;
  std::string registry;
  bool force = false;
};

base::Result<void> runTeamFetchCert(App& app, const fetchCertOptions& o) {
  std::string team = teamName(o.team);
  std::string domain = vrelconfig::NormalizeDomain(o.ns);
  std::string cert_id = base::Trimmed(o.cert_id);
  if (team.empty()) return base::Fail(usage("--team is required"));
  if (domain.empty()) return base::Fail(usage("--namespace is required"));
  if (cert_id.empty()) return base::Fail(usage("--cert-id is required"));
  std::string dir = TRY(vrelconfig::CurrentDir());
  std::string team_id = vrelid::BuildTeamID(domain, team);
  TRY(workspace::CheckTeamIDForPath(team_id));
  auto print = [&](std::string_view status, const vrelid::TeamCertificate& c,
                   const std::string& rel) {
    ojson out{{"status", status},
              {"team_id", team_id},
              {"alias", base::Trimmed(c.alias)},
              {"certificate_id", base::Trimmed(c.certificate_id)},
              {"cert_path", rel}};
    PrintOutput(app, out, [&] {
      return line("Status:", status) + line("Team:", team_id) +
             line("Alias:", base::Trimmed(c.alias)) +
             line("Certificate:", base::Trimmed(c.certificate_id)) + line("Path:", rel);
    });
  };
  std::string abs_path = vrelconfig::TeamCertificatePath(dir, team_id);
  auto existing = vrelconfig::LoadTeamCertificateForTeam(dir, team_id);
  if (existing && base::Trimmed(existing->certificate_id) == cert_id) {
    workspace::TeamAcceptInviteOutput rec{"accepted", team_id, base::Trimmed(existing->alias),
                                          vrelconfig::TeamCertificateRelativePath(team_id)};
    TRY(workspace::UpsertAcceptedTeamMembershipState(dir, &rec, &*existing, "", "", false));
    TRY(workspace::EnsureLocalIdentityEncryptionKeyForDir(dir));
    print("already_installed", *existing, rec.cert_path);
    return {};
  }
  if (!o.force) {
    if (existing) {
      return base::Fail(usage(fmt::format(
          "team certificate already exists at {} with certificate_id {}; use --force to overwrite",
          abs_path, base::Trimmed(existing->certificate_id))));
    }
    if (!vrelconfig::IsNotExist(existing.error())) {
      return base::Fail(base::Errorf(
          "existing team certificate at {} could not be read: {} (use --force to overwrite)",
          abs_path, existing.error()));
    }
  }
  auto key = vrelid::LoadSigningKey(vrelconfig::WorktreeSigningKeyPath(dir));
  if (!key) {
    return base::Fail(base::Errorf(
        "load local signing key: {} (run `vrel id create` first on this machine)", key.error()));
  }
  vrelid::RegistryClient client = TRY(NewConfiguredRegistryClient());
  std::string registry_url;
  if (!base::IsBlank(o.registry)) {
    if (auto r = client.SetFallbackRegistryURL(base::Trimmed(o.registry)); !r) {
      return base::Fail(base::Errorf("invalid --registry: {}", r.error()));
    }
    registry_url = base::Trimmed(o.registry);
  } else {
    registry_url = base::Trimmed(client.defaultRegistryURL());
  }
  base::Context ctx = app.Ctx().WithTimeout(kRegistryLimit);
  auto cert = client.FetchTeamCertificate(ctx, registry_url, domain, team, cert_id, *key);
  if (!cert) return base::Fail(base::Errorf("fetch certificate: {}", cert.error()));
  if (base::Trimmed(cert->team_id) != team_id) {
    return base::Fail(fmt::format("fetched certificate team_id {} does not match requested {}",
                                  base::Quote(base::Trimmed(cert->team_id)), base::Quote(team_id)));
  }
  std::string rel = TRY(vrelconfig::SaveTeamCertificateForTeam(dir, team_id, *cert));
  workspace::TeamAcceptInviteOutput rec{"accepted", team_id, base::Trimmed(cert->alias), rel};
  TRY(workspace::UpsertAcceptedTeamMembershipState(dir, &rec, &*cert, registry_url, "", false));
  TRY(workspace::EnsureLocalIdentityEncryptionKeyForDir(dir));
  print("installed", *cert, rel);
  return {};
}

}  // namespace

base::Result<void> RunTeamRemoveMember(App& app, const TeamRemoveMemberOptions& o) {
  std::string team = teamName(o.team);
  std::string domain = vrelconfig::NormalizeDomain(o.ns);
  std::string member = base::Trimmed(o.member);
  if (team.empty()) return base::Fail(usage("--team is required"));
  if (domain.empty()) return base::Fail(usage("--namespace is required"));
  if (member.empty()) return base::Fail(usage("--member is required"));
  std::string team_id = vrelid::BuildTeamID(domain, team);
  auto team_key = vrelconfig::LoadTeamKey(domain, team);
  if (!team_key) {
    return base::Fail(base::Errorf("load team key for {}: {}", team_id, team_key.error()));
  }
  vrelid::RegistryClient client = TRY(NewConfiguredRegistryClient());
  std::string registry_url = base::Trimmed(o.registry);
  if (registry_url.empty()) {
    if (auto dir = vrelconfig::CurrentDir()) {
      if (auto id = vrelconfig::LoadWorktreeIdentityFromDir(*dir)) {
        registry_url = base::Trimmed(id->identity.registry_url);
      }
    }
  }
  if (registry_url.empty()) registry_url = base::Trimmed(client.defaultRegistryURL());
  base::Context ctx = app.Ctx().WithTimeout(kRegistryLimit);
  workspace::ParsedAddress parsed = TRY(workspace::ParseMemberAddress(member));
  auto ref = client.ResolveTeamMember(ctx, registry_url, domain, team, parsed.name);
  if (!ref) {
    return base::Fail(
        base::Errorf("resolve team member {} in {}: {}", parsed.name, team_id, ref.error()));
  }
  // The alias alone names a member of the team; the address must name that same member, domain
  // included, so that another namespace's "alice" never revokes this team's "alice".
  std::string ref_address = base::Trimmed(ref->member_address);
  if (!ref_address.empty()) {
    auto want = workspace::ParseMemberAddress(ref_address);
    if (!want || want->domain != parsed.domain || want->name != parsed.name) {
      return base::Fail(fmt::format("team member {} in {} has address {}, not {}", parsed.name,
                                    team_id, ref_address, member));
    }
  } else if (parsed.domain != domain) {
    return base::Fail(
        fmt::format("team member {} in {} has no address; use an address in {} to name it",
                    parsed.name, team_id, domain));
  }
  // A member may hold several valid certificates under its alias (it joined twice, or was
  // added again): every one of them is revoked, and the member is removed only once the
  // registry names no certificate for the alias any more.
  std::string alias = base::Trimmed(ref->alias).empty() ? parsed.name : base::Trimmed(ref->alias);
  std::set<std::string> revoked;
  auto revokeOne = [&](const std::string& id) -> base::Result<void> {
    if (revoked.contains(id)) {
      return base::Fail(fmt::format(
          "revoke certificate {}: the registry still lists it as valid after revoking it", id));
    }
    if (auto r = client.RevokeCertificate(ctx, registry_url, domain, team, id, *team_key); !r) {
      return base::Fail(base::Errorf("revoke certificate: {}", r.error()));
    }
    revoked.insert(id);
    return {};
  };
  TRY(revokeOne(base::Trimmed(ref->certificate_id)));
  constexpr int kMaxRounds = 16;
  for (int round = 0;; ++round) {
    auto active = client.ListCertificates(ctx, registry_url, domain, team, true);
    if (!active) {
      return base::Fail(base::Errorf(
          "list certificates of {} after revoking {}: {} (rerun the command to finish removing "
          "the member)",
          team_id, base::Join(std::vector<std::string>(revoked.begin(), revoked.end()), ", "),
          active.error()));
    }
    std::vector<std::string> left;
    for (const auto& c : *active) {
      if (base::Trimmed(c.alias) == alias && base::Trimmed(c.revoked_at).empty()) {
        left.push_back(base::Trimmed(c.certificate_id));
      }
    }
    if (left.empty()) break;
    if (round == kMaxRounds) {
      return base::Fail(fmt::format("team member {} in {} still holds valid certificates: {}",
                                    alias, team_id, base::Join(left, ", ")));
    }
    for (const auto& id : left) TRY(revokeOne(id));
  }
  PrintOutput(
      app, ojson{{"status", "removed"}, {"team_id", team_id}, {"member_address", member}}, [&] {
        return line("Status:", "removed") + line("Team:", team_id) + line("Member:", member);
      });
  return {};
}

namespace {

struct requestOptions {
  std::string team;
  std::string alias;
};

base::Result<void> runTeamRequest(App& app, const requestOptions& o) {
  std::string team_id = base::Trimmed(o.team);
  std::string alias = base::Trimmed(o.alias);
  TRY(RefuseControlCharacters("alias", alias));
  if (team_id.empty()) return base::Fail(usage("--team is required"));
  if (alias.empty()) return base::Fail(usage("--alias is required"));
  if (auto checked = vrelid::Alias::Parse(alias); !checked) {
    return base::Fail(usage(fmt::format("--alias: {}", checked.error().Message())));
  }
  auto parts = vrelid::ParseTeamID(team_id);
  if (!parts) {
    return base::Fail(
        usage(fmt::format("invalid --team {}: {}", base::Quote(team_id), parts.error().Message())));
  }
  std::string dir = TRY(vrelconfig::CurrentDir());
  auto key = vrelid::LoadSigningKey(vrelconfig::WorktreeSigningKeyPath(dir));
  if (!key) {
    if (vrelconfig::IsNotExist(key.error())) {
      return base::Fail(usage("current identity has no local signing key"));
    }
    return base::Fail(base::Errorf("load signing key: {}", key.error()));
  }
  std::string did_key = didOfKey(*key);
  std::vector<std::string> words{"vrel",   "id",        "team",        "add-member",
                                 "--team", parts->name, "--namespace", parts->domain,
                                 "--did",  did_key,     "--alias",     alias};
  std::string did_vrel, address;
  auto identity = vrelconfig::ResolveIdentity(dir);
  if (!identity && !vrelconfig::IsNotExist(identity.error())) {
    return base::Fail(identity.error());
  }
  if (identity) {
    TRY(ValidateResolvedIdentity(&*identity));
    if (base::Trimmed(identity->lifetime) == "persistent") {
      did_vrel = base::Trimmed(identity->stable_id);
      address = base::Trimmed(identity->address);
      if (did_vrel.empty() || address.empty()) {
        return base::Fail(
            usage("current global identity is missing stable_id or address; restore "
                  ".vrel/identity.yaml or run `vrel id create` again"));
      }
      for (const std::string& w :
           std::vector<std::string>{"--global", "--did-vrel", did_vrel, "--address", address}) {
        words.push_back(w);
      }
    }
  }
  std::string command = FormatShellCommand(words);
  ojson out{{"command", command},      {"team_id", team_id}, {"team", parts->name},
            {"domain", parts->domain}, {"did_key", did_key}, {"alias", alias}};
  if (!did_vrel.empty()) out["did_vrel"] = did_vrel;
  if (!address.empty()) out["address"] = address;
  PrintOutput(app, out, [&] { return base::Trimmed(command) + "\n"; });
  return {};
}

}  // namespace

void AddIDTeamAdminCommands(Command& team, App& app) {
  auto* create_opts = team.Make<TeamCreateOptions>();
  auto& create =
      team.AddCommand("create", "Protocol/admin: create a customer-controlled VRELID team");
  create.Flags().String("name", &create_opts->name, "Team name");
  create.Flags().String("namespace", &create_opts->ns, "Namespace domain");
  create.Flags().String("display-name", &create_opts->display_name, "Team display name");
  create.Flags().String("registry", &create_opts->registry, "Registry origin override");
  create.run = [&app, create_opts](Invocation&) { return RunTeamCreate(app, *create_opts); };

  auto* am = team.Make<addMemberOptions>();
  auto& add_member =
      team.AddCommand("add-member", "Protocol/admin: add a member by signing a team certificate");
  add_member.Flags().String("team", &am->team, "Team name");
  add_member.Flags().String("namespace", &am->ns, "Namespace domain");
  add_member.Flags().String("member", &am->member, "Member address (e.g. example.com/alice)");
  add_member.Flags().String("did", &am->did, "Member did:key for direct certificate issuance");
  add_member.Flags().String("alias", &am->alias, "Alias to use with --did");
  add_member.Flags().Bool("local", &am->local,
                          "Issue a local workspace member certificate for --did (default)");
  add_member.Flags().Bool("global", &am->global, "Issue a global member certificate for --did");
  Flag& lifetime = add_member.Flags().String(
      "lifetime", &am->lifetime, "Compatibility alias: certificate storage lifetime for --did");
  lifetime.hidden = true;
  lifetime.default_text = "ephemeral";
  add_member.Flags().String("did-vrel", &am->did_vrel, "Optional stable did:vrel when using --did");
  add_member.Flags().String("address", &am->address,
                            "Global member address when using --did; must resolve to --did-vrel");
  add_member.run = [&app, am](Invocation& i) { return runTeamAddMember(app, *i.command, *am); };

  auto* fc = team.Make<fetchCertOptions>();
  auto& fetch = team.AddCommand(
      "fetch-cert", "Protocol/admin bridge: fetch and install an approved team certificate");
  fetch.Flags().String("team", &fc->team, "Team name");
  fetch.Flags().String("namespace", &fc->ns, "Namespace domain");
  fetch.Flags().String("cert-id", &fc->cert_id, "Certificate id");
  fetch.Flags().String("registry", &fc->registry, "Registry origin override");
  fetch.Flags().Bool("force", &fc->force, "Overwrite an existing local certificate for the team");
  fetch.run = [&app, fc](Invocation&) { return runTeamFetchCert(app, *fc); };

  auto* rm = team.Make<TeamRemoveMemberOptions>();
  auto& remove = team.AddCommand("remove-member",
                                 "Protocol/admin: remove a member by revoking a team certificate");
  remove.Flags().String("team", &rm->team, "Team name");
  remove.Flags().String("namespace", &rm->ns, "Namespace domain");
  remove.Flags().String("member", &rm->member, "Member address (e.g. example.com/alice)");
  remove.Flags().String("registry", &rm->registry, "Registry origin override");
  remove.run = [&app, rm](Invocation&) { return RunTeamRemoveMember(app, *rm); };

  auto* rq = team.Make<requestOptions>();
  auto& request = team.AddCommand(
      "request", "Protocol/admin bridge: print the add-member command the team owner should run");
  request.Flags().String("team", &rq->team, "Canonical team ID (<name>:<domain>)");
  request.Flags().String("alias", &rq->alias, "Suggested alias for the new team membership");
  request.run = [&app, rq](Invocation&) { return runTeamRequest(app, *rq); };

  AddIDTeamCloudCommands(team, app);

  auto* del = team.Make<deleteOptions>();
  auto& del_cmd = team.AddCommand(
      "delete", "Protocol/admin: delete an VRELID team using the namespace controller key");
  del_cmd.long_help =
      "Protocol/admin: delete an VRELID team using the local namespace controller key.\n\n"
      "Delete-team requires the team's active certificates to be revoked first. It\ndoes not "
      "delete the namespace or any unrelated address claims.";
  del_cmd.Flags().String("team", &del->team, "Team name");
  del_cmd.Flags().String("namespace", &del->ns, "Namespace domain");
  del_cmd.Flags().String("registry", &del->registry, "Registry origin override");
  del_cmd.Flags().String("reason", &del->reason,
                         "Optional deletion reason recorded by the registry");
  del_cmd.run = [&app, del](Invocation&) { return runTeamDelete(app, *del); };
}

}  // namespace vrelcli
