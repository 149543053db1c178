// The texts the stack checks signatures over, written by the stack itself.
//
// Every signed text the clients send is a small JSON object (or, for the signed GET, three
// lines). The stack keeps its own table of those layouts, member by member, and its own short
// writer, instead of calling the client library's canonical writers: a client that renames,
// drops or reorders a signed member must then be refused here, not pass because both sides
// share one faulty writer. Only crypto primitives, base64 and did:key decoding come from the
// client library.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace stack::layouts {

// How string values are escaped. Both write \b \t \n \f \r \" \\ as two characters and other
// characters below U+0020 as \u00xx (lower-case hex), and leave "<", ">" and "&" alone.
enum class Escape {
  kFixed,    // U+2028/U+2029 raw; each invalid UTF-8 byte becomes the raw bytes EF BF BD
  kGeneral,  // U+2028/U+2029 as \u2028/\u2029; each invalid UTF-8 byte becomes \ufffd
};

enum class Kind {
  kText,        // a JSON string
  kTextOrNull,  // a JSON string, or null when the value is absent or null
  kInt,         // an integer
  kBool,        // true or false; an absent value is false
  kTextList,    // an array of strings
};

enum class When {
  kAlways,    // always written (an absent text is written as "")
  kPresent,   // left out when the value is absent
  kNonEmpty,  // left out when absent or an empty text
  kNonBlank,  // left out when absent or a text that is blank after trimming
};

struct Member {
  std::string_view name;
  Kind kind = Kind::kText;
  When when = When::kAlways;
};

// One signed text: its members in the order they are written (every layout here is in
// ascending byte order of the names, as the clients' canonical forms are).
struct Layout {
  std::string_view name;
  Escape escape;
  std::vector<Member> members;
};

// The text of `values` (a JSON object) in `layout`. Fails when a value has the wrong JSON type.
base::Result<std::string> Write(const Layout& layout, const nlohmann::json& values);
// The first member of `values` that `layout` does not name, if any.
std::optional<std::string> UnknownMember(const Layout& layout, const nlohmann::json& values);

// --- the layouts ------------------------------------------------------------------------------

// Coordination service requests: {body_sha256, team_id | did_vrel, timestamp}.
extern const Layout kTeamRequest;
extern const Layout kIdentityRequest;
// Onboarding requests: {body_sha256, method, path, timestamp}.
extern const Layout kOnboardingRequest;
// Registry writes signed in headers, one layout per operation word; null for an unknown word.
const Layout* RegistryMutation(std::string_view operation);
// The audit-log entry payload and the state text its state_hash covers.
extern const Layout kDidLogEntry;
extern const Layout kDidState;
// The two payloads of the atomic identity-and-address claim.
extern const Layout kClaimIdentity;
extern const Layout kClaimNamespace;
// A2A route publication and bridge delegation.
extern const Layout kA2APublication;
extern const Layout kA2ADelegation;
// Team certificates: current form (identity_scope) and legacy form (lifetime).
extern const Layout kCertificate;
extern const Layout kLegacyCertificate;
// Signed team requests carried in the body: a service registration and the hosted projection
// clean-up (controller_scope only when the namespace controller signs).
extern const Layout kTeamServiceRegister;
extern const Layout kTeamProjectionDelete;
// The encryption-key assertion.
extern const Layout kEncryptionKeyAssertion;
// A member's consent, signed by the key of its current certificate, to that certificate being
// replaced by one for a new key (the renewal of a key rotation).
extern const Layout kCertificateRenewal;
// An identity's whole audit log handed back to a registry that lost it (this stack restarted):
// signed by the key at the log's head, with a fresh timestamp, naming the head entry's hash.
extern const Layout kDidLogRestore;
// The same consent given before the new certificate exists: signed by the key of the member's
// current certificate, naming the team, the alias, that certificate and the old and new keys. The
// member prints it for the holder of the team key, who passes it on with the new certificate.
extern const Layout kKeyRenewalConsent;

// The signed GET: "T\nMETHOD\n<path as sent, escaped, without the query>".
std::string SignedGet(std::string_view timestamp, std::string_view method, std::string_view path);

// --- checks built on the layouts --------------------------------------------------------------

// True when `signature_b64` (unpadded standard base64, surrounding blanks allowed) is the
// Ed25519 signature of `text` by `did_key`.
bool SignedBy(std::string_view did_key, std::string_view text, std::string_view signature_b64);

// Lower-case hex SHA-256.
std::string Sha256Hex(std::string_view data);

// The did:vrel of an Ed25519 public key (32 raw bytes): "did:vrel:" and the base58btc text of
// the first 20 bytes of the key's SHA-256.
std::string StableIDOf(std::string_view public_key);

// The state_hash of an identity: SHA-256 of {current_did_key, did_vrel}.
std::string DidStateHash(std::string_view did_vrel, std::string_view did_key);

// The fields of a team certificate, as the stack reads and issues them.
struct Certificate {
  std::string certificate_id, team_id, team_did_key, member_did_key, member_did_vrel,
      member_address, alias;
  std::string identity_scope;  // "global" or "local"
  std::string issued_at, signature;
};

// Checks a certificate in its header form (padded standard base64 of its JSON): the scope is
// valid and the team key named inside signed the current or the legacy payload.
base::Result<Certificate> VerifyCertificateHeader(std::string_view header);
// Issues a certificate signed by `team_private_key` (64 bytes) and returns its header form.
base::Result<std::string> IssueCertificateHeader(
    std::string_view team_private_key, std::string_view team_id, std::string_view member_did_key,
    std::string_view member_did_vrel, std::string_view member_address, std::string_view alias,
    std::string_view identity_scope);

// Checks an encryption-key assertion (a JSON object) for an identity: its fixed words, its
// identity, its key id, its validity at `now` and its signature by `did_key`. `did_vrel` blank
// means a local identity, whose assertion must carry no identity_stable_id. Returns the
// refusal, or "" when the assertion is valid.
std::string CheckEncryptionKeyAssertion(const nlohmann::json& assertion, std::string_view did_key,
                                        std::string_view did_vrel, base::SysTime now);

}  // namespace stack::layouts
