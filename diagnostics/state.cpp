#include "diagnostics/state.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/strings.h"
#include "diagnostics/report.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/yaml_doc.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"

namespace diagnostics {

namespace yd = vrelconfig::yamldoc;

namespace {

struct StrictField {
  std::string_view key;
  std::string* out;
};

// A mapping whose keys must all be listed; each listed key decodes as text and is trimmed.
// `extra` handles the keys that are not plain text (memberships).
base::Result<void> decodeStrict(
    const YAML::Node& node, std::string_view type, std::initializer_list<StrictField> fields,
    const std::function<base::Result<bool>(std::string_view, const YAML::Node&)>& extra) {
  if (!node.IsDefined() || node.IsNull()) return {};
  if (!node.IsMap()) return base::Fail(yd::KindError(node, type));
  for (const auto& entry : node) {
    std::string key = yd::KeyText(entry.first);
    bool known = false;
    for (const StrictField& f : fields) {
      if (f.key == key) {
        *f.out = base::Trimmed(TRY(yd::Text(entry.second)));
        known = true;
        break;
      }
    }
    if (!known && extra) known = TRY(extra(key, entry.second));
    if (!known) {
      return base::Fail(fmt::format("yaml: line {}: field {} not found in type {}",
                                    entry.first.Mark().line + 1, key, type));
    }
  }
  return {};
}

base::Result<YAML::Node> parseDocument(std::string_view text) {
  YAML::Node node = TRY(yd::Parse(text));
  // An empty document is an error here: a state file without content is no state.
  if (!node.IsDefined() || node.IsNull()) return base::Fail("EOF");
  return node;
}

}  // namespace

base::Result<vrelconfig::WorktreeWorkspace> DecodeDoctorWorkspaceYAML(std::string_view text) {
  YAML::Node node = TRY(parseDocument(text));
  vrelconfig::WorktreeWorkspace ws;
  std::string active_team;  // accepted and dropped: a binding has no active team
  auto memberships = [&](std::string_view key, const YAML::Node& v) -> base::Result<bool> {
    if (key != "memberships") return false;
    if (!v.IsDefined() || v.IsNull()) return true;
    if (!v.IsSequence()) return base::Fail(yd::KindError(v, "[]doctorWorkspaceMembershipYAML"));
    for (const auto& item : v) {
      vrelconfig::WorktreeMembership m;
      TRY(decodeStrict(item, "doctorWorkspaceMembershipYAML",
                       {{"team_id", &m.team_id},
                        {"alias", &m.alias},
                        {"role_name", &m.role_name},
                        {"workspace_id", &m.workspace_id},
                        {"cert_path", &m.cert_path},
                        {"joined_at", &m.joined_at}},
                       nullptr));
      ws.memberships.push_back(std::move(m));
    }
    return true;
  };
  TRY(decodeStrict(node, "doctorWorkspaceYAML",
                   {{"telvo_url", &ws.telvo_url},
                    {"api_key", &ws.api_key},
                    {"active_team", &active_team},
                    {"human_name", &ws.human_name},
                    {"agent_type", &ws.agent_type},
                    {"repo_id", &ws.repo_id},
                    {"canonical_origin", &ws.canonical_origin},
                    {"hostname", &ws.hostname},
                    {"workspace_path", &ws.workspace_path},
                    {"updated_at", &ws.updated_at}},
                   memberships));
  return ws;
}

base::Result<vrelconfig::TeamState> DecodeDoctorTeamStateYAML(std::string_view text) {
  YAML::Node node = TRY(parseDocument(text));
  vrelconfig::TeamState st;
  auto memberships = [&](std::string_view key, const YAML::Node& v) -> base::Result<bool> {
    if (key != "memberships") return false;
    if (!v.IsDefined() || v.IsNull()) return true;
    if (!v.IsSequence()) return base::Fail(yd::KindError(v, "[]doctorTeamMembershipYAML"));
    for (const auto& item : v) {
      vrelconfig::TeamMembership m;
      TRY(decodeStrict(item, "doctorTeamMembershipYAML",
                       {{"team_id", &m.team_id},
                        {"alias", &m.alias},
                        {"cert_path", &m.cert_path},
                        {"joined_at", &m.joined_at},
                        {"registry_url", &m.registry_url},
                        {"telvo_url", &m.telvo_url}},
                       nullptr));
      st.memberships.push_back(std::move(m));
    }
    return true;
  };
  TRY(decodeStrict(node, "doctorTeamStateYAML", {{"active_team", &st.active_team}}, memberships));
  return st;
}

base::Result<vrelconfig::WorktreeWorkspace> LoadDoctorWorkspaceFrom(const std::string& path) {
  std::string text = TRY(base::ReadFile(path));
  auto ws = DecodeDoctorWorkspaceYAML(text);
  if (!ws) return base::Fail(base::Wrapf("decode " + path, ws.error()));
  return ws;
}

base::Result<DoctorLoadedWorkspace> LoadDoctorWorkspaceFromDir(std::string_view dir) {
  std::string path = TRY(vrelconfig::FindWorktreeWorkspacePath(base::CleanPath(dir)));
  vrelconfig::WorktreeWorkspace ws = TRY(LoadDoctorWorkspaceFrom(path));
  return DoctorLoadedWorkspace{std::move(ws), path};
}

base::Result<vrelconfig::TeamState> LoadDoctorTeamStateFromDir(std::string_view dir) {
  std::string path = vrelconfig::TeamStatePath(dir);
  std::string text = TRY(base::ReadFile(path));
  auto st = DecodeDoctorTeamStateYAML(text);
  if (!st) return base::Fail(base::Wrapf("decode " + path, st.error()));
  return st;
}

std::string ResolveWorkspaceCertificatePath(std::string_view dir, std::string_view cert_path) {
  std::string p = base::Trimmed(cert_path);
  if (p.empty()) return "";
  if (p.starts_with("/")) return base::CleanPath(p);
  return vrelconfig::WorktreeStatePath(dir, p);
}

bool ValidLocalWorkspaceID(std::string_view id) {
  if (id.empty() || base::TrimSpace(id) != id) return false;
  // Walk code points so that the C1 controls (U+0080 to U+009F) are caught in UTF-8 form.
  for (size_t i = 0; i < id.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    if (c == 0xc2 && i + 1 < id.size()) {
      unsigned char n = static_cast<unsigned char>(id[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return false;
      // U+0085 (next line) and U+00A0 (no-break space) count as white space too.
      if (n == 0xa0) return false;
    }
  }
  return true;
}

std::string SafeLocalKeyError(const base::Error* err) {
  if (err == nullptr) return "";
  return base::IsNotExist(*err) ? "missing" : "unreadable_or_invalid";
}

std::optional<vrelconfig::WorktreeMembership> DoctorActiveMembership(
    const vrelconfig::WorktreeWorkspace& workspace, std::string_view dir) {
  auto state = vrelconfig::LoadTeamState(dir);
  if (!state) return std::nullopt;
  const vrelconfig::WorktreeMembership* m = vrelconfig::ActiveMembershipFor(&workspace, &*state);
  if (m == nullptr) return std::nullopt;
  return *m;
}

// ---- service view ----

bool DoctorTelvoState::HasNoWorkspaceContext() const {
  return workspace_err && base::IsNotExist(*workspace_err);
}

DoctorTelvoState CollectDoctorTelvoState(std::string_view working_dir) {
  DoctorTelvoState st;
  st.working_dir = base::Trimmed(working_dir);
  st.workspace_path = vrelconfig::WorkspaceFile(st.working_dir);
  auto loaded = LoadDoctorWorkspaceFromDir(st.working_dir);
  if (!loaded) {
    st.workspace_err = loaded.error();
  } else {
    st.workspace = loaded->workspace;
    st.workspace_path = loaded->path;
    st.membership = DoctorActiveMembership(*st.workspace, st.working_dir);
    // The commands let TELVO_URL override the workspace file; the checks follow them.
    std::string url = st.workspace->telvo_url;
    if (const char* env = std::getenv("TELVO_URL"); env != nullptr && !base::IsBlank(env)) {
      url = env;
      st.base_url_from_env = true;
    }
    auto n = NormalizeLocalURLForDoctor(url);
    if (n) {
      st.base_url = n->url;
      if (st.base_url.ends_with("/")) st.base_url.pop_back();
    } else {
      st.url_err = n.error();
    }
  }
  if (st.membership) {
    st.cert_path = ResolveWorkspaceCertificatePath(st.working_dir, st.membership->cert_path);
    if (st.cert_path.empty()) {
      st.cert_err = base::Error::New("missing certificate path");
    } else if (auto in_vrel =
                   vrelconfig::TeamCertificateFile(st.working_dir, st.membership->cert_path);
               !in_vrel) {
      st.cert_err = in_vrel.error();
    } else if (auto cert = vrelid::LoadTeamCertificate(st.cert_path)) {
      st.cert = *cert;
    } else {
      st.cert_err = cert.error();
    }
  }
  auto key = vrelid::LoadSigningKey(vrelconfig::WorktreeSigningKeyPath(st.working_dir));
  if (key) {
    st.signing_key = *key;
    st.signing_key_did = vrelid::ComputeDIDKey(std::string_view(*key).substr(32));
  } else {
    st.signing_key_err = key.error();
  }
  return st;
}

// ---- identity view ----

void DoctorIdentityState::SetRegistryURL(std::string_view source, std::string_view value) {
  if (base::IsBlank(value)) return;
  registry_url_source = std::string(source);
  auto n = NormalizeLocalURLForDoctor(value);
  if (n) {
    registry_url = n->url;
    registry_url_err.reset();
  } else {
    registry_url.clear();
    registry_url_err = n.error();
  }
}

namespace {

void setAddress(DoctorIdentityState& st, std::string_view address) {
  st.address = base::Trimmed(address);
  auto parts = vrelconfig::CutIdentityAddress(st.address);
  if (parts.ok) {
    st.domain = parts.domain;
    st.handle = parts.name;
  }
}

void loadIdentityExpectationFromCertificate(DoctorIdentityState& st) {
  auto loaded = LoadDoctorWorkspaceFromDir(st.working_dir);
  if (!loaded) return;
  auto membership = DoctorActiveMembership(loaded->workspace, st.working_dir);
  if (!membership) return;
  std::string path = ResolveWorkspaceCertificatePath(st.working_dir, membership->cert_path);
  if (path.empty() || !vrelconfig::TeamCertificateFile(st.working_dir, membership->cert_path)) {
    return;
  }
  auto cert = vrelid::LoadTeamCertificate(path);
  if (!cert) return;
  st.did = base::Trimmed(cert->member_did_key);
  st.stable_id = base::Trimmed(cert->member_did_vrel);
  setAddress(st, cert->member_address);
  st.lifetime = base::Trimmed(cert->lifetime);
  st.custody = "self";
}

}  // namespace

DoctorIdentityState CollectDoctorIdentityState(std::string_view working_dir) {
  DoctorIdentityState st;
  st.working_dir = base::Trimmed(working_dir);
  std::string dir = base::CleanPath(st.working_dir);
  st.identity_path = vrelconfig::IdentityFile(st.working_dir);
  st.signing_key_path = vrelconfig::WorktreeSigningKeyPath(dir);
  st.encryption_state_path = vrelconfig::WorktreeEncryptionStatePath(dir);
  auto id = vrelconfig::LoadWorktreeIdentityFrom(st.identity_path);
  if (id) {
    st.identity = *id;
    st.identity_exists = true;
    st.did = base::Trimmed(id->did);
    st.stable_id = base::Trimmed(id->stable_id);
    setAddress(st, id->address);
    st.custody = base::Trimmed(id->custody);
    st.lifetime = base::Trimmed(id->lifetime);
    st.SetRegistryURL("identity.yaml", id->registry_url);
  } else if (base::IsNotExist(id.error())) {
    loadIdentityExpectationFromCertificate(st);
  } else {
    st.identity_err = id.error();
  }
  if (const char* env = std::getenv("VRELID_REGISTRY_URL"); env != nullptr && !base::IsBlank(env)) {
    st.SetRegistryURL("VRELID_REGISTRY_URL", base::TrimSpace(env));
  }
  auto key = vrelid::LoadSigningKey(st.signing_key_path);
  if (key) {
    st.signing_key = *key;
    st.signing_key_did = vrelid::ComputeDIDKey(std::string_view(*key).substr(32));
  } else {
    st.signing_key_err = key.error();
  }
  auto enc = vrelconfig::LoadEncryptionKeyStateFrom(st.encryption_state_path);
  if (enc) {
    st.encryption_state = *enc;
  } else {
    st.encryption_state_err = enc.error();
  }
  return st;
}

}  // namespace diagnostics
