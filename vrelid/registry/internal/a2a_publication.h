// The steps behind A2A publications and delegations: the registry's conflict codes, the field
// rules, and the signed bodies. Include from vrelid/registry/*.cpp and tests only.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "vrelid/registry/a2a_publication.h"

namespace vrelid {

// A RegistryError (anywhere in the chain) whose detail is {"detail":{"code":...,"message":...}}
// with one of the known a2a_* codes becomes an A2APublicationConflictError; any other error is
// returned unchanged.
base::Error a2aPublicationConflictFromError(const base::Error& err);

// True for the registry codes that become an A2APublicationConflictError.
bool knownA2APublicationConflictCode(std::string_view code);

// The normalised copy of the fields, or the first rule that fails.
base::Result<A2APublicationFields> normalizeA2APublicationFields(A2APublicationFields fields);
base::Result<A2ADelegationFields> normalizeA2ADelegationFields(A2ADelegationFields fields);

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
