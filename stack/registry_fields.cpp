/*
 * Turns the fields of A2A publications, bridge delegations and address claims into one normal
 * form, so that differently written but equal requests give equal values. Each Normalize function
 * builds a fresh JSON object: text() reads a trimmed member, a small rule checks or rewrites it,
 * and the first failure is returned as the error. Input members that no rule reads do not reach
 * the result. The origin and domain helpers also serve callers directly, and the last functions
 * reduce a peer address to its network. Nothing here keeps state between calls.
 */
#include "stack/registry_fields.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "base/strings.h"
#include "base/time.h"
#include "vrelid/encoding/url.h"
#include "vrelid/identity/identifier_types.h"

namespace stack::fields {

namespace {

using base::Error;
using base::Result;

// The only list of operations a bridge delegation may allow, in this order.
constexpr std::array<std::string_view, 4> kProductOperations = {"send_task", "receive_reply",
                                                                "cancel_task", "serve_card"};

Error fail(std::string message) { return Error::New(std::move(message)); }

// A member as trimmed text; absent, null or not a string reads as "".
std::string text(const json& o, const char* key) {
  // A number or boolean in a text field counts as absent. A required field then fails its own
  // rule, while an optional one is left out without an error.
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return "";
  return base::Trimmed(it->get<std::string>());
}

// Values from text() are already trimmed, so a field of blanks takes the fallback just as a
// missing one does.
std::string orDefault(std::string value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

// Written out for ASCII because std::isalnum depends on the locale and is undefined for negative
// char values, which UTF-8 bytes can be.
bool isAlnum(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

// One leading letter or digit, then up to 127 of the letters, digits and `extra`.
bool identifierShape(std::string_view v, std::string_view extra) {
  // The empty test has to come first, since v[0] is read in the same condition.
  if (v.empty() || v.size() > 128 || !isAlnum(v[0])) return false;
  for (char ch : v.substr(1)) {
    if (!isAlnum(ch) && extra.find(ch) == std::string_view::npos) return false;
  }
  return true;
}

// Allows ":" where routeID does not, so an id such as "a:b.1" passes here. The label only names
// the field in the error.
Result<std::string> assertionID(std::string v, std::string_view label) {
  if (!identifierShape(v, "_.:-"))
    return std::unexpected(fail(fmt::format("{} is invalid", label)));
  return v;
}

Result<std::string> routeID(std::string v) {
  // "/" is outside the allowed set and a leading "." fails the first-character rule, but "a..b"
  // would still fit the shape, so ".." is refused separately.
  if (!identifierShape(v, "_.-") || v.find("..") != std::string::npos) {
    return std::unexpected(fail("route_id must be a non-empty path-safe segment"));
  }
  return v;
}

// Looks at the prefix only, with "z" being the multibase mark for base58btc. A value that passes
// may still fail to decode as a key.
Result<std::string> didKey(std::string v, std::string_view label) {
  if (!v.starts_with("did:key:z")) {
    return std::unexpected(fail(fmt::format("{} must be did:key", label)));
  }
  return v;
}

Result<std::string> didVrel(std::string v, std::string_view label) {
  if (!v.starts_with("did:vrel:")) {
    return std::unexpected(fail(fmt::format("{} must be did:vrel", label)));
  }
  return v;
}

Result<std::string> base64Digest(std::string v, std::string_view label) {
  std::string_view rest = v;
  bool ok = rest.starts_with("sha256:") && rest.size() > 7;
  // substr throws when its start is past the end, so the start is capped for texts shorter than
  // the 7 characters of "sha256:". Padding with "=" is refused, and the length of the digest is
  // not checked.
  for (char ch : rest.substr(std::min<size_t>(7, rest.size()))) {
    if (!isAlnum(ch) && ch != '+' && ch != '/') ok = false;
  }
  if (!ok) return std::unexpected(fail(fmt::format("{} must be sha256:<base64>", label)));
  return v;
}

Result<std::string> hexCardDigest(std::string v) {
  // 7 characters of prefix and 64 of hex make exactly 71. Upper-case hex is refused rather than
  // folded, so a digest has one spelling.
  bool ok = v.size() == 7 + 64 && v.starts_with("sha256:");
  for (char ch : std::string_view(v).substr(std::min<size_t>(7, v.size()))) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) ok = false;
  }
  if (!ok) return std::unexpected(fail("card_digest must be sha256:<64 lowercase hex chars>"));
  return v;
}

// "domain/name", lower-cased, the domain without one trailing dot.
Result<std::string> address(std::string v) {
  v = base::ToLowerASCII(v);
  size_t slash = v.find('/');
  // Requires exactly one slash: "example.com" and "a/b/c" are both refused.
  if (slash == std::string::npos || v.find('/', slash + 1) != std::string::npos) {
    return std::unexpected(fail("address must be domain/name"));
  }
  std::string domain = v.substr(0, slash), name = v.substr(slash + 1);
  // The dot is removed before the empty test, so "./bob" is refused as having no domain.
  // "Example.COM./Bob" comes out as "example.com/bob".
  if (domain.ends_with('.')) domain.pop_back();
  if (domain.empty() || domain.find("..") != std::string::npos ||
      domain.find('\\') != std::string::npos) {
    return std::unexpected(fail("invalid address domain"));
  }
  if (name.empty() || name.find_first_of("/\\.") != std::string::npos) {
    return std::unexpected(fail("invalid address name"));
  }
  return domain + "/" + name;
}

// https only, no user information or fragment; written back with a lower-case host, no default
// port and "/" for an empty path.
Result<std::string> httpsURL(std::string v, std::string_view label) {
  auto u = vrelid::ParseURL(v);
  if (!u) return std::unexpected(fail(fmt::format("{}: {}", label, u.error().Message())));
  if (u->scheme != "https") {
    return std::unexpected(fail(fmt::format("{} must be an absolute https URL", label)));
  }
  if (u->host.empty()) return std::unexpected(fail(fmt::format("{} host is required", label)));
  if (u->has_user) {
    return std::unexpected(fail(fmt::format("{} must not include userinfo", label)));
  }
  if (u->has_fragment) {
    return std::unexpected(fail(fmt::format("{} must not include a fragment", label)));
  }
  std::string host = base::ToLowerASCII(u->host);
  // An IPv6 host gets its brackets put back here; without them its colons could not be told from
  // the one before the port.
  std::string out = "https://" + (u->ipv6 ? "[" + host + "]" : host);
  if (!u->port.empty() && u->port != "443") out += ":" + u->port;
  // The raw path and query are written, not decoded ones, so percent escapes keep the spelling
  // that was sent.
  out += u->raw_path.empty() ? "/" : u->raw_path;
  if (u->has_query) out += "?" + u->raw_query;
  return out;
}

// Any RFC 3339 time, written back in UTC whole seconds with "Z".
Result<std::string> utcSeconds(std::string v, std::string_view label) {
  if (v.empty()) return std::unexpected(fail(fmt::format("{} is required", label)));
  auto t = base::ParseRFC3339(v);
  if (!t) {
    return std::unexpected(fail(fmt::format("{} must be RFC3339 UTC seconds with Z", label)));
  }
  // Fractions are dropped downwards, also for times before 1970, where a plain cast would round up
  // towards zero. "2024-01-01T12:00:00.9+02:00" becomes "2024-01-01T10:00:00Z".
  return base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*t));
}

// The errors of RegistryOrigin speak of a server URL, so the field name is put in front to show
// which member was refused.
Result<std::string> registryURL(std::string v) {
  auto origin = RegistryOrigin(v);
  if (!origin) return std::unexpected(fail("registry_url: " + origin.error().Message()));
  return *origin;
}

// Sets `key` from a rule's result, or returns its error from the enclosing function.
#define FIELD(out, key, expr)                                          \
  do {                                                                 \
    auto field_result_ = (expr);                                       \
    if (!field_result_) return std::unexpected(field_result_.error()); \
    (out)[key] = *std::move(field_result_);                            \
  } while (0)

// Drops the optional texts that are blank, as the signed forms leave them out.
void putOptional(json& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

// Expects signer_did to be normalised already, as the key id is compared with that exact text plus
// "#ed25519".
Result<std::string> signerKID(std::string kid, const std::string& signer_did) {
  if (kid != signer_did + "#ed25519") {
    return std::unexpected(fail("signer_kid must be signer_did#ed25519"));
  }
  return kid;
}

// A missing status means "active". The comparison is case-sensitive, so "Revoked" is refused,
// unlike the digest algorithm below, which is lower-cased first.
Result<std::string> activeOrRevoked(std::string status) {
  status = orDefault(std::move(status), "active");
  if (status != "active" && status != "revoked") {
    return std::unexpected(fail("status must be active or revoked"));
  }
  return status;
}

Result<std::string> cardDigestAlg(std::string alg) {
  alg = base::ToLowerASCII(orDefault(std::move(alg), "sha256"));
  if (alg != "sha256") return std::unexpected(fail("card_digest_alg must be sha256"));
  return alg;
}

}  // namespace

// An unknown custody gives "" instead of an error, and the callers differ in what they do with it:
// NormalizeClaim refuses it, while NormalizePublication leaves the field out.
std::string NormalizeCustody(std::string_view text) {
  std::string v = base::ToLowerASCII(base::Trimmed(text));
  if (v == "self") return v;
  if (v == "hosted_custodial" || v == "hosted-custodial") return "hosted_custodial";
  return "";
}

// Folds the spelling only and does not judge whether the name is a valid domain; DomainRefusal
// does that. " Example.COM. " becomes "example.com".
std::string Domain(std::string_view domain) {
  std::string d = base::ToLowerASCII(base::Trimmed(domain));
  if (d.ends_with('.')) d.pop_back();
  return d;
}

namespace {

// Turns a parse result round: nullopt means the text was accepted, and a value is the reason it
// was not. The parsed object itself is thrown away.
template <class T>
std::optional<std::string> refusalOf(const base::Result<T>& parsed) {
  if (parsed) return std::nullopt;
  return parsed.error().Message();
}

}  // namespace

std::optional<std::string> DomainRefusal(std::string_view domain) {
  // The vrelid:: qualifier is needed, because plain Domain in this namespace is the function above
  // and not the type.
  return refusalOf(vrelid::Domain::Parse(domain));
}
std::optional<std::string> TeamNameRefusal(std::string_view name) {
  return refusalOf(vrelid::TeamName::Parse(name));
}
std::optional<std::string> AddressNameRefusal(std::string_view name) {
  return refusalOf(vrelid::AddressName::Parse(name));
}
std::optional<std::string> AliasRefusal(std::string_view alias) {
  return refusalOf(vrelid::Alias::Parse(alias));
}

// Older and newer words fold to "local" or "global", and a blank scope is local. Anything else
// comes back trimmed and lower-cased, so the caller still has to refuse unknown values.
std::string IdentityScope(std::string_view scope) {
  std::string v = base::ToLowerASCII(base::Trimmed(scope));
  if (v.empty() || v == "local" || v == "ephemeral") return "local";
  if (v == "global" || v == "persistent") return "global";
  return v;
}

namespace {

// The origin of a parsed URL, in the order the rules are checked.
Result<std::string> originOf(const vrelid::URL& u) {
  if (u.scheme != "http" && u.scheme != "https") {
    return std::unexpected(fail("server URL scheme must be http or https"));
  }
  if (u.has_user) return std::unexpected(fail("server URL must not include userinfo"));
  if (u.has_query || u.has_fragment) {
    return std::unexpected(fail("server URL must not include query or fragment"));
  }
  if (!u.path.empty() && u.path != "/") {
    return std::unexpected(fail("server URL must not include a path (origin only)"));
  }
  std::string host = base::ToLowerASCII(u.host);
  if (host.empty()) return std::unexpected(fail("server URL must include a host"));
  // The host is held without brackets, and a colon in it can only mean IPv6, so the brackets are
  // restored before a port is added.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string out = u.scheme + "://" + host;
  bool default_port =
      (u.scheme == "http" && u.port == "80") || (u.scheme == "https" && u.port == "443");
  if (!u.port.empty() && !default_port) out += ":" + u.port;
  return out;
}

}  // namespace

// Accepts an origin only; a path of "/api" is refused here, while RegistryOrigin removes it.
Result<std::string> ServerOrigin(std::string_view url) {
  std::string trimmed = base::Trimmed(url);
  if (trimmed.empty()) return std::unexpected(fail("server URL must be non-empty"));
  auto u = vrelid::ParseURL(trimmed);
  if (!u) return std::unexpected(u.error());
  return originOf(*u);
}

Result<std::string> RegistryOrigin(std::string_view url) {
  auto u = vrelid::ParseURL(base::Trimmed(url));
  if (!u) return std::unexpected(u.error());
  // Trailing slashes are stripped from a copy, used only to recognise "/api", "/api/" and the
  // like. Any other path stays in u as it was, so originOf still refuses "/api/v2" or "//".
  std::string path = u->path;
  while (path.ends_with('/')) path.pop_back();
  if (path == "/api") u->path = u->raw_path = "";
  return originOf(*u);
}

// Fields are checked in the order written, and that order decides which error a request with
// several bad fields gets.
Result<json> NormalizePublication(const json& in) {
  json out = json::object();
  std::string op = orDefault(text(in, "operation"), "publish_a2a_route");
  if (op != "publish_a2a_route") {
    return std::unexpected(fail("operation must be \"publish_a2a_route\""));
  }
  out["operation"] = op;
  FIELD(out, "address", address(text(in, "address")));
  FIELD(out, "assertion_id", assertionID(text(in, "assertion_id"), "assertion_id"));
  FIELD(out, "did_vrel", didVrel(text(in, "did_vrel"), "did_vrel"));
  FIELD(out, "current_did_key", didKey(text(in, "current_did_key"), "current_did_key"));
  FIELD(out, "signer_did", didKey(text(in, "signer_did"), "signer_did"));
  // Reads signer_did back from the output, so it must stay after the line that sets it; get on a
  // missing member would throw.
  FIELD(out, "signer_kid", signerKID(text(in, "signer_kid"), out["signer_did"].get<std::string>()));
  FIELD(out, "card_url", httpsURL(text(in, "card_url"), "card_url"));
  FIELD(out, "rpc_url", httpsURL(text(in, "rpc_url"), "rpc_url"));
  FIELD(out, "route_id", routeID(text(in, "route_id")));
  putOptional(out, "tenant", text(in, "tenant"));
  FIELD(out, "gateway_identity", didVrel(text(in, "gateway_identity"), "gateway_identity"));
  std::string delegation_id = text(in, "delegation_id");
  std::string delegation_digest = text(in, "delegation_digest");
  // True when just one of the two is given. A digest without its id, or an id without its digest,
  // would not identify a delegation.
  if (delegation_id.empty() != delegation_digest.empty()) {
    return std::unexpected(fail("delegation_id and delegation_digest must be supplied together"));
  }
  if (!delegation_id.empty()) {
    FIELD(out, "delegation_id", assertionID(delegation_id, "delegation_id"));
    FIELD(out, "delegation_digest", base64Digest(delegation_digest, "delegation_digest"));
  }
  FIELD(out, "card_digest_alg", cardDigestAlg(text(in, "card_digest_alg")));
  FIELD(out, "card_digest", hexCardDigest(text(in, "card_digest")));
  std::string revision = text(in, "card_revision");
  if (revision.empty()) return std::unexpected(fail("card_revision is required"));
  out["card_revision"] = revision;
  auto host_default = in.find("default_for_host");
  // Anything but a real true counts as false, and the member is written in either case, so
  // omitting it and sending false give the same result.
  out["default_for_host"] =
      host_default != in.end() && host_default->is_boolean() && host_default->get<bool>();
  FIELD(out, "status", activeOrRevoked(text(in, "status")));
  FIELD(out, "published_at", utcSeconds(text(in, "published_at"), "published_at"));
  FIELD(out, "expires_at", utcSeconds(text(in, "expires_at"), "expires_at"));
  FIELD(out, "registry_url", registryURL(text(in, "registry_url")));
  // An unrecognised custody normalises to "" and is therefore left out like a blank one.
  putOptional(out, "identity_custody", NormalizeCustody(text(in, "identity_custody")));
  putOptional(out, "authority_source", text(in, "authority_source"));
  return out;
}

// Shares the field rules of NormalizePublication, so an address, route or URL that appears in both
// documents comes out in the same spelling and can be compared directly.
Result<json> NormalizeDelegation(const json& in) {
  json out = json::object();
  std::string op = orDefault(text(in, "operation"), "delegate_a2a_bridge");
  if (op != "delegate_a2a_bridge") {
    return std::unexpected(fail("operation must be \"delegate_a2a_bridge\""));
  }
  out["operation"] = op;
  FIELD(out, "delegation_id", assertionID(text(in, "delegation_id"), "delegation_id"));
  FIELD(out, "delegator_did_vrel", didVrel(text(in, "delegator_did_vrel"), "delegator_did_vrel"));
  FIELD(out, "delegator_current_did_key",
        didKey(text(in, "delegator_current_did_key"), "delegator_current_did_key"));
  FIELD(out, "delegated_gateway_identity",
        didVrel(text(in, "delegated_gateway_identity"), "delegated_gateway_identity"));
  FIELD(out, "address", address(text(in, "address")));
  FIELD(out, "route_id", routeID(text(in, "route_id")));
  FIELD(out, "card_url", httpsURL(text(in, "card_url"), "card_url"));
  FIELD(out, "rpc_url", httpsURL(text(in, "rpc_url"), "rpc_url"));
  // Entries are compared as sent, untrimmed; an absent or empty list means the product list.
  json ops = json::array();
  for (std::string_view op_name : kProductOperations) ops.push_back(op_name);
  auto given = in.find("allowed_operations");
  // JSON arrays compare by length, order and content, so the same four names in another order are
  // refused, and so is a shorter list. The output carries the full list even when none was sent.
  if (given != in.end() && !given->is_null() && !(given->is_array() && given->empty()) &&
      *given != ops) {
    return std::unexpected(fail("allowed_operations must equal the v1 product operation order"));
  }
  out["allowed_operations"] = ops;
  FIELD(out, "card_digest_alg", cardDigestAlg(text(in, "card_digest_alg")));
  FIELD(out, "card_digest", hexCardDigest(text(in, "card_digest")));
  std::string custody = orDefault(text(in, "custody_mode"), "self_to_delegated_bridge");
  if (custody != "self_to_delegated_bridge" && custody != "hosted_to_delegated_bridge") {
    return std::unexpected(fail("unsupported custody_mode"));
  }
  out["custody_mode"] = custody;
  putOptional(out, "authority_source", text(in, "authority_source"));
  FIELD(out, "signer_did", didKey(text(in, "signer_did"), "signer_did"));
  FIELD(out, "signer_kid", signerKID(text(in, "signer_kid"), out["signer_did"].get<std::string>()));
  FIELD(out, "issued_at", utcSeconds(text(in, "issued_at"), "issued_at"));
  FIELD(out, "expires_at", utcSeconds(text(in, "expires_at"), "expires_at"));
  FIELD(out, "status", activeOrRevoked(text(in, "status")));
  std::string revoked_at = text(in, "revoked_at");
  // Looks at the normalised status, so this must follow the line that sets it. An active
  // delegation may still carry revoked_at, which is then checked and kept.
  if (out["status"] == "revoked" && revoked_at.empty()) {
    return std::unexpected(fail("revoked_at is required when status is revoked"));
  }
  if (!revoked_at.empty()) FIELD(out, "revoked_at", utcSeconds(revoked_at, "revoked_at"));
  putOptional(out, "revocation_reason", text(in, "revocation_reason"));
  FIELD(out, "registry_url", registryURL(text(in, "registry_url")));
  return out;
}

// Stricter than the other two about custody, where both fields are required, and looser about the
// key, where only "did:key:" is looked for; checkClaimSignatures decodes it later.
Result<json> NormalizeClaim(const json& in) {
  json out = json::object();
  std::string op = orDefault(text(in, "operation"), "claim_identity_address");
  if (op != "claim_identity_address") {
    return std::unexpected(fail("operation must be \"claim_identity_address\""));
  }
  out["operation"] = op;
  std::string domain = base::ToLowerASCII(text(in, "domain"));
  if (domain.ends_with('.')) domain.pop_back();
  if (domain.empty()) return std::unexpected(fail("domain is required"));
  out["domain"] = domain;
  std::string name = base::ToLowerASCII(text(in, "address_name"));
  if (name.empty()) return std::unexpected(fail("address name is required"));
  // Checked ahead of the general name rule so that these characters get an error quoting the name.
  if (name.find_first_of("/\\.") != std::string::npos) {
    return std::unexpected(fail(fmt::format("invalid address name {}", base::Quote(name))));
  }
  if (auto refusal = AddressNameRefusal(name)) return std::unexpected(fail(*refusal));
  out["address_name"] = name;
  std::string did_vrel = text(in, "did_vrel");
  if (!did_vrel.starts_with("did:vrel:")) {
    return std::unexpected(fail("did_vrel must start with did:vrel:"));
  }
  out["did_vrel"] = did_vrel;
  std::string did_key = text(in, "current_did_key");
  if (!did_key.starts_with("did:key:")) {
    return std::unexpected(fail("current_did_key must start with did:key:"));
  }
  out["current_did_key"] = did_key;
  FIELD(out, "registry_url", registryURL(text(in, "registry_url")));
  std::string timestamp = text(in, "timestamp");
  if (timestamp.empty()) return std::unexpected(fail("timestamp is required"));
  // Kept as sent apart from trimming, not rewritten to UTC seconds. The claim handler compares it
  // as text with the timestamp in did_log_proof.
  out["timestamp"] = timestamp;
  std::string identity_custody = NormalizeCustody(text(in, "identity_custody"));
  if (identity_custody.empty()) return std::unexpected(fail("identity_custody is required"));
  std::string namespace_custody = NormalizeCustody(text(in, "namespace_custody"));
  if (namespace_custody.empty()) return std::unexpected(fail("namespace_custody is required"));
  // Only this pairing is refused; a self-held identity in a hosted namespace passes. claimFields
  // picks its error code from the "hosted-custodial" at the start of this message.
  if (identity_custody == "hosted_custodial" && namespace_custody == "self") {
    return std::unexpected(
        fail("hosted-custodial DID with self-custodial namespace is unsupported"));
  }
  out["identity_custody"] = identity_custody;
  out["namespace_custody"] = namespace_custody;
  auto dry_run = in.find("dry_run");
  out["dry_run"] = dry_run != in.end() && dry_run->is_boolean() && dry_run->get<bool>();
  return out;
}

#undef FIELD

namespace {

// A peer address as written, without brackets or a zone index.
std::string peerText(std::string_view address) {
  // Cut to 64 characters first, which bounds the text ClientNetwork hands back for an address that
  // does not parse.
  std::string text(address.substr(0, 64));
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  // The brackets go first so that "[fe80::1%eth0]" also ends as "fe80::1"; inet_pton does not
  // accept a zone index.
  if (auto pct = text.find('%'); pct != std::string::npos) text.resize(pct);  // zone index
  return text;
}

}  // namespace

// v6_bits should be a multiple of 16 from 0 to 128, since whole 16-bit groups are written: 56
// would keep three groups, or 48 bits, under a "/56" label. It has no effect on IPv4, which is cut
// to /24. Text that is neither kind gives nullopt.
std::optional<std::string> AddressNetwork(std::string_view address, int v6_bits) {
  const std::string text = peerText(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    const auto* b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    return fmt::format("{}.{}.{}.0/24", b[0], b[1], b[2]);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  const unsigned char* b = v6.s6_addr;
  // ::ffff:a.b.c.d is an IPv4 peer on a dual-stack socket.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(b, b + 12, kMapped)) return fmt::format("{}.{}.{}.0/24", b[12], b[13], b[14]);
  std::string out;
  for (int group = 0; group < v6_bits / 16; ++group) {
    // Two bytes make one group: 0x20 and 0x01 give "2001:". With 64 bits, 2001:db8:1:2::5 yields
    // "2001:db8:1:2:", and the return adds ":/64" to make "2001:db8:1:2::/64". Zero groups are
    // written out, so ::1 gives "0:0:0:0::/64".
    out += fmt::format("{:x}:", (b[2 * group] << 8) | b[2 * group + 1]);
  }
  return fmt::format("{}:/{}", out, v6_bits);
}

std::string ClientNetwork(std::string_view peer_address) {
  // A peer address that does not parse stands for itself, so the caller always gets a text to
  // group by.
  return AddressNetwork(peer_address, 64).value_or(peerText(peer_address));
}

}  // namespace stack::fields
