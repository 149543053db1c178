#include "vrelconfig/invites.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/strings.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/text_util.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/encoding/atomic_file.h"
#include "vrelid/encoding/fs.h"
#include "vrelid/encoding/wire_json.h"

namespace vrelconfig {
namespace {

using nlohmann::ordered_json;

// A text member: absent or null gives "", any other non-text value is an error.
base::Result<void> textMember(const nlohmann::json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into field {} of type string",
                                   it->type_name(), key));
  }
  *out = it->get<std::string>();
  return {};
}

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
  TRY(textMember(j, "invite_id", &inv.invite_id));
  TRY(textMember(j, "domain", &inv.domain));
  TRY(textMember(j, "team_name", &inv.team_name));
  if (auto it = j.find("ephemeral"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) {
      return base::Fail(base::Errorf("json: cannot unmarshal {} into field ephemeral of type bool",
                                     it->type_name()));
    }
    inv.ephemeral = it->get<bool>();
  }
  TRY(textMember(j, "secret", &inv.secret));
  TRY(textMember(j, "registry_url", &inv.registry_url));
  TRY(textMember(j, "telvo_url", &inv.telvo_url));
  TRY(textMember(j, "created_at", &inv.created_at));
  return inv;
}

std::string encodeInvite(const TeamInvite& inv) {
  ordered_json j;
  j["invite_id"] = inv.invite_id;
  j["domain"] = inv.domain;
  j["team_name"] = inv.team_name;
  j["ephemeral"] = inv.ephemeral;
  j["secret"] = inv.secret;
  if (!inv.registry_url.empty()) j["registry_url"] = inv.registry_url;
  if (!inv.telvo_url.empty()) j["telvo_url"] = inv.telvo_url;
  j["created_at"] = inv.created_at;
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

base::Result<std::string> GenerateInviteSecret() {
  auto bytes = vrelid::RandomBytes(24);
  if (!bytes) return base::Fail(base::Errorf("generate invite secret: {}", bytes.error()));
  return base::Base64Encode(*bytes, base::Base64::kURLRaw);
}

base::Result<std::string> TeamInvitePath(std::string_view invite_id) {
  std::string id = Trimmed(invite_id);
  // Only a bare file name may reach the file system.
  if (id.empty() || id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return base::Fail(base::Errorf("invalid invite ID: {}", base::Quote(invite_id)));
  }
  return PathInUserState({"team-invites", id + ".json"});
}

base::Result<void> SaveTeamInvite(const TeamInvite& invite) {
  std::string path = TRY(TeamInvitePath(invite.invite_id));
  return vrelid::atomicWriteFileMode(path, encodeInvite(invite), 0600);
}

base::Result<TeamInvite> LoadTeamInvite(std::string_view invite_id) {
  std::string path = TRY(TeamInvitePath(invite_id));
  std::string data = TRY(vrelid::ReadFile(path));
  auto inv = decodeInvite(data);
  if (!inv) return base::Fail(base::Errorf("parse invite {}: {}", path, inv.error()));
  return inv;
}

base::Result<void> DeleteTeamInvite(std::string_view invite_id) {
  std::string path = TRY(TeamInvitePath(invite_id));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(vrelid::PathErrorOf("remove", path, errno));
  }
  return {};
}

base::Result<std::string> EncodeInviteToken(const TeamInvite& invite) {
  ordered_json j;
  j["i"] = invite.invite_id;
  j["d"] = invite.domain;
  j["t"] = invite.team_name;
  j["s"] = invite.secret;
  if (!invite.registry_url.empty()) j["r"] = invite.registry_url;
  if (!invite.telvo_url.empty()) j["a"] = invite.telvo_url;
  std::string payload = vrelid::wire::Dump(j);
  return base::Base64Encode(payload, base::Base64::kURLRaw);
}

base::Result<TeamInviteToken> DecodeInviteToken(std::string_view token) {
  auto payload = base::Base64Decode(base::TrimSpace(token), base::Base64::kURLRaw);
  if (!payload) return base::Fail(base::Errorf("invalid invite token: {}", payload.error()));
  TeamInviteToken t;
  auto decoded = [&]() -> base::Result<void> {
    nlohmann::json j = TRY(parseObject(*payload, "TeamInviteToken"));
    TRY(textMember(j, "i", &t.invite_id));
    TRY(textMember(j, "d", &t.domain));
    TRY(textMember(j, "t", &t.team_name));
    TRY(textMember(j, "s", &t.secret));
    TRY(textMember(j, "r", &t.registry_url));
    TRY(textMember(j, "a", &t.telvo_url));
    return {};
  }();
  if (!decoded) {
    return base::Fail(base::Errorf("invalid invite token payload: {}", decoded.error()));
  }
  if (t.invite_id.empty() || t.domain.empty() || t.team_name.empty() || t.secret.empty()) {
    return base::Fail("incomplete invite token");
  }
  return t;
}

bool InviteSecretMatches(std::string_view stored_secret, std::string_view presented_secret) {
  if (stored_secret.empty()) return false;
  return vrelid::ConstantTimeEqual(stored_secret, presented_secret);
}

}  // namespace vrelconfig
