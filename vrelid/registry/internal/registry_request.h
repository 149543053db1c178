// The registry client's request signing (the signed GET and the canonical-field form) and
// request URLs. Include from vrelid/registry/*.cpp and tests only.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "vrelid/registry/registry_request.h"

namespace vrelid {

// The signed GET: Ed25519 over "T\n<method>\n<path>" where path is exactly what follows the
// base URL (escaped, no query). T is the system clock in RFC 3339 whole seconds.
base::Result<RegistryHeaders> signedPathHeaders(std::string_view method, std::string_view path,
                                                std::string_view key);
// The bytes a signed GET signs.
std::string signedPathPayload(std::string_view timestamp, std::string_view method,
                              std::string_view path);

// {"k":"v",...} with keys in ascending byte order, values escaped by the fixed-field writer.
std::string canonicalRegistryJSON(const std::map<std::string, std::string>& fields);

// Authorization ("DIDKey <did:key> <sig>") and X-TELVO-Timestamp = timestamp, the signature
// covering canonicalRegistryJSON(fields).
base::Result<RegistryHeaders> signedCanonicalHeaders(
    const std::map<std::string, std::string>& fields, std::string_view key,
    std::string_view timestamp);

// Fields {domain (canonical), operation, timestamp} plus each extra (value trimmed).
base::Result<RegistryHeaders> signedNamespaceHeaders(
    std::string_view domain, std::string_view operation, std::string_view key,
    const std::vector<std::pair<std::string, std::string>>& extra = {});
// Fields {domain (canonical), name (trimmed), operation, timestamp}.
base::Result<RegistryHeaders> signedAddressHeaders(std::string_view domain, std::string_view name,
                                                   std::string_view operation,
                                                   std::string_view key);

// The did:key of a 64-byte private key (from its public half).
std::string didKeyOfPrivateKey(std::string_view key);

// Whole-second RFC 3339 in UTC, the form of every signed timestamp.
std::string registryTimestamp(base::SysTime t);

// The request URL of a call: its base (the client's default when blank) with trailing "/"
// removed, then the path.
std::string registryRequestURL(const RegistryClient& client, std::string_view registry_url,
                               std::string_view path);

}  // namespace vrelid
