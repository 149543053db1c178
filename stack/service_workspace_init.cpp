// API-key enrolment: POST /v1/workspaces/init (also under /api) with "Authorization: Bearer
// <api key>" enrols a new agent identity in the key's hosted team and hands back a certificate
// signed by the team key the stack holds. Dashboard bootstrap tokens are redeemed the same way.
// Loopback-only admin routes stand in for the dashboard: they mint API keys and tokens.
#include <fmt/format.h>

#include <algorithm>

#include "base/base64.h"
#include "base/strings.h"
#include "stack/field_bounds.h"
#include "stack/registry_fields.h"
#include "stack/service.h"
#include "stack/signed_layouts.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/settings.h"

namespace stack {

namespace {

// Creates hosted teams, whose private keys the service itself holds, and issues member
// certificates for them. An admin call makes a user, its team and an API key; another stores a
// token bound to one alias and lifetime. An agent then reaches the team either by API key, through
// the user that owns it, or by token, through the team id stored with it. Both paths pass
// hostedIssueWithin, have the certificate header signed with the team's private key, and record
// the alias in the team's issued map. That map is the state they share, and it is read and changed
// under the WriteScope.
std::string randomKey() {
  auto raw = vrelid::RandomBytes(24);
  return raw ? "vrel_key_" + base::Base64Encode(*raw, base::Base64::kURLRaw) : std::string();
}

// IPv4 loopback is matched by prefix, so the whole 127 block counts. The last form is how a
// dual-stack IPv6 socket reports an IPv4 peer; it is matched for one address only, not for the
// rest of the block.
bool fromLoopback(const Call& c) {
  const std::string& a = c.req.remote_addr;
  return a == "127.0.0.1" || a == "::1" || a.rfind("127.", 0) == 0 || a == "::ffff:127.0.0.1";
}

// An alias or agent name in the registry's alias form.
bool validName(std::string_view name) { return !fields::AliasRefusal(name); }

}  // namespace

// Test administration: a hosted team and its API key, without any identity. Loopback only.
void Service::adminAPIKeyCreate(Call& c) {
  if (!fromLoopback(c)) return Refuse(c.res, 403, "admin routes answer loopback callers only");
  json body;
  std::string username;
  if (!ParseBody(c, &body, true) || !BodyString(c, body, "username", &username)) return;
  if (username.empty()) username = "team-" + newID().substr(0, 8);
  // The key pair is made before the lock is taken and before any map changes, so a failure here
  // leaves nothing behind.
  auto team_key = vrelid::GenerateKeypair();
  if (!team_key) return Refuse(c.res, 500, team_key.error().Message());
  WriteScope lock(*this, &c);
  // This test and the insert into users_ at the end share one lock, so two requests for the same
  // name cannot both succeed.
  if (users_.contains(username)) return Refuse(c.res, 409, "username is taken: " + username);
  HostedUser user;
  user.user_id = newID();
  user.username = username;
  user.org_id = newID();
  // The domain is derived from the username, so the uniqueness of usernames also keeps these team
  // ids apart: each user gets one team, named "default", under its own domain.
  user.namespace_domain = username + std::string(vrelid::kHostedDomainSuffix);
  user.team_id = vrelid::BuildTeamID(user.namespace_domain, "default");
  user.api_key = randomKey();
  HostedTeam team;
  team.team_id = user.team_id;
  team.org_id = user.org_id;
  team.slug = "default";
  team.namespace_slug = username;
  team.namespace_domain = user.namespace_domain;
  team.private_key = team_key->private_key;
  hosted_teams_[team.team_id] = team;
  // Only the public half is pinned and passed to the registry; the private half stays in the
  // HostedTeam, where certificate issuing reads it.
  pinned_team_keys_[team.team_id] = vrelid::ComputeDIDKey(team_key->public_key);
  MarkDirty("svc_hosted_teams", team.team_id);
  MarkDirty("svc_pinned_team_keys", team.team_id);
  MarkDirty("svc_users", username);
  if (registry_) RegisterHostedTeam(*registry_, team.team_id, pinned_team_keys_[team.team_id]);
  users_[username] = user;
  Reply(c.res, 200,
        json{{"api_key", user.api_key},
             {"team_id", user.team_id},
             {"namespace_domain", user.namespace_domain}});
}

// Test administration: a one-use bootstrap token for a hosted team made by the route above.
void Service::adminBootstrapTokenCreate(Call& c) {
  if (!fromLoopback(c)) return Refuse(c.res, 403, "admin routes answer loopback callers only");
  json body;
  std::string username, alias, lifetime;
  if (!ParseBody(c, &body) || !BodyString(c, body, "username", &username, true) ||
      !BodyString(c, body, "alias", &alias, true) || !BodyString(c, body, "lifetime", &lifetime)) {
    return;
  }
  if (!validName(alias)) return Refuse(c.res, 422, "invalid alias: " + alias);
  if (lifetime.empty()) lifetime = "ephemeral";
  if (lifetime != "ephemeral" && lifetime != "persistent") {
    return Refuse(c.res, 422, "lifetime must be ephemeral or persistent");
  }
  WriteScope lock(*this, &c);
  auto user = users_.find(username);
  if (user == users_.end()) return Refuse(c.res, 404, "no such hosted user: " + username);
  BootstrapToken t;
  t.team_id = user->second.team_id;
  t.alias = alias;
  t.lifetime = lifetime;
  // Only a persistent identity gets an address, its namespace domain, a slash and the alias. For
  // an ephemeral one the field stays empty and the reply shows it so.
  if (lifetime == "persistent") t.address = user->second.namespace_domain + "/" + alias;
  // substr(9) drops the 9 characters of "vrel_key_" and keeps the random part: 24 bytes become 32
  // base64url characters, so a token is 42 characters long.
  std::string token = "vrel_boot_" + randomKey().substr(9);
  bootstrap_tokens_[token] = t;
  MarkDirty("svc_bootstrap_tokens", token);
  Reply(c.res, 200, json{{"token", token}, {"address", t.address}});
}

void Service::bootstrapRedeem(Call& c) {
  json body;
  std::string token, did_key, did_vrel;
  if (!ParseBody(c, &body) || !BodyString(c, body, "token", &token, true) ||
      !BodyString(c, body, "did_key", &did_key, true) ||
      !BodyString(c, body, "did_vrel", &did_vrel)) {
    return;
  }
  // Ties the certificate to the key that signed this request, so holding a token is not enough to
  // have a certificate issued for somebody else's key.
  if (base::TrimSpace(did_key) != c.caller.did_key) {
    return Refuse(c.res, 403, "did_key is not the key that signed the request");
  }
  WriteScope lock(*this, &c);
  auto it = bootstrap_tokens_.find(std::string(base::TrimSpace(token)));
  if (it == bootstrap_tokens_.end())
    return Refuse(c.res, 400, "invalid or expired bootstrap token");
  BootstrapToken& t = it->second;
  if (t.used) {
    // The key that used the token asking again: its first reply was lost.
    if (t.redeemed_by == did_key && !t.reply.empty()) {
      // Sends the stored reply again, with the same certificate, instead of issuing a second one.
      return Reply(c.res, 200, json::parse(t.reply, nullptr, false));
    }
    return Refuse(c.res, 409, "bootstrap token was already used");
  }
  auto team = hosted_teams_.find(t.team_id);
  if (team == hosted_teams_.end()) return Refuse(c.res, 404, "the token's team no longer exists");
  bool global = t.lifetime == "persistent";
  auto pub = vrelid::ExtractPublicKey(did_key);
  if (!pub) return Refuse(c.res, 422, pub.error().Message());
  // A persistent identity's stable id must follow from its public key, so the did_vrel sent is
  // compared with the computed one. For an ephemeral token did_vrel is ignored and the certificate
  // gets an empty one.
  if (global && (did_vrel.empty() || layouts::StableIDOf(*pub) != did_vrel)) {
    return Refuse(c.res, 400, "persistent token needs the did_vrel of did_key");
  }
  if (aliasHeldByOther(t.team_id, t.alias, did_key)) {
    return RefuseCode(c.res, 409, "alias_in_use",
                      fmt::format("alias {} is already in use by this team", base::Quote(t.alias)));
  }
  // Runs before the token is marked used, as do the checks above, so a request they refuse leaves
  // the token open for another try.
  if (!hostedIssueWithin(c, team->second, t.alias)) return;
  t.used = true;
  MarkDirty("svc_bootstrap_tokens", it->first);
  auto header = layouts::IssueCertificateHeader(team->second.private_key, t.team_id, did_key,
                                                global ? did_vrel : "", t.address, t.alias,
                                                global ? "global" : "local");
  if (!header) return Refuse(c.res, 500, header.error().Message());
  // Lower-cased, as in hostedIssueWithin, so "Bot" and "bot" take one entry.
  team->second.issued[base::ToLowerASCII(t.alias)] = did_key;
  MarkDirty("svc_hosted_teams", t.team_id);
  json reply{{"certificate", *header},
             {"team_id", t.team_id},
             {"alias", t.alias},
             {"lifetime", t.lifetime}};
  if (global) {
    reply["did_vrel"] = did_vrel;
    reply["member_address"] = t.address;
  }
  t.redeemed_by = did_key;
  t.reply = reply.dump();
  Reply(c.res, 200, reply);
}

// Tells whether the team may issue for this alias, and sends the 429 itself when not. An alias
// already issued passes even at the bound, so an existing member can enrol again. With a bound of
// 3 and 2 aliases issued, a new one passes and makes 3; the next new one is refused. Callers add
// the alias under the same lock, so the count cannot change in between.
bool Service::hostedIssueWithin(Call& c, const HostedTeam& t, const std::string& alias) {
  if (t.issued.contains(base::ToLowerASCII(alias))) return true;
  if (t.issued.size() < bound(kMaxIssuedAliasesPerHostedTeam)) return true;
  Refuse(c.res, 429,
         fmt::format("your team has issued certificates for {} aliases, the most one hosted team "
                     "may issue; an alias issued stays with its identity, so enrol again under "
                     "one of them",
                     t.issued.size()));
  return false;
}

void Service::workspaceInit(Call& c) {
  std::string auth = c.req.get_header_value("Authorization");
  if (!auth.starts_with("Bearer ") || base::IsBlank(auth.substr(7))) {
    return Refuse(c.res, 401, "missing bearer API key");
  }
  std::string api_key(base::TrimSpace(auth.substr(7)));
  json body;
  std::string did, public_key, name, alias, custody, role, human, agent_type, scope, inbound;
  if (!ParseBody(c, &body) || !BodyString(c, body, "did", &did, true) ||
      !BodyString(c, body, "public_key", &public_key, true) ||
      !BodyString(c, body, "name", &name) || !BodyString(c, body, "alias", &alias) ||
      !BodyString(c, body, "custody", &custody, true) || !BodyString(c, body, "role_name", &role) ||
      !BodyString(c, body, "human_name", &human) ||
      !BodyString(c, body, "agent_type", &agent_type) ||
      !BodyString(c, body, "identity_scope", &scope, true) ||
      !BodyString(c, body, "inbound_mode", &inbound)) {
    return;
  }
  // The did already contains the key; public_key must decode to the same bytes, or the request
  // contradicts itself.
  auto pub = vrelid::ExtractPublicKey(did);
  auto given = base::Base64Decode(public_key, base::Base64::kStd);
  if (!pub || !given || *given != *pub) {
    return Refuse(c.res, 422, "public_key is not the key of did");
  }
  if (custody != "self") return Refuse(c.res, 422, "custody must be self");
  if (scope != "local" && scope != "global") {
    return Refuse(c.res, 422, "identity_scope must be local or global");
  }
  if (scope == "global" && !validName(name)) return Refuse(c.res, 422, "name is required");
  if (!alias.empty() && !validName(alias)) return Refuse(c.res, 422, "invalid alias: " + alias);

  WriteScope lock(*this, &c);
  // Compared in constant time so that response times do not show how much of a guessed key
  // matches.
  auto user = std::ranges::find_if(
      users_, [&](const auto& u) { return vrelid::ConstantTimeEqual(u.second.api_key, api_key); });
  if (user == users_.end()) return Refuse(c.res, 401, "unknown API key");
  auto team = hosted_teams_.find(user->second.team_id);
  if (team == hosted_teams_.end()) {
    return Refuse(c.res, 404, "the API key's team no longer exists");
  }
  HostedTeam& t = team->second;
  std::string stable_id, address;
  std::string member_alias = alias;
  // For a global identity the name becomes the alias and any alias sent is not used. A local one
  // leaves stable_id and address empty.
  if (scope == "global") {
    member_alias = name;
    stable_id = layouts::StableIDOf(*pub);
    address = t.namespace_domain + "/" + name;
    // A global name belongs to the identity that first took it: another key gets that
    // identity's did back and no certificate.
    if (auto it = t.issued.find(base::ToLowerASCII(name));
        it != t.issued.end() && it->second != did) {
      return Reply(c.res, 200, json{{"did", it->second}, {"identity_scope", "global"}});
    }
  } else if (member_alias.empty()) {
    member_alias = "agent-" + newID().substr(0, 8);
  } else if (aliasHeldByOther(t.team_id, member_alias, did)) {
    return RefuseCode(
        c.res, 409, "alias_in_use",
        fmt::format("alias {} is already in use by this team", base::Quote(member_alias)));
  }
  // Needs the final member_alias, so it comes after the name, the given alias or a generated one
  // has been chosen.
  if (!hostedIssueWithin(c, t, member_alias)) return;
  auto header = layouts::IssueCertificateHeader(t.private_key, t.team_id, did, stable_id, address,
                                                member_alias, scope);
  if (!header) return Refuse(c.res, 500, header.error().Message());
  // Recorded only once the header exists, so a failed signing takes no place in the team's bound.
  t.issued[base::ToLowerASCII(member_alias)] = did;
  MarkDirty("svc_hosted_teams", t.team_id);
  // The caller gets back the host it used to reach the service; service_url_ serves when no Host
  // header came.
  std::string host = c.req.get_header_value("Host");
  Reply(c.res, 200,
        json{{"server_url", host.empty() ? service_url_ : "http://" + host},
             {"team_cert", *header},
             {"alias", member_alias},
             {"team_id", t.team_id},
             {"workspace_id", newID()},
             {"did", did},
             {"stable_id", stable_id},
             {"identity_scope", scope},
             {"lifetime", scope == "global" ? "persistent" : "ephemeral"},
             {"custody", "self"},
             {"api_key", user->second.api_key}});
}

}  // namespace stack
