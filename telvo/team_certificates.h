// Which alias a team-local sender goes by: the service names a team member by its alias, but
// only a certificate signed by the team's key ties that alias to the key that signed a message.
// The certificates are read from the registry's list of the team's certificates, each checked
// against the team key (the reader's own certificate's, else the one the registry keeps for the
// team) before its alias is believed; the list is read once per reader and again only when a
// key appears that it did not hold.
#pragma once

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vrelid/registry/registry_types.h"

namespace vrelid {
class Client;
}

namespace telvo {

// What the team's certificates say of one signing key at one time.
struct TeamBinding {
  std::string alias;   // the alias a valid certificate binds the key to; "" when none does
  std::string reason;  // why none does (when alias is "")
  // What the same certificate says of a member with a global identity, or "".
  std::string member_did_vrel{};
  std::string member_address{};
  // The registry that gave no answer when the certificates had to be read (alias "" then): the
  // key's holder is undecided, not unknown.
  std::string no_answer_from{};
  std::string no_answer_why{};  // what it did instead, for a person (vrelid::NoAnswerReason)
  // When the team revoked the certificate that bound the key (alias "" then), as the registry
  // lists it.
  std::string revoked_at{};
};

class TeamCertificateDirectory {
 public:
  // The alias the reader's team binds `did_key` to at `at` (RFC 3339; a time that does not
  // parse counts as now): the certificate must be signed by the team key and not revoked at
  // that time. Safe to share between threads.
  TeamBinding Lookup(const base::Context& ctx, const vrelid::Client& reader,
                     std::string_view did_key, std::string_view at);

  // The team an identity-level reader (its requests carry no certificate) checks senders
  // against: the team of the certificate its directory holds, with that certificate's team key.
  // A reader with a team certificate of its own keeps its own team.
  void SetTeam(std::string team_id, std::string team_did_key);
  // The team senders are checked against: the reader's own, else the one set; "" for none.
  std::string TeamIDFor(const vrelid::Client& reader);

  // One certificate whose signature was checked.
  struct Entry {
    std::string did_key;
    std::string alias;
    std::string issued_at;
    std::string revoked_at;  // the registry's word; "" while valid
    std::string member_did_vrel{};
    std::string member_address{};
  };

 private:
  // Reads and checks the team's certificates; the caller holds mu_.
  void fetch(const base::Context& ctx, const vrelid::Client& reader);
  void noteNoAnswer(const base::Error& err);

  static constexpr std::chrono::seconds kRetryNoAnswer{5};

  std::mutex mu_;
  bool fetched_ = false;
  std::set<std::string> asked_;  // keys that made the list be read again
  std::vector<Entry> entries_;
  std::string fetch_error_;  // why the last read gave nothing, or ""
  // The registry that gave no answer to the last read, and when: the read is tried again once
  // kRetryNoAnswer has passed, so that a long-lived reader checks again once it answers.
  std::string fetch_no_answer_;
  std::string fetch_no_answer_why_;
  std::chrono::steady_clock::time_point fetch_failed_at_{};
  std::string team_id_;  // SetTeam's, for a reader without a team of its own
  std::string team_did_key_;
};

// Whether the reader has somewhere to read its team's certificates (a registry resolver): a
// client made without one has opted out of the registry's checks of senders altogether.
bool HasTeamCertificateSource(const vrelid::Client& reader);

// The certificates among `rows` (the registry's list, each with its certificate in header form)
// that the team key `team_did_key` signed for team `team_id` and that agree with the row they
// came in; a row without a certificate or with a bad one is left out.
std::vector<TeamCertificateDirectory::Entry> CheckedTeamCertificates(
    std::string_view team_id, std::string_view team_did_key,
    const std::vector<vrelid::RegistryCertificate>& rows);

}  // namespace telvo
