// How the registry resolver splits the identifiers it is asked about. Include from
// vrelid/registry/*.cpp only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vrelid {

struct RegistryAddressParts {
  std::string domain;  // canonical
  std::string name;    // trimmed
};
// "domain/name": the domain canonical and non-empty, the name trimmed, non-empty, without "/".
std::optional<RegistryAddressParts> splitRegistryAddress(std::string_view text);

struct TeamMemberReferenceParts {
  std::string team_id;  // trimmed, a valid "name:domain"
  std::string alias;    // trimmed, non-empty, without "/"
};
std::optional<TeamMemberReferenceParts> splitTeamMemberReference(std::string_view text);

}  // namespace vrelid
