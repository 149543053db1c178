/*
 * Decides whether a sender, or a single written value, stands for the user. Every comparison trims
 * and ignores ASCII case. Ids and addresses are compared before the alias, which is the weakest
 * evidence and counts only when nothing stronger has settled the answer.
 */
#include "base/strings.h"
#include "vrelconfig/selection.h"
#include "vrelconfig/text_util.h"
#include "vrelid/identity/identity_resolver.h"

namespace vrelconfig {
namespace {

// A blank side never matches, so two missing fields do not count as equal.
bool same(std::string_view a, std::string_view b) {
  std::string_view x = base::TrimSpace(a);
  std::string_view y = base::TrimSpace(b);
  return !x.empty() && !y.empty() && base::EqualFoldASCII(x, y);
}

bool idsMatch(std::string_view stable_id, std::string_view did,
              std::span<const std::string> self_ids) {
  for (const std::string& id : self_ids) {
    if (same(stable_id, id) || same(did, id)) return true;
  }
  return false;
}

// The handle is tried before the alias: "other.test/alice" matches the alias "alice" whatever its
// domain.
bool aliasFallback(std::string_view alias, std::string_view address, std::string_view self_alias) {
  if (base::IsBlank(self_alias)) return false;
  if (same(vrelid::HandleFromAddress(address), self_alias)) return true;
  return same(alias, self_alias);
}

}  // namespace

bool ValueMatchesSelf(std::string_view value, std::string_view self_alias,
                      std::span<const std::string> self_values) {
  if (base::IsBlank(value)) return false;
  for (const std::string& v : self_values) {
    // Full values come first, so a match here needs no alias.
    if (same(value, v)) return true;
  }
  if (base::IsBlank(self_alias)) return false;
  return same(value, self_alias) ||
         same(value, "did:vrel:" + std::string(base::TrimSpace(self_alias))) ||
         same(vrelid::HandleFromAddress(value), self_alias);
}

bool MatchesSelf(std::string_view alias, std::string_view address, std::string_view stable_id,
                 std::string_view did, std::string_view self_alias, std::string_view self_address,
                 std::span<const std::string> self_ids) {
  if (idsMatch(stable_id, did, self_ids)) return true;
  // Ids on both sides that do not match settle the answer before the address is tried. A list of
  // blank entries still counts as ids here.
  if (!self_ids.empty() && (!base::IsBlank(stable_id) || !base::IsBlank(did))) return false;
  if (same(self_address, address)) return true;
  return aliasFallback(alias, address, self_alias);
}

bool MatchesSelfStrict(std::string_view alias, std::string_view address, std::string_view stable_id,
                       std::string_view did, std::string_view self_alias,
                       std::string_view self_address, std::span<const std::string> self_ids) {
  // Tried before the ids, so an equal address wins over a different did.
  if (same(self_address, address)) return true;
  if (idsMatch(stable_id, did, self_ids)) return true;
  // Unlike MatchesSelf, blank ids do not count as known.
  bool strong = !base::IsBlank(self_address);
  for (const std::string& id : self_ids) strong = strong || !base::IsBlank(id);
  const bool sender_has_ids =
      !base::IsBlank(address) || !base::IsBlank(stable_id) || !base::IsBlank(did);
  if (strong && sender_has_ids) return false;
  return aliasFallback(alias, address, self_alias);
}

}  // namespace vrelconfig
