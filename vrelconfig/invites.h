// Local team invites: the record a team's controller keeps under
// `~/.config/vrel/team-invites/<invite id>.json`, and the compact token handed to the invitee.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vrelconfig {

struct TeamInvite {
  std::string invite_id;  // also the file name
  std::string domain;
  std::string team_name;
  bool ephemeral = false;    // for an ephemeral identity (true) or a persistent one
  std::string secret;        // the token must carry the same one
  std::string registry_url;  // left out when empty
  std::string telvo_url;     // left out when empty
  std::string created_at;    // RFC 3339
  // The certificate a redemption of this invite registered or may have registered, and did not
  // keep: the next redemption revokes it first. Left out when empty.
  std::string pending_certificate_id;

  bool operator==(const TeamInvite&) const = default;
};

// JSON {"i","d","t","s","r"?,"a"?} in unpadded URL-safe base64.
struct TeamInviteToken {
  std::string invite_id;     // i
  std::string domain;        // d
  std::string team_name;     // t
  std::string secret;        // s
  std::string registry_url;  // r
  std::string telvo_url;     // a

  bool operator==(const TeamInviteToken&) const = default;
};

// 24 secure random bytes in unpadded URL-safe base64 (32 characters).
base::Result<std::string> GenerateInviteSecret();

// The invite file of an id; the id must be a bare file name ("invalid invite ID: %q").
base::Result<std::string> TeamInvitePath(std::string_view invite_id);

// Written as two-space indented JSON with mode 0600.
base::Result<void> SaveTeamInvite(const TeamInvite& invite);
base::Result<TeamInvite> LoadTeamInvite(std::string_view invite_id);
// A missing file is not an error.
base::Result<void> DeleteTeamInvite(std::string_view invite_id);

base::Result<std::string> EncodeInviteToken(const TeamInvite& invite);
base::Result<TeamInviteToken> DecodeInviteToken(std::string_view token);

// Compares the secret of a stored invite with the one a token presents, in constant time. A
// blank stored secret never matches.
bool InviteSecretMatches(std::string_view stored_secret, std::string_view presented_secret);

}  // namespace vrelconfig
