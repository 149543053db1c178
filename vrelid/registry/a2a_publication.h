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

// The exact text that is signed: the normalised record as general canonical JSON, blank
// texts left out, booleans and lists kept.
base::Result<std::string> A2APublicationCanonical(const A2APublicationFields& fields);
base::Result<std::string> A2ADelegationCanonical(const A2ADelegationFields& fields);

}  // namespace vrelid
