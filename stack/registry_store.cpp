// The registry's records in the stack's store. Memory keeps every record as the working set; a
// request notes each record it may change (touch), and before the registry's mutex is released
// the records whose encoding differs from when they were first touched are written in one
// batch. Each record is JSON with every field, so that a restart rebuilds exactly what was
// answered before.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <type_traits>

#include "base/json.h"
#include "base/strings.h"
#include "stack/registry_state.h"
#include "stack/store.h"
#include "stack/transaction.h"
#include "vrelid/encoding/wire_json.h"

namespace stack {

namespace {

// Table names in the store. touch files records under them and Load reads them back, so renaming
// one leaves the records already written under the old name unread.
constexpr char kIdentities[] = "registry_identities";
constexpr char kNamespaces[] = "registry_namespaces";
constexpr char kAddresses[] = "registry_addresses";
constexpr char kTeams[] = "registry_teams";
constexpr char kCertificates[] = "registry_certificates";

// Strict on presence and type, not on content: an empty string passes. The exception names the
// field, and Load turns it into its error text.
std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) {
    throw std::invalid_argument(fmt::format("field {} is missing or not text", key));
  }
  return it->get<std::string>();
}

// An integer member of type T: a JSON integer within T's range, never a fraction or an exponent
// form converted (1e300 would not fit).
template <class T>
T integer(const json& j, const char* key) {
  // A value written 1e300 or 1.0 parses as a floating-point number, so it is refused here, before
  // any conversion.
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) {
    throw std::invalid_argument(fmt::format("field {} is missing or not an integer", key));
  }
  bool fits = false;
  // The parser holds non-negative integers as unsigned and negative ones as signed, so each kind
  // is checked against one end of T only. For T = uint64_t, 7 takes the first branch and fits,
  // while -1 skips both branches, leaves fits false and is refused.
  if (it->is_number_unsigned()) {
    fits = it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max());
  } else if constexpr (std::is_signed_v<T>) {
    fits = it->get<int64_t>() >= static_cast<int64_t>(std::numeric_limits<T>::min());
  }
  if (!fits) {
    throw std::invalid_argument(fmt::format("field {} is out of range ({})", key, it->dump()));
  }
  return it->is_number_unsigned() ? static_cast<T>(it->get<uint64_t>())
                                  : static_cast<T>(it->get<int64_t>());
}

// A list member.
const json& list(const json& j, const char* key) {
  // The result refers into j, so it is valid only while j lives and is unchanged.
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) {
    throw std::invalid_argument(fmt::format("field {} is missing or not a list", key));
  }
  return *it;
}

// Times are stored as a whole count of nanoseconds since the epoch, which integer() can read back
// without going through a fraction.
int64_t nanos(base::SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The inverse of nanos; the cast drops whatever is finer than SysTime's own tick.
base::SysTime fromNanos(int64_t n) {
  return base::SysTime(
      std::chrono::duration_cast<base::SysTime::duration>(std::chrono::nanoseconds(n)));
}

// commitTouched compares encodings as text, so the result must depend on the identity alone:
// anything that varies between calls would make an unchanged record look changed.
std::string encodeIdentity(const Registry::Identity& id) {
  json log = json::array();
  for (const auto& e : id.log) log.push_back(vrelid::DidKeyEvidenceToJSON(e));
  json j{{"did_vrel", id.did_vrel},
         {"current_did_key", id.current_did_key},
         {"created_at_ns", nanos(id.created_at)},
         {"updated_at_ns", nanos(id.updated_at)},
         {"log", std::move(log)},
         {"encryption_key", id.encryption_key ? json(*id.encryption_key) : json(nullptr)},
         {"network", id.network}};
  return j.dump();
}

Registry::Identity decodeIdentity(const json& j) {
  Registry::Identity id;
  id.did_vrel = text(j, "did_vrel");
  id.current_did_key = text(j, "current_did_key");
  id.created_at = fromNanos(integer<int64_t>(j, "created_at_ns"));
  id.updated_at = fromNanos(integer<int64_t>(j, "updated_at_ns"));
  for (const json& e : list(j, "log")) {
    auto entry = vrelid::DidKeyEvidenceFromJSON(e);
    // A log entry that does not parse fails the whole identity; skipping it would load a shorter
    // history than the one stored.
    if (!entry) throw std::invalid_argument(entry.error().Message());
    id.log.push_back(*std::move(entry));
  }
  if (id.log.empty()) throw std::invalid_argument("the audit log is empty");
  // null when the identity published none.
  if (auto key = j.find("encryption_key"); key == j.end() || !key->is_null()) {
    id.encryption_key = text(j, "encryption_key");
  }
  if (j.contains("network")) id.network = text(j, "network");  // absent in older records
  return id;
}

std::string encodeNamespace(const Registry::Namespace& n) {
  return json{{"id", n.id},
              {"domain", n.domain},
              {"controller_did", n.controller_did},
              {"default_delivery_origin", n.default_delivery_origin},
              {"created_at", n.created_at},
              {"last_verified_at", n.last_verified_at},
              {"network", n.network}}
      .dump();
}

Registry::Namespace decodeNamespace(const json& j) {
  Registry::Namespace n{text(j, "id"),
                        text(j, "domain"),
                        text(j, "controller_did"),
                        text(j, "default_delivery_origin"),
                        text(j, "created_at"),
                        text(j, "last_verified_at")};
  if (j.contains("network")) n.network = text(j, "network");  // absent in older records
  return n;
}

// An address and the name it is found by (the map key's second half).
std::string encodeAddress(const Registry::Address& a, const std::string& name_key) {
  // name_key is stored beside name because Address does not hold it, and Load needs it to rebuild
  // the map key.
  return json{{"id", a.id},
              {"domain", a.domain},
              {"name", a.name},
              {"name_key", name_key},
              {"did_vrel", a.did_vrel},
              {"did_key", a.did_key},
              {"created_at", a.created_at}}
      .dump();
}

// name_key is not part of the result; the caller supplies it, Load from the same JSON and
// commitTouched from the touched entry.
Registry::Address decodeAddress(const json& j) {
  return Registry::Address{text(j, "id"),       text(j, "domain"),  text(j, "name"),
                           text(j, "did_vrel"), text(j, "did_key"), text(j, "created_at")};
}

// A team's own fields; its certificates are records of their own.
std::string encodeTeam(const Registry::Team& t, const std::string& name_key) {
  return json{{"team_id", t.team_id},
              {"domain", t.domain},
              {"name", t.name},
              {"name_key", name_key},
              {"display_name", t.display_name},
              {"team_did_key", t.team_did_key},
              {"visibility", t.visibility},
              {"created_at", t.created_at}}
      .dump();
}

// The certificates come back empty. Load fills them from their own table, and commitTouched has to
// carry over the ones already in memory.
Registry::Team decodeTeam(const json& j) {
  return Registry::Team{text(j, "team_id"),      text(j, "domain"),
                        text(j, "name"),         text(j, "display_name"),
                        text(j, "team_did_key"), text(j, "visibility"),
                        text(j, "created_at"),   {}};
}

std::string encodeCertificate(const Registry::Certificate& c, const std::string& domain,
                              const std::string& name_key) {
  // The owning team's domain and name key go into every certificate, since those two, not team_id,
  // are what Load looks the team up by.
  return json{{"team_domain", domain},
              {"team_name_key", name_key},
              {"certificate_id", c.certificate_id},
              {"team_id", c.team_id},
              {"member_did_key", c.member_did_key},
              {"member_did_vrel", c.member_did_vrel},
              {"member_address", c.member_address},
              {"alias", c.alias},
              {"identity_scope", c.identity_scope},
              {"issued_at", c.issued_at},
              {"revoked_at", c.revoked_at},
              {"header", c.header},
              {"order", c.order},
              {"renews", c.renews}}
      .dump();
}

Registry::Certificate decodeCertificate(const json& j) {
  Registry::Certificate c{
      text(j, "certificate_id"),  text(j, "team_id"),           text(j, "member_did_key"),
      text(j, "member_did_vrel"), text(j, "member_address"),    text(j, "alias"),
      text(j, "identity_scope"),  text(j, "issued_at"),         text(j, "revoked_at"),
      text(j, "header"),          integer<uint64_t>(j, "order")};
  c.renews = text(j, "renews");
  return c;
}

// A stored record: one JSON object, nested no deeper than any record of ours.
json parseRecord(std::string_view value) {
  auto j = vrelid::wire::Parse(value);
  if (!j) throw std::invalid_argument(j.error().Message());
  // Looking up a field in a JSON array or string finds nothing, so without this check such a value
  // would be reported as an object with a missing field.
  if (!j->is_object()) throw std::invalid_argument("not a JSON object");
  return *std::move(j);
}

}  // namespace

// The store is borrowed, not owned, and must outlive its use here. With a null store, Load, touch
// and commitTouched do nothing and the registry lives in memory only.
void Registry::AttachStore(Store* store, std::function<void(const base::Error&)> on_failure) {
  std::lock_guard lock(mu_);
  store_ = store;
  on_store_failure_ = std::move(on_failure);
}

// Fills the maps directly, without touch, so loading writes nothing back. Two kinds of failure are
// kept apart: read holds an error of the scan itself, failure the reason a record could not be
// decoded. Either one skips the remaining tables. What was read before a failure stays in memory,
// so a registry whose Load failed is not to be used.
base::Result<void> Registry::Load() {
  std::lock_guard lock(mu_);
  if (store_ == nullptr) return {};
  std::string failure;
  const char* table = "";
  std::string key;
  // table and key live outside the lambda so that, after the scan stops, they still name the
  // record that failed. Exceptions are caught inside the callback and so never pass through Scan.
  auto each = [&](const char* t, auto&& apply) -> base::Result<void> {
    table = t;
    return store_->Scan(t, "", "", [&](std::string_view k, std::string_view v) {
      key = std::string(k);
      try {
        apply(parseRecord(v));
      } catch (const std::exception& e) {
        failure = e.what();
        return false;
      }
      return true;
    });
  };
  base::Result<void> read = each(kIdentities, [&](const json& j) {
    Identity id = decodeIdentity(j);
    // The key is read before id is emptied: std::move is only a cast, and the move itself happens
    // in the assignment, after the subscript is evaluated.
    identities_[id.did_vrel] = std::move(id);
  });
  if (read && failure.empty()) {
    read = each(kNamespaces, [&](const json& j) {
      Namespace n = decodeNamespace(j);
      namespaces_[n.domain] = std::move(n);
    });
  }
  if (read && failure.empty()) {
    read = each(kAddresses, [&](const json& j) {
      // The map key uses the stored name_key rather than folding name again, so the address is
      // found under exactly the key it had before the restart.
      addresses_[{text(j, "domain"), text(j, "name_key")}] = decodeAddress(j);
    });
  }
  if (read && failure.empty()) {
    read = each(kTeams, [&](const json& j) {
      teams_[{text(j, "domain"), text(j, "name_key")}] = decodeTeam(j);
    });
  }
  if (read && failure.empty()) {
    // Certificates come last because each is placed inside its team. One whose team is missing
    // fails the load instead of being dropped.
    read = each(kCertificates, [&](const json& j) {
      auto team = teams_.find({text(j, "team_domain"), text(j, "team_name_key")});
      if (team == teams_.end()) throw std::invalid_argument("certificate of a team not stored");
      Certificate c = decodeCertificate(j);
      // Keeps next_order_ above every order loaded, revoked certificates included: after orders 3
      // and 7 it is at least 8. Otherwise a new certificate could rank below an older one, and
      // member() picks the valid certificate with the highest order.
      next_order_ = std::max(next_order_, c.order + 1);
      team->second.certificates[c.certificate_id] = std::move(c);
    });
  }
  if (!read) return base::Fail(read.error());
  if (!failure.empty()) {
    return base::Fail(UnreadableRecord(*store_, table, key, failure));
  }
  // Runs only once all five tables are in memory.
  rebuildHoldings();
  return {};
}

// Must be called before the record is changed or erased, since it captures the encoding as it
// stands now. Touching a record that is then only read costs an encoding but no write.
void Registry::touch(const char* table, std::string key, std::string domain, std::string name,
                     std::string id) {
  if (store_ == nullptr || !tracking_) return;
  auto slot = std::make_pair(std::string(table), std::move(key));
  // The first touch wins. A second one in the same request would capture a state already changed,
  // and commitTouched would then see no difference and write nothing.
  if (touched_.contains(slot)) return;
  Touched t{std::move(domain), std::move(name), std::move(id), std::nullopt};
  // Empty when memory has no such record yet, as for a certificate about to be registered;
  // commitTouched then knows that undoing means erasing.
  t.before = encodeTouched(slot.first, t);
  touched_.emplace(std::move(slot), std::move(t));
}

void Registry::touchIdentity(const std::string& did_vrel) {
  touch(kIdentities, did_vrel, "", "", did_vrel);
}

void Registry::touchNamespace(const std::string& domain) {
  touch(kNamespaces, domain, domain, "", "");
}

void Registry::touchAddress(const std::string& domain, const std::string& name_key) {
  // The combined key only identifies the row. Load takes domain and name_key from the JSON, never
  // by splitting this key.
  touch(kAddresses, StoreKey({domain, name_key}), domain, name_key, "");
}

void Registry::touchTeam(const std::string& domain, const std::string& name_key) {
  // Covers the team's own fields only; a change to one of its certificates needs touchCertificate
  // as well.
  touch(kTeams, StoreKey({domain, name_key}), domain, name_key, "");
}

// For deleting a team, and to be called before the erase. Erasing the team in memory takes its
// certificates along; without a touch for each, their rows would stay in the store and the next
// Load would fail on a certificate whose team is not stored.
void Registry::touchTeamAndCertificates(const std::string& domain, const std::string& name_key) {
  if (store_ == nullptr) return;
  touchTeam(domain, name_key);
  auto team = teams_.find({domain, name_key});
  if (team == teams_.end()) return;
  for (const auto& [id, cert] : team->second.certificates) touchCertificate(domain, name_key, id);
}

void Registry::touchCertificate(const std::string& domain, const std::string& name_key,
                                const std::string& certificate_id) {
  touch(kCertificates, StoreKey({domain, name_key, certificate_id}), domain, name_key,
        certificate_id);
}

// Encodes the record as memory has it now, or gives nothing when it is absent. touch uses it for
// the state before and commitTouched for the state after, so both sides of the comparison come
// from the same code.
std::optional<std::string> Registry::encodeTouched(const std::string& table,
                                                   const Touched& t) const {
  if (table == kIdentities) {
    auto it = identities_.find(t.id);
    if (it == identities_.end()) return std::nullopt;
    return encodeIdentity(it->second);
  }
  if (table == kNamespaces) {
    auto it = namespaces_.find(t.domain);
    if (it == namespaces_.end()) return std::nullopt;
    return encodeNamespace(it->second);
  }
  if (table == kAddresses) {
    auto it = addresses_.find({t.domain, t.name});
    if (it == addresses_.end()) return std::nullopt;
    return encodeAddress(it->second, t.name);
  }
  // Teams and certificates both start from the team. Once a team is erased its certificates count
  // as absent too, which is how their rows come to be erased with it.
  auto team = teams_.find({t.domain, t.name});
  if (team == teams_.end()) return std::nullopt;
  if (table == kTeams) return encodeTeam(team->second, t.name);
  auto cert = team->second.certificates.find(t.id);
  if (cert == team->second.certificates.end()) return std::nullopt;
  return encodeCertificate(cert->second, t.domain, t.name);
}

// Success means the batch was committed or, inside a transaction, only added to it. On a failed
// commit of its own it restores memory from the encodings taken by touch and returns the error.
base::Result<void> Registry::commitTouched() {
  if (store_ == nullptr) return {};
  auto touched = std::move(touched_);
  // A moved-from container has no guaranteed content, so it is cleared explicitly to start the
  // next request with nothing touched.
  touched_.clear();
  Batch batch;
  for (const auto& [slot, t] : touched) {
    std::optional<std::string> now = encodeTouched(slot.first, t);
    // Also covers a record created and removed within one request: absent before and after, it
    // needs no write. Past this line, no current encoding means the record did exist before, so
    // the row is erased.
    if (now == t.before) continue;
    if (now) {
      batch.Put(slot.first, slot.second, *std::move(now));
    } else {
      batch.Erase(slot.first, slot.second);
    }
  }
  if (Transaction* txn = Transaction::Current()) {
    // Committed with the rest of the request. Should that commit fail, the stack stops with the
    // state lock held, so nothing of what memory holds now is seen again.
    txn->Add(store_, batch, [this](const base::Error& e) {
      store_failure_ = e;
      if (on_store_failure_) on_store_failure_(e);
    });
    return {};
  }
  auto committed = CommitAt(*store_, batch, "");
  if (committed) return {};

  // Memory goes back to what the store holds: teams and the rest first, then certificates
  // (which live in their team).
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [slot, t] : touched) {
      const std::string& table = slot.first;
      // Pass 0 skips certificates and pass 1 skips everything else, whatever order touched yields
      // them in. In a single pass, a certificate of a deleted team could come up before its team
      // is back and be lost.
      if ((table == kCertificates) != (pass == 1)) continue;
      try {
        std::optional<json> before;
        if (t.before) before = parseRecord(*t.before);
        if (table == kIdentities) {
          if (before)
            identities_[t.id] = decodeIdentity(*before);
          else
            identities_.erase(t.id);
        } else if (table == kNamespaces) {
          if (before)
            namespaces_[t.domain] = decodeNamespace(*before);
          else
            namespaces_.erase(t.domain);
        } else if (table == kAddresses) {
          if (before)
            addresses_[{t.domain, t.name}] = decodeAddress(*before);
          else
            addresses_.erase({t.domain, t.name});
        } else if (table == kTeams) {
          if (!before) {
            teams_.erase({t.domain, t.name});
          } else {
            // The subscript recreates the team if the request had deleted it; pass 1 then puts its
            // touched certificates back.
            Team& team = teams_[{t.domain, t.name}];
            // decodeTeam returns a team without certificates, so the current ones are set aside
            // and returned. Otherwise those the request never touched would vanish from memory.
            auto certs = std::move(team.certificates);
            team = decodeTeam(*before);
            team.certificates = std::move(certs);
          }
        } else {
          auto team = teams_.find({t.domain, t.name});
          // The team did not exist before the request and was erased in pass 0, its certificates
          // with it, so nothing is left to undo.
          if (team == teams_.end()) continue;
          if (before)
            team->second.certificates[t.id] = decodeCertificate(*before);
          else
            team->second.certificates.erase(t.id);
        }
      } catch (const std::exception&) {
        // Our own encoding reads back; nothing to do for one that would not.
      }
    }
  }
  // The maps were changed directly above, so the holdings are built again from the restored
  // records.
  rebuildHoldings();
  // Recorded although memory is restored: after a refused write the registry stops answering, and
  // its health route gives 503.
  store_failure_ = committed.error();
  if (on_store_failure_) on_store_failure_(committed.error());
  return base::Fail(committed.error());
}

}  // namespace stack
