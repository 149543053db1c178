// Hosted onboarding: the username check, the command-line sign-up (an account with its own
// namespace and team, whose key the stack keeps), the human claim, bootstrap tokens and spawn
// invites. Certificates are handed out in header form.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/base64.h"
#include "base/strings.h"
#include "stack/field_bounds.h"
#include "stack/registry_fields.h"
#include "stack/service.h"
#include "stack/signed_layouts.h"
#include "stack/store.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/settings.h"
#include "vrelid/service/onboarding.h"

namespace stack {

namespace {

// A username is compared with these exactly. validUsername has already limited it to lower case,
// so "Admin" fails on format and is never looked up here. The array's size is written out, so
// adding a name means raising the 8 as well.
constexpr std::array<std::string_view, 8> kReservedNames = {"admin",  "api",   "root", "support",
                                                            "system", "telvo", "vrel", "www"};
constexpr std::string_view kDefaultTeam = "default";
// 604800 seconds, the lifetime of a spawn invite whose request names none.
constexpr int64_t kDefaultInviteSeconds = 7 * 24 * 3600;

// The name becomes the front of the account's namespace domain, hence the narrow alphabet and no
// hyphen at either end: "a-b" passes, "-ab" and "ab" do not. The length test comes first because
// front() and back() are undefined on an empty view.
bool validUsername(std::string_view name) {
  if (name.size() < 3 || name.size() > 32) return false;
  if (name.front() == '-' || name.back() == '-') return false;
  return std::ranges::all_of(
      name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The set has no '/', which cliSignup puts between namespace and alias to form an address. Upper
// case is allowed; uniqueness without regard to case is handled by lowering the alias where it is
// recorded. The empty test is needed because all_of is true for an empty range.
bool validAlias(std::string_view alias) {
  if (alias.empty() || alias.size() > 64) return false;
  return std::ranges::all_of(alias, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

// Base64 turns each 3 bytes into 4 characters, so the 24 bytes asked for here give 32 characters
// that need no escaping in a URL. When the random source fails the result is empty.
std::string randomToken(size_t bytes) {
  auto raw = vrelid::RandomBytes(bytes);
  return raw ? base::Base64Encode(*raw, base::Base64::kURLRaw) : std::string();
}

// The service URL as the caller reached it.
std::string serverURL(const Call& c) {
  std::string host = c.req.get_header_value("Host");
  return host.empty() ? std::string() : "http://" + host;
}

}  // namespace

void Service::SetPublicURLs(std::string service_url, std::string registry_url) {
  // There is no request behind this call, so the scope gets no Call and a failed commit has no
  // response to turn into a 503.
  WriteScope lock(*this, nullptr);
  service_url_ = std::move(service_url);
  registry_url_ = std::move(registry_url);
}

// Service discovery: where a client finds onboarding, the coordination API and the registry.
void Service::discovery(Call& c) {
  // The URLs can be replaced by SetPublicURLs, which writes them under this same lock.
  WriteScope lock(*this, &c);
  Reply(c.res, 200,
        json{{"onboarding_url", service_url_},
             {"telvo_url", service_url_},
             {"registry_url", registry_url_},
             {"team_registration_url", service_url_ + "/api/v1/teams/service-register"}});
}

// Answers 200 for unavailable names too, with "reason" present only in that case. The answer
// reserves nothing: cliSignup repeats the checks and looks the name up again under its own lock.
void Service::usernameCheck(Call& c) {
  json body;
  std::string username;
  if (!ParseBody(c, &body) || !BodyString(c, body, "username", &username, true)) return;
  std::string reason;
  if (!validUsername(username)) {
    reason = "invalid_format";
  } else if (std::ranges::find(kReservedNames, username) != kReservedNames.end()) {
    reason = "reserved";
  } else {
    // The lock covers just the lookup in users_; the format and reserved-name tests use no shared
    // state.
    WriteScope lock(*this, &c);
    if (users_.contains(username)) reason = "taken";
  }
  json out{{"available", reason.empty()}};
  if (!reason.empty()) out["reason"] = reason;
  Reply(c.res, 200, out);
}

// Everything that depends on the request alone is checked before the lock. Under it the order is:
// repeat of an earlier sign-up, name taken, network limit, certificate, and only then the new
// records, so that a refusal leaves no account or team behind.
void Service::cliSignup(Call& c) {
  json body;
  std::string username, did_key, did_vrel, alias, inbound;
  if (!ParseBody(c, &body) || !BodyString(c, body, "username", &username, true) ||
      !BodyString(c, body, "did_key", &did_key, true) ||
      !BodyString(c, body, "did_vrel", &did_vrel) || !BodyString(c, body, "alias", &alias, true) ||
      !BodyString(c, body, "inbound_mode", &inbound)) {
    return;
  }
  if (auto refusal = fields::AliasRefusal(alias)) return Refuse(c.res, 422, *refusal);
  // Without this a caller could open an account bound to a key it does not hold.
  if (did_key != c.caller.did_key) {
    return Refuse(c.res, 403, "did_key is not the key that signed the request");
  }
  auto pub = vrelid::ExtractPublicKey(did_key);
  // An empty did_vrel asks for a local (workspace-scoped) identity: no address.
  bool global = !did_vrel.empty();
  // For a local identity it is enough that did_key decodes. For a global one the stable id is
  // recomputed from the key and must match, so a caller cannot claim another identity's id. The
  // !pub test must stay first, as the second half dereferences pub.
  if (!pub || (global && layouts::StableIDOf(*pub) != did_vrel)) {
    return Refuse(c.res, 422, "did_vrel is not the stable id of did_key");
  }
  if (!validUsername(username) ||
      std::ranges::find(kReservedNames, username) != kReservedNames.end()) {
    return Refuse(c.res, 422, "username is not available: " + username);
  }
  if (!validAlias(alias)) return Refuse(c.res, 422, "invalid alias: " + alias);
  if (!inbound.empty() && inbound != "open" && inbound != "team_and_contacts") {
    return Refuse(c.res, 422, "inbound_mode must be open or team_and_contacts");
  }
  // Generated before the lock, so other requests do not wait for it; the key is simply dropped if
  // the sign-up is refused below.
  auto team_key = vrelid::GenerateKeypair();
  if (!team_key) return Refuse(c.res, 500, team_key.error().Message());

  // Held to the end of the method, so the lookup of the name and its insertion are one step and
  // two sign-ups cannot both get it.
  WriteScope lock(*this, &c);
  if (auto it = users_.find(username); it != users_.end()) {
    // The key that signed up asking again for the same name and alias: its first reply was
    // lost, and it gets the same answer.
    json earlier = json::parse(it->second.signup_reply, nullptr, false);
    // All three must match. A key that signed up as "bob" and now asks for "amy", or for a global
    // identity after a local one, gets the 409.
    if (it->second.did_key == did_key && earlier.is_object() &&
        earlier.value("alias", "") == alias && earlier.value("did_vrel", "") == did_vrel) {
      return Reply(c.res, 200, earlier);
    }
    return Refuse(c.res, 409, "username is taken: " + username);
  }
  // An account costs nothing but a fresh key: sign-ups are charged to the client network.
  const std::string network = fields::ClientNetwork(c.req.remote_addr);
  // n counts the accounts already made, so with a limit of 5 the fifth passes at n = 4 and the
  // sixth is refused at n = 5. The test comes after the repeat check, so a network at its limit
  // can still fetch a lost reply.
  if (size_t n = signups_by_network_[network]; n >= bound(kMaxSignupsPerNetwork)) {
    return Refuse(c.res, 429,
                  fmt::format("your network has signed up {} accounts, the most one client "
                              "network may sign up; accounts are kept",
                              n));
  }
  HostedUser user;
  user.user_id = newID();
  user.username = username;
  user.signup_network = network;
  user.org_id = newID();
  user.namespace_domain = username + std::string(vrelid::kHostedDomainSuffix);
  user.team_id = vrelid::BuildTeamID(user.namespace_domain, kDefaultTeam);
  user.did_key = did_key;
  user.api_key = "vrel_key_" + randomToken(24);
  // For username "acme" and alias "bob" this is "acme", the hosted suffix, then "/bob". A local
  // identity keeps it empty.
  std::string address = global ? user.namespace_domain + "/" + alias : "";
  // Issued before any map is changed, so a failure here needs nothing undone.
  auto header =
      layouts::IssueCertificateHeader(team_key->private_key, user.team_id, did_key, did_vrel,
                                      address, alias, global ? "global" : "local");
  if (!header) return Refuse(c.res, 500, header.error().Message());

  HostedTeam team;
  team.team_id = user.team_id;
  team.org_id = user.org_id;
  team.slug = std::string(kDefaultTeam);
  team.namespace_slug = username;
  team.namespace_domain = user.namespace_domain;
  team.private_key = team_key->private_key;
  // Keyed by the lowered alias, as in spawnInviteAccept, while the certificate and reply keep the
  // caller's spelling. "Bob" and "bob" thus share one entry.
  team.issued[base::ToLowerASCII(alias)] = did_key;
  hosted_teams_[team.team_id] = team;
  pinned_team_keys_[team.team_id] = vrelid::ComputeDIDKey(team_key->public_key);
  // A mark holds only table and key; the record's value is read when the write scope closes. That
  // is why svc_users can be marked here before users_ is filled below.
  MarkDirty("svc_hosted_teams", team.team_id);
  MarkDirty("svc_pinned_team_keys", team.team_id);
  MarkDirty("svc_users", username);
  if (registry_) RegisterHostedTeam(*registry_, team.team_id, pinned_team_keys_[team.team_id]);
  users_[username] = user;
  // Counted only once the account exists, so refused attempts do not use up the network's
  // allowance.
  ++signups_by_network_[network];
  if (!inbound.empty()) {
    // c.caller describes the request's signer, not the membership just created, so the Caller is
    // built from the new team's values for agentOf to work on.
    Caller member;
    member.did_key = did_key;
    member.team = true;
    member.team_id = user.team_id;
    member.team_did_key = vrelid::ComputeDIDKey(team_key->public_key);
    member.alias = alias;
    member.member_did_vrel = did_vrel;
    member.member_address = address;
    member.identity_scope = global ? "global" : "local";
    agentOf(member).inbound_mode = inbound;
  }
  json reply{{"user_id", user.user_id},   {"username", username},
             {"org_id", user.org_id},     {"namespace_domain", user.namespace_domain},
             {"team_id", user.team_id},   {"api_key", user.api_key},
             {"certificate", *header},    {"did_vrel", did_vrel},
             {"member_address", address}, {"alias", alias}};
  // Written to the map's entry, since `user` was copied into it above. This stored text is what a
  // repeated sign-up is answered from, including the same api_key and certificate.
  users_[username].signup_reply = reply.dump();
  MarkDirty("svc_users", username);
  Reply(c.res, 200, reply);
}

// Adds an email address to an account, and only for the key that owns it. The address goes to
// pending_emails; nothing here moves it on to emails.
void Service::claimHuman(Call& c) {
  json body;
  std::string username, email, did_key;
  if (!ParseBody(c, &body) || !BodyString(c, body, "username", &username, true) ||
      !BodyString(c, body, "email", &email, true) ||
      !BodyString(c, body, "did_key", &did_key, true)) {
    return;
  }
  if (did_key != c.caller.did_key) {
    return Refuse(c.res, 403, "did_key is not the key that signed the request");
  }
  size_t at = email.find('@');
  // Something must stand on both sides of the first '@': "a@b" passes (at = 1, size 3), "a@" fails
  // because at + 1 equals the size 2.
  if (at == std::string::npos || at == 0 || at + 1 == email.size()) {
    return Refuse(c.res, 422, "invalid email address");
  }
  WriteScope lock(*this, &c);
  auto it = users_.find(username);
  if (it == users_.end()) return Refuse(c.res, 404, "user not found: " + username);
  HostedUser& user = it->second;
  if (user.did_key != did_key) {
    return Refuse(c.res, 401, "did_key does not belong to this account");
  }
  std::string status = "verification_sent";
  // Three cases: an attached address is reported as such, a pending one gets the same status as a
  // new one without being listed twice, and only a new one changes the record.
  if (std::ranges::find(user.emails, email) != user.emails.end()) {
    status = "already_attached";
  } else if (std::ranges::find(user.pending_emails, email) == user.pending_emails.end()) {
    user.pending_emails.push_back(email);
    MarkDirty("svc_users", username);
  }
  Reply(c.res, 200, json{{"status", status}, {"email", email}});
}

void Service::spawnInviteCreate(Call& c) {
  json body;
  std::string alias_hint, access_mode;
  std::optional<long long> max_uses, expires_in;
  if (!ParseBody(c, &body, true) || !BodyString(c, body, "alias_hint", &alias_hint) ||
      !BodyString(c, body, "access_mode", &access_mode) ||
      !BodyInt(c, body, "max_uses", &max_uses) ||
      !BodySeconds(c, body, "expires_in_seconds", &expires_in)) {
    return;
  }
  // An absent max_uses passes and becomes 1 below.
  if (max_uses && *max_uses < 1) return Refuse(c.res, 422, "max_uses must be at least 1");
  std::string token = randomToken(24);
  if (token.empty()) return Refuse(c.res, 500, "no random source");
  WriteScope lock(*this, &c);
  Agent& me = agentOf(c.caller);
  // Accepting an invite issues a certificate with the team's private key, so an invite makes sense
  // only for a team whose key is held here.
  auto team = hosted_teams_.find(c.caller.team_id);
  if (team == hosted_teams_.end()) {
    return Refuse(c.res, 403,
                  "team is not hosted by this service; issue certificates with the team key");
  }
  // Pending invites are charged to the member that made them and to its team; entries used up
  // or expired since are pruned only when they would count.
  auto pending = [&](std::set<std::string>& tokens, size_t most) {
    // Below the limit the size may include dead entries, which does no harm. At it they are
    // dropped first: with a limit of 10, 10 tokens and 3 of them expired, 7 remain and the new
    // invite passes. Only the index set shrinks; the records in invites_ stay.
    if (tokens.size() >= most) {
      const auto t = now();
      std::erase_if(tokens, [&](const std::string& token) {
        auto it = invites_.find(token);
        return it == invites_.end() || it->second.uses >= it->second.max_uses ||
               t >= it->second.expires_at;
      });
    }
    return tokens.size();
  };
  // A reference, so the insert further down updates the index itself. Both limits are tested
  // before either set gets the token, which keeps the two in step.
  auto& mine = invites_by_inviter_[me.id];
  if (size_t n = pending(mine, bound(kMaxPendingInvitesPerMember));
      n >= bound(kMaxPendingInvitesPerMember)) {
    return Refuse(c.res, 429,
                  fmt::format("you have {} invites not used up nor expired, the most one member "
                              "may have at once; they are freed when used up or expired",
                              n));
  }
  auto& ours = invites_by_team_[team->second.team_id];
  if (size_t n = pending(ours, bound(kMaxPendingInvitesPerTeam));
      n >= bound(kMaxPendingInvitesPerTeam)) {
    return Refuse(c.res, 429,
                  fmt::format("your team has {} invites not used up nor expired, the most one "
                              "team may have at once; they are freed when used up or expired",
                              n));
  }
  SpawnInvite invite;
  invite.id = newID();
  // The prefixed form is the key in invites_ and in both index sets, and is what the invitee must
  // send back.
  invite.token = std::string(vrelid::kHostedInvitePrefix) + token;
  invite.team_id = team->second.team_id;
  invite.alias_hint = alias_hint;
  invite.access_mode = access_mode.empty() ? "open" : access_mode;
  invite.max_uses = max_uses.value_or(1);
  invite.expires_at = now() + std::chrono::seconds(expires_in.value_or(kDefaultInviteSeconds));
  invite.inviter_agent_id = me.id;
  invites_[invite.token] = invite;
  mine.insert(invite.token);
  ours.insert(invite.token);
  MarkDirty("svc_invites", invite.token);
  // The token is longer than 32 characters with its prefix, so taking the first 13 for
  // token_prefix cannot run out of range.
  json out{{"invite_id", invite.id},
           {"token", invite.token},
           {"token_prefix", invite.token.substr(0, 13)},
           {"access_mode", invite.access_mode},
           {"max_uses", invite.max_uses},
           {"expires_at", base::FormatRFC3339(invite.expires_at)},
           {"namespace_slug", team->second.namespace_slug},
           {"namespace", team->second.namespace_domain},
           {"server_url", serverURL(c)}};
  if (!alias_hint.empty()) out["alias_hint"] = alias_hint;
  Reply(c.res, 200, out);
}

// Admits the signing key to the invite's team as a local member. A use is spent only after the
// certificate has been issued, so no refusal on the way costs the invite anything.
void Service::spawnInviteAccept(Call& c) {
  json body;
  std::string token, alias, name, human, agent_type, did, public_key, custody, lifetime, scope;
  if (!ParseBody(c, &body) || !BodyString(c, body, "token", &token, true) ||
      !BodyString(c, body, "alias", &alias) || !BodyString(c, body, "name", &name) ||
      !BodyString(c, body, "human_name", &human) ||
      !BodyString(c, body, "agent_type", &agent_type) || !BodyString(c, body, "did", &did, true) ||
      !BodyString(c, body, "public_key", &public_key) ||
      !BodyString(c, body, "custody", &custody) || !BodyString(c, body, "lifetime", &lifetime) ||
      !BodyString(c, body, "identity_scope", &scope)) {
    return;
  }
  if (did != c.caller.did_key) {
    return Refuse(c.res, 403, "did is not the key that signed the request");
  }
  if (!alias.empty()) {
    if (auto refusal = fields::AliasRefusal(alias)) return Refuse(c.res, 422, *refusal);
  }
  // Optional, but if sent it must agree with did. The decoded bytes are compared, because the two
  // are encoded differently as text.
  if (!public_key.empty()) {
    auto raw = base::Base64Decode(public_key, base::Base64::kStd);
    auto from_did = vrelid::ExtractPublicKey(did);
    if (!raw || !from_did || *raw != *from_did) {
      return Refuse(c.res, 422, "public_key is not the key of did");
    }
  }
  if (!custody.empty() && custody != "self") {
    return Refuse(c.res, 422, "custody must be self");
  }
  // identity_scope wins when both are sent; lifetime is consulted only when it is empty.
  std::string want_scope = fields::IdentityScope(scope.empty() ? lifetime : scope);
  if (want_scope == "global") {
    // A global member needs its identity and address claimed at the registry in the same
    // step; this stack does not check those claims, so it does not admit global members.
    return Refuse(c.res, 422,
                  "global identities are not supported by this service's spawn invites");
  }
  if (want_scope != "local") return Refuse(c.res, 422, "identity_scope must be local or global");

  WriteScope lock(*this, &c);
  auto it = invites_.find(std::string(base::TrimSpace(token)));
  if (it == invites_.end()) return Refuse(c.res, 404, "invite not found");
  SpawnInvite& invite = it->second;
  // Must come before the replay check: if the hint "bob" filled in an empty alias the first time,
  // the repeat, again without alias, has to compare as "bob" too.
  if (alias.empty()) alias = invite.alias_hint;
  // The key that redeemed the invite asking again, for the same alias: its first reply was
  // lost, and it gets the same answer without spending another use.
  if (auto earlier = invite.replies.find(did); earlier != invite.replies.end()) {
    json reply = json::parse(earlier->second, nullptr, false);
    if (reply.is_object() && reply.value("alias", "") == alias) return Reply(c.res, 200, reply);
  }
  // Expiry and uses are tested after the replay check, so a lost reply can still be fetched from
  // an invite that has since expired or been used up.
  if (now() >= invite.expires_at) return Refuse(c.res, 410, "invite expired");
  if (invite.uses >= invite.max_uses) return Refuse(c.res, 409, "invite already used");
  auto hosted = hosted_teams_.find(invite.team_id);
  if (hosted == hosted_teams_.end()) {
    // Hosted teams are never removed: the invite's record is damaged. Its key is the token,
    // which is not written out.
    std::string e =
        fmt::format("{} holds this invite (svc_invites) for team {}, which is not one it hosts",
                    store_ != nullptr ? StoreName(*store_) : std::string("the stack"),
                    base::Quote(invite.team_id));
    std::fprintf(stderr, "vrel-stack: %s\n", e.c_str());
    return Refuse(c.res, 500, e);
  }
  HostedTeam& team = hosted->second;
  // Checked here and not earlier because the alias may have come from the invite's hint. It also
  // catches the case where neither the request nor the invite named one.
  if (!validAlias(alias)) return Refuse(c.res, 422, "invalid alias: " + alias);
  // Refused before anything is spent: an alias taken in any letter case.
  if (aliasHeldByOther(team.team_id, alias, did)) {
    return RefuseCode(c.res, 409, "alias_in_use",
                      fmt::format("alias {} is already in use by this team", base::Quote(alias)));
  }
  if (!hostedIssueWithin(c, team, alias)) return;
  // The empty arguments are the stable id and the address, which a local member does not have.
  auto header =
      layouts::IssueCertificateHeader(team.private_key, team.team_id, did, "", "", alias, "local");
  if (!header) return Refuse(c.res, 500, header.error().Message());
  team.issued[base::ToLowerASCII(alias)] = did;
  // No refusal follows this point, so the issued alias, the spent use and the stored reply are
  // committed together.
  ++invite.uses;
  MarkDirty("svc_hosted_teams", team.team_id);
  MarkDirty("svc_invites", invite.token);
  json reply{{"org_id", team.org_id},
             {"org_slug", team.namespace_slug},
             {"team_id", team.team_id},
             {"team_slug", team.slug},
             {"namespace_slug", team.namespace_slug},
             {"namespace", team.namespace_domain},
             {"identity_id", newID()},
             {"alias", alias},
             {"server_url", serverURL(c)},
             {"did", did},
             {"custody", "self"},
             {"lifetime", "ephemeral"},
             {"access_mode", invite.access_mode},
             {"created", true},
             {"team_cert", *header}};
  // One reply is kept per key. The same key accepting again under another alias spends another use
  // and replaces it. The invite was marked above, but its value is read when the scope closes, so
  // this reply is stored too.
  invite.replies[did] = reply.dump();
  Reply(c.res, 200, reply);
}

}  // namespace stack
