/*
 * Ties a message's signing key to a team alias through certificates that the team key signed.
 * Lookup answers for the reader's own key at once; for other keys it takes mu_, lets fetch refresh
 * the cached list when needed, and picks an entry valid at the asked time. fetch settles the team,
 * the registry source and the team key, then has CheckedTeamCertificates filter the rows. After a
 * read, fetch_error_ decides whether entries_ may be used. The cache is not kept per reader, so
 * readers sharing a directory must belong to one team.
 */
#include "telvo/team_certificates.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "base/strings.h"
#include "base/time.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/identity_resolver.h"
#include "vrelid/identity/team_certificate.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/service/service_client.h"

namespace telvo {

namespace {

// Where the reader's team records are read: its registry resolver, through the chain that
// wraps it.
std::shared_ptr<vrelid::TeamCertificateSource> sourceOf(const vrelid::Client& reader) {
  const auto& resolver = reader.Resolver();
  // The cast shares ownership with the reader's resolver. A null resolver fails both casts and
  // ends in nullptr.
  if (auto direct = std::dynamic_pointer_cast<vrelid::TeamCertificateSource>(resolver)) {
    return direct;
  }
  if (auto chain = std::dynamic_pointer_cast<vrelid::ChainResolver>(resolver)) {
    return std::dynamic_pointer_cast<vrelid::TeamCertificateSource>(chain->registry);
  }
  return nullptr;
}

// A time that does not parse counts as now.
base::SysTime timeOrNow(std::string_view text) {
  auto t = base::ParseRFC3339(base::TrimSpace(text));
  return t ? *t : base::SystemNow();
}

// A revocation time that does not parse counts as revoked already. The bound is inclusive: with
// revoked_at 2026-01-01T00:00:00Z, a message of 2025-12-31T23:59:59Z still passes and one of
// exactly 00:00:00Z does not.
bool revokedBy(const TeamCertificateDirectory::Entry& e, base::SysTime at) {
  if (base::IsBlank(e.revoked_at)) return false;
  auto revoked = base::ParseRFC3339(base::TrimSpace(e.revoked_at));
  return !revoked || at >= *revoked;
}

}  // namespace

bool HasTeamCertificateSource(const vrelid::Client& reader) { return sourceOf(reader) != nullptr; }

std::vector<TeamCertificateDirectory::Entry> CheckedTeamCertificates(
    std::string_view team_id, std::string_view team_did_key,
    const std::vector<vrelid::RegistryCertificate>& rows) {
  std::vector<TeamCertificateDirectory::Entry> out;
  std::string team_key = base::Trimmed(team_did_key);
  auto team_public = vrelid::ExtractPublicKey(team_key);
  // A team key that does not decode gives an empty list, not an error, so Lookup then answers that
  // no certificate names the key.
  if (!team_public) return out;
  for (const auto& row : rows) {
    if (base::IsBlank(row.certificate)) continue;
    auto cert = vrelid::DecodeTeamCertificateHeader(base::TrimSpace(row.certificate));
    // The signature is checked against the caller's team key, not the key the certificate names
    // for itself.
    if (!cert || !vrelid::VerifyTeamCertificate(&*cert, *team_public)) continue;
    // The row's own fields are the registry's word; they must be the signed certificate's.
    if (base::Trimmed(cert->team_did_key) != team_key ||
        base::Trimmed(cert->team_id) != base::TrimSpace(team_id) ||
        cert->certificate_id != row.certificate_id || cert->member_did_key != row.member_did_key ||
        cert->alias != row.alias) {
      // Certificate id, member key and alias are compared untrimmed, so even a stray space drops
      // the row. The other rows still count.
      continue;
    }
    // revoked_at must come from the row: a certificate is signed at issue and cannot tell of its
    // later revocation.
    TeamCertificateDirectory::Entry entry{base::Trimmed(cert->member_did_key),
                                          base::Trimmed(cert->alias), cert->issued_at,
                                          base::Trimmed(row.revoked_at)};
    entry.member_did_vrel = base::Trimmed(cert->member_did_vrel);
    entry.member_address = base::Trimmed(cert->member_address);
    out.push_back(std::move(entry));
  }
  return out;
}

// Clearing fetched_ makes the next Lookup that needs the list read it again, so the old team's
// entries are not used for the new one.
void TeamCertificateDirectory::SetTeam(std::string team_id, std::string team_did_key) {
  std::lock_guard lock(mu_);
  team_id_ = base::Trimmed(team_id);
  team_did_key_ = base::Trimmed(team_did_key);
  fetched_ = false;
}

// For a reader without its own team this takes mu_, which is not recursive. Lookup already holds
// it and therefore repeats the choice inline.
std::string TeamCertificateDirectory::TeamIDFor(const vrelid::Client& reader) {
  if (!base::IsBlank(reader.TeamID())) return base::Trimmed(reader.TeamID());
  std::lock_guard lock(mu_);
  return team_id_;
}

// The steady clock keeps the retry delay independent of wall clock changes. If the registry name
// comes out empty, Lookup does no timed retry.
void TeamCertificateDirectory::noteNoAnswer(const base::Error& err) {
  fetch_no_answer_ = vrelid::NoAnswerRegistry(err);
  fetch_no_answer_why_ = vrelid::NoAnswerReason(err);
  fetch_failed_at_ = std::chrono::steady_clock::now();
}

void TeamCertificateDirectory::fetch(const base::Context& ctx, const vrelid::Client& reader) {
  // Set before anything can fail, so a failed read is not repeated for every message. Only the
  // timed retry, a newly asked key or SetTeam leads to another.
  fetched_ = true;
  fetch_no_answer_.clear();
  fetch_no_answer_why_.clear();
  // Id and key are chosen by the same flag, so the reader's team is never paired with the key
  // given to SetTeam.
  bool own_team = !base::IsBlank(reader.TeamID());
  std::string team_id = own_team ? base::Trimmed(reader.TeamID()) : team_id_;
  auto team = vrelid::ParseTeamID(team_id);
  if (!team) {
    fetch_error_ = "this directory has no team certificate to check the sender's against";
    return;
  }
  auto source = sourceOf(reader);
  if (!source) {
    fetch_error_ = "no registry to read the team's certificates from";
    return;
  }
  // The team key: the one the reader's own certificate names, else the registry's record.
  std::string team_key = own_team ? base::Trimmed(reader.TeamDIDKey()) : team_did_key_;
  if (team_key.empty()) {
    auto registered = source->TeamKey(ctx, team_id);
    if (!registered) {
      fetch_error_ = fmt::format("cannot read team {} at the registry: {}", team_id,
                                 registered.error().Message());
      noteNoAnswer(registered.error());
      return;
    }
    team_key = *registered;
  }
  auto rows = source->TeamCertificates(ctx, team_id);
  if (!rows) {
    fetch_error_ =
        fmt::format("cannot read the certificates of team {}: {}", team_id, rows.error().Message());
    noteNoAnswer(rows.error());
    return;
  }
  // The list is replaced whole, so revocations listed since the last read take effect.
  entries_ = CheckedTeamCertificates(team_id, team_key, *rows);
  fetch_error_.clear();
}

TeamBinding TeamCertificateDirectory::Lookup(const base::Context& ctx, const vrelid::Client& reader,
                                             std::string_view did_key, std::string_view at) {
  std::string did = base::Trimmed(did_key);
  if (did.empty()) return {"", "the message names no signing key"};
  // The reader's own key is bound by the reader's own certificate.
  if (did == reader.DID() && !base::IsBlank(reader.CertAlias())) {
    return {base::Trimmed(reader.CertAlias()), ""};
  }
  // Held through the registry calls in fetch: concurrent lookups wait for one read instead of each
  // starting their own.
  std::lock_guard lock(mu_);
  // Revoked entries count as known too, so a revoked key causes no extra read.
  auto known = [&] {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return e.did_key == did; });
  };
  // One read per reader, and one more for each key the last read did not hold (a member that
  // joined since): never one per message.
  bool retry = !fetch_no_answer_.empty() &&
               std::chrono::steady_clock::now() - fetch_failed_at_ >= kRetryNoAnswer;
  // insert runs only when the other conditions fail. An unknown key that triggers the first read
  // is not in asked_ yet: its second lookup reads once more, its third does not.
  if (!fetched_ || retry || (!known() && asked_.insert(did).second)) fetch(ctx, reader);
  // Entries from an earlier good read may still be there, but after a failed one they are not
  // consulted.
  if (!fetch_error_.empty()) {
    TeamBinding none{"", fetch_error_};
    none.no_answer_from = fetch_no_answer_;
    none.no_answer_why = fetch_no_answer_why_;
    return none;
  }

  base::SysTime when = timeOrNow(at);
  const Entry* best = nullptr;
  const Entry* revoked = nullptr;
  // A revoked certificate does not end the search, since the key may hold another valid one. Of
  // two valid ones issued in January and March, March's alias wins; on a tie the first listed
  // stays.
  for (const auto& e : entries_) {
    if (e.did_key != did) continue;
    if (revokedBy(e, when)) {
      revoked = &e;
      continue;
    }
    if (best == nullptr || timeOrNow(e.issued_at) > timeOrNow(best->issued_at)) best = &e;
  }
  if (best != nullptr) return {best->alias, "", best->member_did_vrel, best->member_address};
  if (revoked != nullptr) {
    TeamBinding none{"", fmt::format("the team certificate of {} (alias {}) was revoked at {}", did,
                                     base::Quote(revoked->alias), revoked->revoked_at)};
    none.revoked_at = revoked->revoked_at;
    return none;
  }
  std::string team_id = base::IsBlank(reader.TeamID()) ? team_id_ : base::Trimmed(reader.TeamID());
  return {"",
          fmt::format("no certificate of team {} signed by its team key names {}", team_id, did)};
}

}  // namespace telvo
