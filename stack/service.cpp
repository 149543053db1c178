#include "stack/service.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/strings.h"
#include "stack/registry_state.h"
#include "stack/service_cert.h"
#include "stack/signed_layouts.h"
#include "stack/store.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/identity/identifiers.h"

namespace stack {

Service::Service(std::shared_ptr<Registry> registry, ServiceOptions options, Store* store)
    : registry_(std::move(registry)), options_(std::move(options)), store_(store) {
  mail_store_ = store_;
  if (mail_store_ == nullptr) {
    // Mail is read from a store in any case; without the stack's, from one in memory.
    if (auto own = Store::Open(StoreOptions{.data_dir = "", .ephemeral = true})) {
      own_mail_store_ = std::move(*own);
      mail_store_ = own_mail_store_.get();
    } else {
      std::fprintf(stderr, "vrel-stack: open a store in memory: %s\n",
                   own.error().Message().c_str());
      std::abort();
    }
  }
  SetRevocationListener(*registry_, [this](const std::string& team_id, const std::string& id) {
    hub_.EndCertificate(team_id, id);
    followRenewal(team_id, id);
    releaseRemovedMember(team_id, id);
  });
}

void Service::followRenewal(const std::string& team_id, const std::string& certificate_id) {
  std::optional<RenewingCertificate> renewal =
      CertificateRenewedBy(*registry_, team_id, certificate_id);
  if (!renewal) return;
  WriteScope lock(*this, nullptr);
  auto team = teams_.find(team_id);
  if (team == teams_.end()) return;
  auto it = team->second.agents.find(renewal->alias);
  // The member known under the alias is the renewed one when it spoke with the renewed key (with
  // that certificate or another of the same key).
  if (it == team->second.agents.end() || it->second.did_key != renewal->renewed_member_did_key) {
    return;
  }
  // The member the renewed certificate spoke for is the renewing certificate's member from now
  // on: whoever looks it up by its new key (its own identity-signed reads among them) finds it
  // before it speaks with that certificate.
  Agent& a = it->second;
  const MemberKeys before = keysOf(a);
  if (a.did_key != renewal->member_did_key) {
    a.log.push_back(
        {"rotate_key", "", a.did_key, renewal->member_did_key, nowText(), team->second.did_key});
    a.did_key = renewal->member_did_key;
    a.encryption_key.clear();
    MarkAgent(a);
  }
  if (MemberKeys after = keysOf(a); !(after == before)) {
    members_.Remove(before);
    members_.Add(after);
  }
}

void Service::releaseRemovedMember(const std::string& team_id, const std::string& certificate_id) {
  std::optional<std::string> alias = RemovedMemberAlias(*registry_, team_id, certificate_id);
  if (!alias) return;  // a newer certificate carries the alias: the member stays
  WriteScope lock(*this, nullptr);
  auto team = teams_.find(team_id);
  if (team == teams_.end()) return;
  // No valid certificate carries the alias now, so the member the service knows under it is the
  // removed one: its locks go, its claimed tasks are open to the team again, and it has left
  // every chat session it was in.
  auto member = team->second.agents.find(*alias);
  if (member != team->second.agents.end()) releaseHoldings(team->second, member->second);
}

void Service::SettleRemovedMembers() {
  WriteScope lock(*this, nullptr);
  for (auto& [team_id, team] : teams_) {
    bool holds = !team.reservations.empty();
    for (const auto& [number, task] : team.tasks) holds |= task.status == "in_progress";
    if (!holds) continue;
    for (const std::string& alias : RemovedMemberAliases(*registry_, team_id)) {
      auto member = team.agents.find(alias);
      if (member != team.agents.end()) releaseHoldings(team, member->second);
    }
  }
  // Members gone from a session's team are no longer readers owed, whatever else they held.
  chatSettleGoneMembers();
}

void Service::releaseHoldings(Team& team, const Agent& a) {
  const std::string id = a.id;  // `a` may be replaced once its holdings are gone
  dropReservationsOf(team, [&](const Reservation& r) { return r.holder_agent_id == id; });
  std::string now = nowText();
  for (auto& [number, task] : team.tasks) {
    if (task.status != "in_progress" || task.assignee_agent_id != id) continue;
    task.status = "open";
    task.assignee_alias.clear();
    task.assignee_agent_id.clear();
    task.claimed_at.clear();
    task.updated_at = now;
    MarkTask(team.id, number);
  }
  // It reads no more: what it had not read no longer charges its senders, and nothing sent
  // later waits for it.
  chatSettleRemoved(ChatMember{team.id, id, a.alias});
}

Service::~Service() { SetRevocationListener(*registry_, nullptr); }

std::string Service::newID() {
  auto id = vrelid::GenerateUUID4();
  if (id) return *id;
  static std::atomic<uint64_t> counter{0};
  return fmt::format("id-{}", ++counter);
}

bool Service::authenticate(Call& c, Auth auth) {
  if (!options_.latest_client_version.empty()) {
    c.res.set_header("X-Latest-Client-Version", options_.latest_client_version);
  }
  switch (auth) {
    case Auth::kNone:
      return true;
    case Auth::kOnboarding:
      return authenticateOnboarding(c);
    case Auth::kSigned:
      return authenticateSigned(c, false);
    case Auth::kTeam:
      return authenticateSigned(c, true);
    case Auth::kAdmin:
      return authenticateAdmin(c);
  }
  return false;
}

bool Service::authenticateAdmin(Call& c) {
  if (options_.admin_token.empty()) {
    Refuse(c.res, 401,
           "administration routes need the stack's administration credential, and this stack has "
           "none (start it with --admin-token-file PATH)");
    return false;
  }
  std::string auth = c.req.get_header_value("Authorization");
  if (!auth.starts_with("Bearer ") || base::IsBlank(auth.substr(7))) {
    Refuse(c.res, 401,
           "administration credential required: Authorization: Bearer <the token in the stack's "
           "--admin-token-file>");
    return false;
  }
  if (!vrelid::ConstantTimeEqual(base::Trimmed(auth.substr(7)), options_.admin_token)) {
    Refuse(c.res, 401, "administration credential does not match");
    return false;
  }
  return true;
}

namespace {

struct DIDKeyAuth {
  std::string did_key;
  std::string public_key;
  std::string signature;
  std::string timestamp;
};

// Reads "Authorization: DIDKey <did:key> <signature>" and X-TELVO-Timestamp, and checks the
// timestamp is within the allowed clock skew. Refuses with 401 on any failure.
std::optional<DIDKeyAuth> readDIDKeyAuth(Call& c, std::chrono::seconds max_skew) {
  std::string header = c.req.get_header_value("Authorization");
  if (header.empty()) {
    Refuse(c.res, 401, "missing Authorization header");
    return std::nullopt;
  }
  std::vector<std::string> parts = base::Split(header, " ");
  if (parts.size() != 3 || parts[0] != "DIDKey") {
    Refuse(c.res, 401, "Authorization must be \"DIDKey <did:key> <signature>\"");
    return std::nullopt;
  }
  DIDKeyAuth out;
  out.did_key = parts[1];
  auto pub = vrelid::ExtractPublicKey(out.did_key);
  if (!pub) {
    Refuse(c.res, 401, pub.error().Message());
    return std::nullopt;
  }
  out.public_key = *pub;
  auto sig = base::Base64Decode(parts[2], base::Base64::kStdRaw);
  if (!sig || sig->size() != vrelid::kEd25519SignatureSize) {
    Refuse(c.res, 401, "malformed signature");
    return std::nullopt;
  }
  out.signature = *sig;

  out.timestamp = c.req.get_header_value("X-TELVO-Timestamp");
  auto ts = base::ParseRFC3339(out.timestamp);
  if (!ts) {
    Refuse(c.res, 401, "missing or malformed X-TELVO-Timestamp");
    return std::nullopt;
  }
  auto skew = base::SubSaturating(base::SystemNow(), *ts);  // years apart must not overflow
  if (skew > max_skew || -skew > max_skew) {
    Refuse(c.res, 401, "timestamp outside the allowed window");
    return std::nullopt;
  }
  return out;
}

std::string bodyHash(const Call& c) { return base::HexEncode(vrelid::Sha256(c.req.body)); }

// A request-bound payload (X-TELVO-Signed-Payload): the signature covers the exact bytes sent,
// and those bytes must name this very request: its origin, method, target, body, the
// certificate's team, the header's timestamp, and version 2. The empty text means it holds.
std::string checkBoundPayload(const Call& c, std::string_view encoded,
                              const std::string& public_key, const std::string& signature,
                              const std::string& timestamp, const std::string& team_id) {
  auto text = base::Base64Decode(encoded, base::Base64::kURLRaw);
  if (!text) return "X-TELVO-Signed-Payload is not unpadded URL-safe base64";
  if (!vrelid::Ed25519Verify(public_key, *text, signature)) return "invalid request signature";
  auto doc = vrelid::wire::Parse(*text);
  if (!doc || !doc->is_object()) return "signed payload is not a JSON object";
  auto text_of = [&](const char* key) { return vrelid::wire::TextOr(*doc, key); };
  auto v = doc->find("v");
  if (v == doc->end() || !v->is_number_integer() || v->get<int64_t>() != 2) {
    return "signed payload version must be 2";
  }
  const std::pair<const char*, std::string> want[] = {
      {"aud", "http://" + c.req.get_header_value("Host")},
      {"method", c.req.method},
      {"path", c.req.target},
      {"team_id", team_id},
      {"body_sha256", bodyHash(c)},
      {"timestamp", timestamp},
  };
  for (const auto& [key, value] : want) {
    if (text_of(key) != value)
      return fmt::format("signed payload {} does not match the request", key);
  }
  return "";
}

}  // namespace

bool Service::authenticateSigned(Call& c, bool team_only) {
  auto auth = readDIDKeyAuth(c, options_.max_clock_skew);
  if (!auth) return false;

  std::string cert_header = c.req.get_header_value("X-VRELID-Team-Certificate");
  if (!cert_header.empty()) {
    auto cert = VerifyCertificateHeader(cert_header);
    if (!cert) {
      Refuse(c.res, 401, "invalid team certificate: " + cert.error().Message());
      return false;
    }
    if (cert->member_did_key != auth->did_key) {
      Refuse(c.res, 401, "request signer is not the certificate's member key");
      return false;
    }
    if (std::string bound = c.req.get_header_value("X-TELVO-Signed-Payload"); !bound.empty()) {
      std::string refusal = checkBoundPayload(c, bound, auth->public_key, auth->signature,
                                              auth->timestamp, cert->team_id);
      if (!refusal.empty()) {
        Refuse(c.res, 401, refusal);
        return false;
      }
    } else {
      auto payload = layouts::Write(layouts::kTeamRequest, json{{"body_sha256", bodyHash(c)},
                                                                {"team_id", cert->team_id},
                                                                {"timestamp", auth->timestamp}});
      if (!payload || !vrelid::Ed25519Verify(auth->public_key, *payload, auth->signature)) {
        Refuse(c.res, 401, "invalid request signature");
        return false;
      }
    }
    // The team's key: the registry's when it knows the team, else the key of the first
    // verified certificate seen for the team id.
    // A certificate its team has revoked at the registry no longer admits its member. The
    // refusal says so by code, so that the member's commands can tell it from a bad signature.
    if (auto revoked = CertificateRevokedAt(*registry_, cert->team_id, cert->certificate_id)) {
      Reply(c.res, 401,
            json{{"detail",
                  {{"code", "team_certificate_revoked"},
                   {"message", "team certificate was revoked at " + *revoked},
                   {"revoked_at", *revoked}}}});
      return false;
    }
    std::optional<std::string> registered = RegisteredTeamKey(*registry_, cert->team_id);
    {
      WriteScope lock(*this, &c);
      // The registry's log says which key speaks for a did:vrel: a certificate naming one is its
      // member only with that key. The team key alone certifies nothing about an identity, but
      // for a hosted account's team the key is this service's own, and it bound the identity to
      // its key when it signed it up.
      if (std::string refusal = memberIdentityRefusal(*cert, hosted_teams_.contains(cert->team_id));
          !refusal.empty()) {
        Refuse(c.res, 401, refusal);
        return false;
      }
      if (registered) {
        if (*registered != cert->team_did_key) {
          Refuse(c.res, 403, "team certificate is not signed by the team's registered key");
          return false;
        }
        // The registry is the one that says who the team's members are. Only a team this service
        // made itself (a hosted account's) has members the registry learns of as they speak.
        if (CertificateActiveAt(*registry_, cert->team_id, cert->certificate_id) != true &&
            !hosted_teams_.contains(cert->team_id)) {
          Refuse(c.res, 401,
                 fmt::format("team certificate {} is not registered at the registry of team {}; "
                             "the team registers its members' certificates (after the stack lost "
                             "its state, `vrel init` in the member's directory registers it again)",
                             cert->certificate_id, cert->team_id));
          return false;
        }
      } else {
        auto [it, first] = pinned_team_keys_.emplace(cert->team_id, cert->team_did_key);
        if (first) MarkDirty("svc_pinned_team_keys", cert->team_id);
        if (!first && it->second != cert->team_did_key) {
          Refuse(c.res, 403, "team certificate is not signed by the team's key");
          return false;
        }
      }
    }
    // A hosted team's member is known at the registry by the certificate it presents, so that
    // the team can find it and remove it.
    if (registered) {
      RecordPresentedCertificate(*registry_, cert->team_id, cert->certificate_id, cert_header);
    }
    Caller& caller = c.caller;
    caller.authenticated = true;
    caller.did_key = auth->did_key;
    caller.team = true;
    caller.team_id = cert->team_id;
    caller.team_did_key = cert->team_did_key;
    caller.alias = std::string(base::TrimSpace(cert->alias));
    caller.certificate_id = cert->certificate_id;
    caller.member_did_vrel = cert->member_did_vrel;
    caller.member_address = cert->member_address;
    caller.identity_scope = cert->identity_scope;
    return claimAlias(c);
  }

  std::string stable_id = c.req.get_header_value("X-TELVO-DID-VREL");
  auto payload = layouts::Write(
      layouts::kIdentityRequest,
      json{{"body_sha256", bodyHash(c)}, {"did_vrel", stable_id}, {"timestamp", auth->timestamp}});
  if (!payload || !vrelid::Ed25519Verify(auth->public_key, *payload, auth->signature)) {
    Refuse(c.res, 401, "invalid request signature");
    return false;
  }
  if (team_only) {
    Refuse(c.res, 403, "this route needs a team certificate");
    return false;
  }
  // A request speaks for a did:vrel only when signed by that identity's current key: any key can
  // sign a header naming someone else's identity.
  if (!stable_id.empty()) {
    auto ref = registry_->LookupStableID(stable_id);
    if (!ref) {
      Refuse(c.res, 401, "X-TELVO-DID-VREL names a did:vrel the registry does not know");
      return false;
    }
    if (ref->did_key != auth->did_key) {
      Refuse(c.res, 401,
             "request is not signed by the current key of the did:vrel in X-TELVO-DID-VREL");
      return false;
    }
  }
  c.caller.authenticated = true;
  c.caller.did_key = auth->did_key;
  c.caller.stable_id = stable_id;
  return true;
}

std::string Service::memberIdentityRefusal(const CertificateInfo& cert, bool issued_here) const {
  const std::string did_vrel(base::TrimSpace(cert.member_did_vrel));
  const std::string address(base::TrimSpace(cert.member_address));
  if (!address.empty()) {
    auto owner = registry_->LookupAddress(address);
    if (owner && owner->did_vrel != did_vrel) {
      return fmt::format(
          "team certificate names the address {}, which the registry holds for another identity",
          address);
    }
  }
  if (did_vrel.empty()) return "";
  auto ref = registry_->LookupStableID(did_vrel);
  if (!ref && issued_here) return "";
  if (!ref) {
    return fmt::format(
        "team certificate names {}, which the registry does not know (after the stack lost its "
        "state, `vrel init` in the identity's directory registers it again)",
        did_vrel);
  }
  if (ref->did_key != cert.member_did_key) {
    return fmt::format(
        "team certificate names {} with the key {}, but the registry's log of that identity "
        "names {} as its current key",
        did_vrel, cert.member_did_key, ref->did_key);
  }
  return "";
}

bool Service::authenticateOnboarding(Call& c) {
  auto auth = readDIDKeyAuth(c, options_.max_clock_skew);
  if (!auth) return false;
  auto payload = layouts::Write(layouts::kOnboardingRequest, json{{"body_sha256", bodyHash(c)},
                                                                  {"method", c.req.method},
                                                                  {"path", c.path},
                                                                  {"timestamp", auth->timestamp}});
  if (!payload || !vrelid::Ed25519Verify(auth->public_key, *payload, auth->signature)) {
    Refuse(c.res, 401, "invalid request signature");
    return false;
  }
  c.caller.authenticated = true;
  c.caller.did_key = auth->did_key;
  return true;
}

void Service::ensureDefaults(Team& team) {
  auto seed = [&](VersionedDoc& doc, json content) {
    if (!doc.versions.empty()) return;
    Version v{newID(), 1, nowText(), "", std::move(content), "", true, false};
    MarkVersion(team, doc, v.version);
    doc.active_id = v.id;
    doc.updated_at = v.created_at;
    doc.versions.push_back(std::move(v));
  };
  seed(team.instructions, json{{"body_md", ""}, {"format", "markdown"}});
  seed(team.roles, json{{"roles", json::object()}});
}

Team& Service::teamOf(const Caller& caller) {
  auto [it, inserted] = teams_.try_emplace(caller.team_id);
  Team& team = it->second;
  if (inserted) {
    team.id = caller.team_id;
    team.did_key = caller.team_did_key;
    MarkDirty("svc_teams", team.id);
    ensureDefaults(team);
    if (auto parts = vrelid::ParseTeamID(team.id)) members_.AddTeam(parts->domain, team.id);
  }
  return team;
}

MemberKeys Service::keysOf(const Agent& a) {
  return MemberKeys{a.team_id, a.alias, a.id, a.did_key, a.did_vrel, a.address};
}

std::vector<Agent*> Service::indexedAgents(std::initializer_list<const MemberIndex::Refs*> refs) {
  std::set<MemberRef> all;
  for (const auto* r : refs) all.insert(r->begin(), r->end());
  std::vector<Agent*> out;
  for (const auto& ref : all) {
    auto team = teams_.find(ref.team_id);
    if (team == teams_.end()) continue;
    auto a = team->second.agents.find(ref.alias);  // in any letter case
    if (a != team->second.agents.end()) out.push_back(&a->second);
  }
  return out;
}

std::vector<Agent*> Service::agentsByDomainAlias(std::string_view domain, std::string_view alias) {
  std::vector<Agent*> out;
  for (const auto& team_id : members_.TeamsOfDomain(domain)) {
    auto team = teams_.find(team_id);
    if (team == teams_.end()) continue;
    auto a = team->second.agents.find(alias);
    if (a != team->second.agents.end()) out.push_back(&a->second);
  }
  return out;
}

bool Service::claimAlias(Call& c) {
  const Caller& caller = c.caller;
  WriteScope lock(*this, &c);
  Team& team = teamOf(caller);
  std::string key = base::ToLowerASCII(caller.alias);
  AliasHolder claim{caller.did_key, caller.member_did_vrel, caller.certificate_id};
  auto [it, first] = team.alias_holders.try_emplace(key, claim);
  auto changed = [&](const AliasHolder& h) {
    return h.did_key != claim.did_key || h.did_vrel != claim.did_vrel ||
           h.certificate_id != claim.certificate_id;
  };
  if (first || changed(it->second)) MarkDirty("svc_alias_holders", StoreKey({team.id, key}));
  if (first) return true;
  AliasHolder& held = it->second;
  bool same = held.did_key == caller.did_key ||
              (!held.did_vrel.empty() && held.did_vrel == caller.member_did_vrel);
  if (same) {
    held = claim;
    return true;
  }
  // The alias passes to another identity once the team revoked the holder's certificate, or
  // when the registry certifies the caller under it and has never heard of the holder's
  // certificate: the holder was admitted while the registry knew no team (after a restart of
  // this stack), and the registry is the one that says who holds an alias.
  bool passes = CertificateRevokedAt(*registry_, team.id, held.certificate_id).has_value();
  if (!passes && CertificateActiveAt(*registry_, team.id, caller.certificate_id) == true) {
    // Not active and (above) not revoked: never registered.
    passes = CertificateActiveAt(*registry_, team.id, held.certificate_id) == false;
  }
  if (!passes) {
    RefuseCode(c.res, 409, "alias_in_use",
               fmt::format("alias {} is already in use by this team", base::Quote(caller.alias)));
    return false;
  }
  held = claim;
  return true;
}

bool Service::aliasHeldByOther(const std::string& team_id, const std::string& alias,
                               const std::string& did_key) {
  std::string key = base::ToLowerASCII(alias);
  if (auto hosted = hosted_teams_.find(team_id); hosted != hosted_teams_.end()) {
    auto held = hosted->second.issued.find(key);
    if (held != hosted->second.issued.end() && held->second != did_key) return true;
  }
  auto team = teams_.find(team_id);
  if (team == teams_.end()) return false;
  auto holder = team->second.alias_holders.find(key);
  if (holder == team->second.alias_holders.end() || holder->second.did_key == did_key) {
    return false;
  }
  return !CertificateRevokedAt(*registry_, team_id, holder->second.certificate_id);
}

Agent& Service::agentOf(const Caller& caller) {
  Team& team = teamOf(caller);
  auto [it, inserted] = team.agents.try_emplace(caller.alias);
  if (!inserted && it->first != caller.alias) {
    // The alias in another letter case: the same alias, now written as the certificate has it.
    auto node = team.agents.extract(it);
    node.key() = caller.alias;
    it = team.agents.insert(std::move(node)).position;
  }
  Agent& a = it->second;
  const MemberKeys before = keysOf(a);
  const std::string written_before = a.alias + '\n' + a.identity_scope;
  const size_t log_before = a.log.size();
  std::string now = nowText();
  if (inserted) {
    a.id = newID();
    a.team_id = team.id;
    a.alias = caller.alias;
    a.did_key = caller.did_key;
    a.log.push_back({"register", caller.did_key, "", "", now, caller.team_did_key});
  } else if (a.did_key != caller.did_key &&
             (a.did_vrel.empty() || a.did_vrel != caller.member_did_vrel) &&
             !RenewsCertificateOfKey(*registry_, team.id, caller.certificate_id, a.did_key)) {
    // Another identity holds the alias now (the team revoked the old one): a new member, that
    // starts with nothing of the old one's. What the old one still held under the alias goes.
    releaseHoldings(team, a);
    a = Agent{};
    a.id = newID();
    a.team_id = team.id;
    a.alias = caller.alias;
    a.did_key = caller.did_key;
    a.log.push_back({"register", caller.did_key, "", "", now, caller.team_did_key});
  } else if (a.did_key != caller.did_key) {
    // The same member under a new key: a newer certificate of its did:vrel signed by the team
    // key, or a renewal the registry recorded of a certificate of the key it spoke with (that key
    // consented). The member keeps its record, and with it all it has and holds.
    a.log.push_back({"rotate_key", "", a.did_key, caller.did_key, now, caller.team_did_key});
    a.did_key = caller.did_key;
    a.encryption_key.clear();
  }
  a.alias = caller.alias;
  a.did_vrel = caller.member_did_vrel;
  a.address = caller.member_address;
  a.identity_scope = caller.identity_scope;
  if (MemberKeys after = keysOf(a); inserted || !(after == before)) {
    if (!inserted) members_.Remove(before);
    members_.Add(after);
    MarkAgent(a);
  } else if (a.alias + '\n' + a.identity_scope != written_before || a.log.size() != log_before) {
    MarkAgent(a);
  }
  return a;
}

std::optional<std::string> Service::memberRemovedAt(const std::string& team_id,
                                                    const std::string& alias) {
  auto team = teams_.find(team_id);
  if (team == teams_.end()) return std::nullopt;
  auto held = team->second.alias_holders.find(base::ToLowerASCII(alias));
  if (held == team->second.alias_holders.end()) return std::nullopt;
  return MemberRemovedAt(*registry_, team_id, held->second.certificate_id);
}

bool Service::refuseRemovedAssignee(Call& c, const std::string& team_id, const std::string& alias) {
  auto removed = memberRemovedAt(team_id, alias);
  if (!removed) return false;
  RefuseCode(c.res, 409, "assignee_removed",
             fmt::format("assignee {} was removed from team {}: its team certificate was revoked "
                         "at {}",
                         alias, team_id, *removed));
  return true;
}

bool Service::refuseRemovedRecipient(Call& c, const std::string& team_id,
                                     const std::string& alias) {
  auto removed = memberRemovedAt(team_id, alias);
  if (!removed) return false;
  RefuseCode(c.res, 409, "recipient_revoked",
             fmt::format("recipient {} was removed from team {}: its team certificate was "
                         "revoked at {}",
                         alias, team_id, *removed));
  return true;
}

Agent* Service::findAgentByID(Team& team, const std::string& agent_id) {
  for (auto& [alias, a] : team.agents) {
    if (a.id == agent_id) return &a;
  }
  return nullptr;
}

Agent* Service::findAgentByWorkspace(Team& team, const std::string& workspace_id) {
  for (auto& [alias, a] : team.agents) {
    if (!a.workspace_id.empty() && a.workspace_id == workspace_id) return &a;
  }
  return nullptr;
}

}  // namespace stack
