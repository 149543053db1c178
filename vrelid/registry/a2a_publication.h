// A2A route publications and bridge delegations: the two signed assertions through which an
// identity announces at its registry which A2A card and JSON-RPC endpoint answer for its
// address, and authorises another identity's gateway to serve that route.
//
// Every field is normalised before it is signed, so that the signer and the registry compute
// the same canonical text from inputs that differ only in spelling (case, default ports,
// time zones). The signed text is the general canonical JSON of the normalised record with
// blank texts left out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vrelid {

inline constexpr std::string_view kA2APublicationOperation = "publish_a2a_route";
inline constexpr std::string_view kA2ADelegationOperation = "delegate_a2a_bridge";

// The only accepted list of delegated operations, in this order.
const std::vector<std::string>& A2AProductOperations();

struct A2APublicationFields {
  std::string operation;
  std::string assertion_id;
  std::string address;
  std::string did_vrel;
  std::string current_did_key;
  std::string signer_did;
  std::string signer_kid;
  std::string card_url;
  std::string rpc_url;
  std::string route_id;
  std::string tenant;
  std::string gateway_identity;
  std::string delegation_id;
  std::string delegation_digest;
  std::string card_digest_alg;
  std::string card_digest;
  std::string card_revision;
  bool default_for_host = false;
  std::string status;
  std::string published_at;
  std::string expires_at;
  std::string registry_url;
  std::string identity_custody;
  std::string authority_source;
};

struct A2ADelegationFields {
  std::string operation;
  std::string delegation_id;
  std::string delegator_did_vrel;
  std::string delegator_current_did_key;
  std::string delegated_gateway_identity;
  std::string address;
  std::string route_id;
  std::string card_url;
  std::string rpc_url;
  std::vector<std::string> allowed_operations;
  std::string card_digest_alg;
  std::string card_digest;
  std::string custody_mode;
  std::string authority_source;
  std::string signer_did;
  std::string signer_kid;
  std::string issued_at;
  std::string expires_at;
  std::string status;
  std::string revoked_at;
  std::string revocation_reason;
  std::string registry_url;
};

// The fields plus the signer's 64-byte Ed25519 private key (seed followed by public key).
struct A2APublicationParams : A2APublicationFields {
  std::string signing_key;
};
struct A2ADelegationParams : A2ADelegationFields {
  std::string signing_key;
};

// The registry's reply to either post.
struct A2AWriteResponse {
  std::string status;
  std::string assertion_id;
  std::string delegation_id;
  std::string assertion_digest;
  std::string address;
  std::string route_id;
};

struct A2APublicationLookupA2A {
  std::string status;
  std::string card_url;
  std::string rpc_url;
  std::string route_id;
  std::string tenant;
  std::string gateway_identity;
  std::string card_digest_alg;
  std::string card_digest;
  std::string card_revision;
  std::string publication_assertion_id;
  std::string delegation_id;
  std::string delegation_digest;
  std::string published_at;
  std::string expires_at;
  std::string verification;
};

// The registry's answer to a publication read; `a2a` is absent when the address publishes
// no route.
struct A2APublicationLookup {
  std::string address;
  std::string did_vrel;
  std::optional<A2APublicationLookupA2A> a2a;
};

// A registry refusal of an A2A post that carries one of the known conflict codes.
struct A2APublicationConflictError {
  int status_code = 0;
  std::string code;
  std::string message;
  // "a2a publication failed: <code>: <message>", or without ": <message>" when it is blank.
  std::string Message() const;
};

// A RegistryError (anywhere in the chain) whose detail is {"detail":{"code":...,"message":...}}
// with one of the known a2a_* codes becomes an A2APublicationConflictError; any other error is
// returned unchanged.
base::Error a2aPublicationConflictFromError(const base::Error& err);

// True for the registry codes that become an A2APublicationConflictError.
bool knownA2APublicationConflictCode(std::string_view code);

// The normalised copy of the fields, or the first rule that fails.
base::Result<A2APublicationFields> normalizeA2APublicationFields(A2APublicationFields fields);
base::Result<A2ADelegationFields> normalizeA2ADelegationFields(A2ADelegationFields fields);

// The exact text that is signed: the normalised record as general canonical JSON, blank
// texts left out, booleans and lists kept.
base::Result<std::string> A2APublicationCanonical(const A2APublicationFields& fields);
base::Result<std::string> A2ADelegationCanonical(const A2ADelegationFields& fields);

// A signed assertion ready to post: the canonical object with member "signature" added,
// as compact JSON text, and the signature (unpadded standard base64) on its own.
struct A2ASignedBody {
  std::string body_json;
  std::string signature;
};
base::Result<A2ASignedBody> signedA2APublicationBody(std::string_view signing_key,
                                                     const A2APublicationFields& fields);
base::Result<A2ASignedBody> signedA2ADelegationBody(std::string_view signing_key,
                                                    const A2ADelegationFields& fields);

// Field rules. Each takes the raw value, trims it and returns the stored form; `label` is the
// canonical key named in the refusal.
base::Result<std::string> normalizeA2AAddress(std::string_view value);
base::Result<std::string> validateA2ARouteID(std::string_view value);
base::Result<std::string> validateA2AAssertionID(std::string_view value, std::string_view label);
base::Result<std::string> validateA2ADIDKey(std::string_view value, std::string_view label);
base::Result<std::string> validateA2ADIDVREL(std::string_view value, std::string_view label);
base::Result<std::string> validateA2AB64Digest(std::string_view value, std::string_view label);
base::Result<std::string> validateA2ACardDigest(std::string_view value);
base::Result<std::string> normalizeA2AHTTPSURL(std::string_view value, std::string_view label);
base::Result<std::string> normalizeA2ATime(std::string_view value, std::string_view label);

}  // namespace vrelid
