/*
 * Keeps team invites as one JSON file per id and turns them into tokens for the invitee. Saving,
 * loading and deleting all go through TeamInvitePath, so an id is checked before a path is built
 * from it. Both the file and the token are encoded and decoded through the WIRE_FIELDS lists, and
 * both decoders share parseObject.
 */
#include "vrelconfig/invites.h"

#include <unistd.h>

#include <cerrno>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/text_util.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/encoding/atomic_file.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/identity/identifier_types.h"

namespace vrelconfig {

using vrelid::wire::Opt;

// The saved invite and the token's payload. Decoded with no record name, a member of the
// wrong type is reported by its key alone ("json: cannot unmarshal number into field domain of
// type string").
WIRE_FIELDS(TeamInvite) {
  v.Field("invite_id", r.invite_id);
  v.Field("domain", r.domain);
  v.Field("team_name", r.team_name);
  v.Field("ephemeral", r.ephemeral);
  v.Field("secret", r.secret);
  v.Field("registry_url", r.registry_url, Opt::kOmitEmpty);
  v.Field("telvo_url", r.telvo_url, Opt::kOmitEmpty);
  v.Field("created_at", r.created_at);
  v.Field("pending_certificate_id", r.pending_certificate_id, Opt::kOmitEmpty);
}

// These keys are the token format itself: renaming one makes tokens already handed out decode as
// incomplete or lose a URL.
WIRE_FIELDS(TeamInviteToken) {
  v.Field("i", r.invite_id);
  v.Field("d", r.domain);
  v.Field("t", r.team_name);
  v.Field("s", r.secret);
  v.Field("r", r.registry_url, Opt::kOmitEmpty);
  v.Field("a", r.telvo_url, Opt::kOmitEmpty);
}

namespace {

using nlohmann::ordered_json;

// Checks the nesting depth on the raw text before a tree is built, then parses without exceptions.
// A valid document that is not an object is refused by kind: "[1]" gives "json: cannot unmarshal
// array into TeamInvite".
base::Result<nlohmann::json> parseObject(std::string_view text, std::string_view type) {
  TRY(vrelid::wire::CheckJSONDepth(text));
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Fail("invalid character in JSON input");
  if (!j.is_object()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into {}", j.type_name(), type));
  }
  return j;
}

base::Result<TeamInvite> decodeInvite(std::string_view text) {
  nlohmann::json j = TRY(parseObject(text, "TeamInvite"));
  TeamInvite inv;
  TRY(vrelid::wire::DecodeFields(j, "", &inv));
  return inv;
}

std::string encodeInvite(const TeamInvite& inv) {
  // With the replace handler, invalid UTF-8 becomes a replacement character; the default handler
  // would throw from dump.
  return vrelid::wire::EncodeFields(inv).dump(2, ' ', false,
                                              nlohmann::json::error_handler_t::replace) +
         "\n";
}

}  // namespace

base::Result<std::string> GenerateInviteSecret() {
  // 24 bytes are eight groups of three, each encoded as four characters, so the text is 32
  // characters long.
  auto bytes = vrelid::RandomBytes(24);
  if (!bytes) return base::Fail(base::Errorf("generate invite secret: {}", bytes.error()));
  return base::Base64Encode(*bytes, base::Base64::kURLRaw);
}

base::Result<std::string> TeamInvitePath(std::string_view invite_id) {
  // Surrounding blanks are dropped for the file name, so " x " and "x" name the same file, but the
  // error quotes the id as given. The search set has an explicit length because it contains a NUL,
  // which would otherwise end it; a NUL in the id would cut the path short at c_str().
  std::string id = Trimmed(invite_id);
  // Only a bare file name in the invite id form may reach the file system.
  if (id.empty() || id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos ||
      !vrelid::InviteID::Parse(id)) {
    return base::Fail(base::Errorf("invalid invite ID: {}", base::Quote(invite_id)));
  }
  return TeamInviteFile(id);
}

base::Result<void> SaveTeamInvite(const TeamInvite& invite) {
  std::string path = TRY(TeamInvitePath(invite.invite_id));
  return vrelid::atomicWriteFileMode(path, encodeInvite(invite), 0600);
}

base::Result<TeamInvite> LoadTeamInvite(std::string_view invite_id) {
  std::string path = TRY(TeamInvitePath(invite_id));
  // The read error is passed on unwrapped, so callers can test it with IsNotExist.
  std::string data = TRY(base::ReadFile(path));
  auto inv = decodeInvite(data);
  if (!inv) return base::Fail(base::Errorf("parse invite {}: {}", path, inv.error()));
  return inv;
}

base::Result<void> DeleteTeamInvite(std::string_view invite_id) {
  std::string path = TRY(TeamInvitePath(invite_id));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::PathErrorOf("remove", path, errno));
  }
  return {};
}

base::Result<std::string> EncodeInviteToken(const TeamInvite& invite) {
  // Filled by position: the order must follow TeamInviteToken's members, and since all six are
  // strings a swap would still compile.
  TeamInviteToken t{invite.invite_id, invite.domain,       invite.team_name,
                    invite.secret,    invite.registry_url, invite.telvo_url};
  std::string payload = vrelid::wire::Dump(vrelid::wire::EncodeFields(t));
  return base::Base64Encode(payload, base::Base64::kURLRaw);
}

base::Result<TeamInviteToken> DecodeInviteToken(std::string_view token) {
  auto payload = base::Base64Decode(base::TrimSpace(token), base::Base64::kURLRaw);
  if (!payload) return base::Fail(base::Errorf("invalid invite token: {}", payload.error()));
  TeamInviteToken t;
  // The lambda catches what TRY returns early, so parse and field errors both get the payload
  // prefix below.
  auto decoded = [&]() -> base::Result<void> {
    nlohmann::json j = TRY(parseObject(*payload, "TeamInviteToken"));
    return vrelid::wire::DecodeFields(j, "", &t);
  }();
  if (!decoded) {
    return base::Fail(base::Errorf("invalid invite token payload: {}", decoded.error()));
  }
  // A key absent from the payload leaves its member empty, so this one test covers both missing
  // and empty values. The two URLs may be empty.
  if (t.invite_id.empty() || t.domain.empty() || t.team_name.empty() || t.secret.empty()) {
    return base::Fail("incomplete invite token");
  }
  return t;
}

bool InviteSecretMatches(std::string_view stored_secret, std::string_view presented_secret) {
  // Without this, an empty stored secret would equal an empty presented one.
  if (stored_secret.empty()) return false;
  return vrelid::ConstantTimeEqual(stored_secret, presented_secret);
}

}  // namespace vrelconfig
