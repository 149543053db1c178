// Team certificate files of a directory: one per team under `.vrel/team-certs/`, named after
// the team id ("__" doubled, then ":" written as "__", then ".pem"; the content is JSON). File
// names are made only from a parsed `vrelid::TeamID`, whose form keeps the encoding one to one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vrelid/identity/identifier_types.h"
#include "vrelid/identity/team_certificate.h"

namespace vrelconfig {

struct StoredTeamCertificate {
  std::string team_id;    // the trimmed team id the certificate carries
  std::string cert_path;  // relative to .vrel/
  vrelid::TeamCertificate certificate;
};

// <cleaned dir>/.vrel/team-certs.
std::string TeamCertificatesDir(std::string_view dir);

// backend:example.test -> backend__example.test; a__b:c.test -> a____b__c.test.
std::string EncodeTeamIDForCertificatePath(const vrelid::TeamID& team_id);

// "team-certs/<encoded>.pem", the value kept in cert_path fields.
std::string TeamCertificateRelativePath(const vrelid::TeamID& team_id);

// <cleaned dir>/.vrel/team-certs/<encoded>.pem.
std::string TeamCertificatePath(std::string_view dir, const vrelid::TeamID& team_id);

// The same for a team id as text, for callers that print or compare a path: the id is parsed
// first; one that is not a valid team id gives "" (it never had a file).
std::string TeamCertificateRelativePath(std::string_view team_id);
std::string TeamCertificatePath(std::string_view dir, std::string_view team_id);

// The file a membership's cert_path (relative to `<dir>/.vrel/`) names, when it stays inside
// `.vrel/` with links followed. The state files may come with a cloned repository, so an
// absolute path, one climbing out with "..", or one through a link leading out is refused:
// "team certificate path "<p>" is outside .vrel/".
base::Result<std::string> TeamCertificateFile(std::string_view dir, std::string_view cert_path);

// Writes the certificate of `team_id` (which must equal the certificate's own team id, case
// included) and returns its relative path. The team id must parse as a `vrelid::TeamID`; an
// existing file at that path must hold a certificate of the same team (a file of another team
// is never overwritten).
base::Result<std::string> SaveTeamCertificateForTeam(std::string_view dir, std::string_view team_id,
                                                     const vrelid::TeamCertificate& certificate);

// Loads the certificate file of `team_id`; a missing file tests as IsNotExist, a file holding
// another team's certificate is an error.
base::Result<vrelid::TeamCertificate> LoadTeamCertificateForTeam(std::string_view dir,
                                                                 std::string_view team_id);

// Every ".pem" file of the folder, by team id in ascending byte order; the relative path is
// derived from the certificate's own team id. A missing folder gives an empty list; one
// unreadable or team-less file fails the whole listing.
base::Result<std::vector<StoredTeamCertificate>> ListTeamCertificates(std::string_view dir);

}  // namespace vrelconfig
