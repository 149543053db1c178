/*
 * Binds a worktree to the coordination service using its signing key and team certificate. The
 * certificate is chosen and checked against the key, a signed request is posted, and the reply is
 * merged into the team state and then the workspace file, keeping what earlier connects recorded.
 * Only after both are saved are the worktree context and the encryption key set up. Local failures
 * end the connect with an error, but failing to publish the encryption key only warns. The small
 * resolvers supply the names and repository origin that go into the request and the saved files.
 */
#include "workspace/init_connect.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/base64.h"
#include "base/fs.h"
#include "base/git.h"
#include "base/json.h"
#include "base/run_command.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/time.h"
#include "clientsetup/client.h"
#include "clientsetup/selection.h"
#include "telvo/client.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/workspace.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http.h"
#include "vrelid/identity/identifiers.h"
#include "workspace/encryption_key_setup.h"
#include "workspace/membership.h"

namespace workspace {

namespace {
// 4 * 1024 * 1024 = 4,194,304 bytes, the limit handed to the HTTP client for the reply.
constexpr size_t kMaxConnectReply = 4 * 1024 * 1024;
}  // namespace

std::string ResolveHumanNameValue(std::string_view value) {
  std::string v = base::Trimmed(value);
  if (!v.empty()) return v;
  for (const char* name : {"TELVO_HUMAN", "TELVO_HUMAN_NAME", "USER"}) {
    // A variable set to blanks is skipped like an unset one: with TELVO_HUMAN="  ",
    // TELVO_HUMAN_NAME unset and USER="ann", the result is "ann".
    if (const char* e = std::getenv(name); e != nullptr && !base::IsBlank(e))
      return base::Trimmed(e);
  }
  return "developer";
}

std::string ResolveAgentTypeValue(std::string_view value) {
  std::string v = base::Trimmed(value);
  if (!v.empty()) return v;
  if (const char* e = std::getenv("TELVO_AGENT_TYPE"); e != nullptr && !base::IsBlank(e)) {
    return base::Trimmed(e);
  }
  return "agent";
}

// Reduces SSH and HTTP forms of one remote to the same text: "git@host:team/repo.git" loses
// ".git", then "git@", then its first colon becomes a slash, giving "host/team/repo", which the
// https form also yields. Other schemes keep their prefix.
std::string CanonicalizeGitOrigin(std::string_view origin) {
  std::string s = base::Trimmed(origin);
  if (s.empty()) return s;
  // The size test must come first: on a shorter string size() - 4 would wrap around and compare
  // would throw.
  if (s.size() >= 4 && s.compare(s.size() - 4, 4, ".git") == 0) s.erase(s.size() - 4);
  if (s.rfind("git@", 0) == 0) {
    s.erase(0, 4);
    if (auto colon = s.find(':'); colon != std::string::npos) s[colon] = '/';
  }
  if (s.rfind("https://", 0) == 0) {
    s.erase(0, 8);
  } else if (s.rfind("http://", 0) == 0) {
    s.erase(0, 7);
  }
  return s;
}

// Returns an empty string when there is no checkout or git cannot name an origin, so a directory
// outside git can still connect.
std::string DiscoverRepoOrigin(std::string_view dir) {
  // Asked of the checkout found at or above `dir`, not of whatever git would discover there.
  const base::Context& ctx = base::Context::Background();
  auto checkout = base::GitCheckoutOf(ctx, dir);
  if (!checkout) return "";
  auto out = base::RunGitIn(ctx, *checkout, checkout->top, {"remote", "get-url", "origin"});
  if (!out) return "";
  return base::Trimmed(out->out);
}

base::Result<CertificateForConnect> LoadCertificateForConnect(std::string_view dir) {
  // Loaded team state settles the choice through its active team, even when other certificates are
  // on disk. The directory is listed only when no state could be loaded.
  if (auto state = vrelconfig::LoadTeamState(dir)) {
    const vrelconfig::TeamMembership* m = state->Membership(state->active_team);
    if (m == nullptr) return base::Fail("teams state is missing active_team membership");
    std::string rel = base::Trimmed(m->cert_path);
    vrelid::TeamCertificate cert =
        TRY(vrelid::LoadTeamCertificate(TRY(vrelconfig::TeamCertificateFile(dir, rel))));
    return CertificateForConnect{cert, rel};
  }
  auto list = TRY(vrelconfig::ListTeamCertificates(dir));
  // Without an active team nothing ranks the certificates, so the choice is left to the user.
  if (list.size() > 1) {
    return base::Fail(fmt::format(
        "multiple team certificates found under {}; connect one team at a time after choosing "
        "an active team",
        vrelconfig::WorktreeDisplayPath(vrelconfig::kTeamCertsDirName)));
  }
  if (list.empty()) {
    // Having no certificate is reported as a missing file, giving the caller an ordinary path
    // error to wrap.
    return base::Fail(base::PathErrorOf("open", vrelconfig::TeamCertificatesDir(dir), ENOENT));
  }
  return CertificateForConnect{list[0].certificate, list[0].cert_path};
}

base::Result<ConnectResponse> PostConnect(const base::Context& ctx, std::string_view base_url,
                                          std::string_view signing_key,
                                          const vrelid::TeamCertificate& cert,
                                          const ConnectRequest& r) {
  nlohmann::ordered_json body;
  body["hostname"] = r.hostname;
  body["workspace_path"] = r.workspace_path;
  if (!r.role.empty()) body["role"] = r.role;
  if (!r.human_name.empty()) body["human_name"] = r.human_name;
  if (!r.agent_type.empty()) body["agent_type"] = r.agent_type;
  // With `replace`, invalid UTF-8 in a path or name becomes a replacement character; the default
  // handler would throw. This one string is both hashed and sent, so it must not be serialized
  // again.
  std::string text = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string url(base::TrimSpace(base_url));
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/v1/connect";
  std::string ts = base::FormatRFC3339(base::SystemNow());
  std::string did = vrelid::ComputeDIDKey(signing_key.substr(32));
  // The signature covers the body through its hash, along with the team and the time. The same
  // `ts` goes into the timestamp header, so the signed text can be rebuilt from the request;
  // formatting the time twice could give two values.
  nlohmann::json payload = {{"body_sha256", base::HexEncode(vrelid::Sha256(text))},
                            {"team_id", cert.team_id},
                            {"timestamp", ts}};
  std::string signed_text = payload.dump();  // sorted keys, no white space
  std::string sig = TRY(vrelid::Ed25519Sign(signing_key, signed_text));
  auto header = vrelid::EncodeTeamCertificateHeader(cert);
  if (!header) return base::Fail(base::Errorf("encode certificate header: {}", header.error()));
  vrelid::HTTPRequest req;
  req.method = "POST";
  req.url = url;
  req.body = text;
  req.headers.Add("Authorization",
                  fmt::format("DIDKey {} {}", did, base::Base64Encode(sig, base::Base64::kStdRaw)));
  req.headers.Add("X-TELVO-Timestamp", ts);
  req.headers.Add("X-VRELID-Team-Certificate", *header);
  req.headers.Add("Content-Type", "application/json");
  auto client = vrelid::HTTPClient::API().WithTimeout(std::chrono::seconds(30));
  vrelid::HTTPResponse resp = TRY(client.Do(ctx, req, kMaxConnectReply));
  if (resp.status < 200 || resp.status > 299) {
    return base::Fail(fmt::format("POST /v1/connect returned {}: {}", resp.status, resp.body));
  }
  // A parse failure becomes a discarded value, so malformed JSON and JSON that is not an object
  // share one error.
  nlohmann::json doc =
      vrelid::wire::Parse(resp.body).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
  if (doc.is_discarded() || !doc.is_object()) {
    return base::Fail("decode connect response: invalid JSON object");
  }
  ConnectResponse out;
  // An absent or null field leaves the destination empty, while another type fails the connect.
  // Callers must therefore expect empty strings in the response.
  auto str = [&](const char* key, std::string* dst) -> base::Result<void> {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return {};
    if (!it->is_string()) {
      return base::Fail(fmt::format("decode connect response: {} is not a string", key));
    }
    *dst = it->get<std::string>();
    return {};
  };
  TRY(str("team_id", &out.team_id));
  TRY(str("alias", &out.alias));
  TRY(str("agent_id", &out.agent_id));
  TRY(str("workspace_id", &out.workspace_id));
  TRY(str("repo_id", &out.repo_id));
  TRY(str("team_did_key", &out.team_did_key));
  return out;
}

namespace {
std::string hostName() {
  // Zero-filled, with one byte withheld from gethostname, so the result is terminated even if the
  // name was truncated.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}
}  // namespace

base::Result<ConnectOutput> InitCertificateConnectWithOptions(const base::Context& parent,
                                                              const CertificateConnectOptions& o,
                                                              Report& report) {
  const std::string& dir = o.dir;
  const std::string& base_url = o.base_url;
  const std::string& api_key = o.api_key;
  TRY(base::RefuseControlCharacters("role name", o.role));
  auto chosen = LoadCertificateForConnect(dir);
  if (!chosen) {
    return base::Fail(base::Errorf(
        "load team certificate: {}\n(run `vrel id team fetch-cert` after controller approval to "
        "install a certificate under {})",
        chosen.error(), vrelconfig::TeamCertificatesDir(dir)));
  }
  const vrelid::TeamCertificate& cert = chosen->cert;
  auto key = vrelid::LoadSigningKey(vrelconfig::WorktreeSigningKeyPath(dir));
  if (!key) return base::Fail(base::Errorf("load signing key: {}", key.error()));
  // Runs before the request, so a certificate that does not go with this key is stopped before the
  // service is contacted.
  TRY(clientsetup::CheckCertificateKey(dir, cert, *key));
  ConnectRequest req;
  req.hostname = hostName();
  req.workspace_path = dir;
  req.role = base::Trimmed(o.role);
  req.human_name = ResolveHumanNameValue(o.human_name);
  req.agent_type = ResolveAgentTypeValue(o.agent_type);
  // One 30-second budget shared by the connect request and the later key publication: if the
  // request takes 20 seconds, 10 at most remain, less the local work between.
  base::Context ctx = parent.WithTimeout(std::chrono::seconds(30));
  ConnectResponse reply = TRY(PostConnect(ctx, base_url, *key, cert, req));

  std::string ws_path = vrelconfig::WorkspaceFile(dir);
  vrelconfig::WorktreeWorkspace ws;
  // A missing file starts from an empty workspace. Other load errors stop here, since saving over
  // a file that could not be read would lose its contents. The service has already accepted the
  // request by now, so a rerun posts again.
  if (auto loaded = vrelconfig::LoadWorktreeWorkspaceFrom(ws_path)) {
    ws = *loaded;
  } else if (!vrelconfig::IsNotExist(loaded.error())) {
    return base::Fail(loaded.error());
  }
  vrelconfig::TeamState state;
  if (auto loaded = vrelconfig::LoadTeamState(dir)) {
    state = *loaded;
  } else if (!vrelconfig::IsNotExist(loaded.error())) {
    return base::Fail(loaded.error());
  }
  std::string issued = base::Trimmed(cert.issued_at);
  vrelconfig::TeamMembership tm{reply.team_id, reply.alias, chosen->cert_path, issued, "", ""};
  // On a reconnect the entry is overwritten whole, so what the reply does not carry has to be
  // copied into `tm` first: both URLs, and the earlier join time unless blank. The alias and
  // certificate path take their new values.
  if (vrelconfig::TeamMembership* existing = state.Membership(reply.team_id)) {
    if (!base::IsBlank(existing->joined_at)) tm.joined_at = base::Trimmed(existing->joined_at);
    tm.registry_url = base::Trimmed(existing->registry_url);
    tm.telvo_url = base::Trimmed(existing->telvo_url);
    *existing = tm;
  } else {
    state.AddMembership(tm);
  }
  state.active_team = reply.team_id;
  // Saved before the workspace file. If the later save fails, this state already names the new
  // active team, and a rerun updates the same membership instead of adding a second.
  TRY(vrelconfig::SaveTeamState(dir, state));

  ws.telvo_url = base_url;
  // A blank key leaves the one already in the workspace file in place.
  if (!base::IsBlank(api_key)) ws.api_key = base::Trimmed(api_key);
  if (!base::IsBlank(reply.team_id)) {
    vrelconfig::WorktreeMembership wm{
        base::Trimmed(reply.team_id),      base::Trimmed(reply.alias),       req.role,
        base::Trimmed(reply.workspace_id), base::Trimmed(chosen->cert_path), issued};
    if (vrelconfig::WorktreeMembership* m = ws.Membership(wm.team_id)) {
      // An empty role or workspace id means "not given", not "clear it": reconnecting without a
      // role to a team joined as "reviewer" keeps "reviewer".
      if (wm.role_name.empty()) wm.role_name = m->role_name;
      if (wm.workspace_id.empty()) wm.workspace_id = m->workspace_id;
      *m = wm;
    } else {
      ws.memberships.push_back(wm);
    }
    // The team connected now is the active one.
    PutChosenMembershipFirst(&ws, wm.team_id);
  }
  ws.repo_id = reply.repo_id;
  ws.canonical_origin = CanonicalizeGitOrigin(DiscoverRepoOrigin(dir));
  ws.human_name = req.human_name;
  ws.agent_type = req.agent_type;
  ws.hostname = req.hostname;
  ws.workspace_path = dir;
  ws.updated_at = base::FormatRFC3339(base::SystemNow());
  TRY(vrelconfig::SaveWorktreeWorkspaceTo(ws_path, &ws));
  TRY(clientsetup::EnsureWorktreeContextAt(dir));
  // The local key is required, so failure here is an error, although both state files are already
  // written.
  if (auto r = EnsureLocalIdentityEncryptionKeyForDir(dir); !r) {
    return base::Fail(base::Errorf("set up E2E encryption key: {}", r.error()));
  }
  // Called on the spot so that TRY returns into `publish` instead of leaving the whole function,
  // which lets a failure become a warning.
  auto publish = [&]() -> base::Result<void> {
    telvo::Client client = TRY(telvo::Client::NewWithCertificate(base_url, *key, &cert));
    TRY(SetupOrRotateIdentityEncryptionKeyForDir(ctx, dir, false, client));
    return {};
  }();
  if (!publish) {
    report.Warn(fmt::format("Warning: could not publish E2E encryption key automatically: {}",
                            base::SafeTerminalLine(publish.error().Message())));
  }
  ConnectOutput out;
  out.status = "connected";
  out.team_id = reply.team_id;
  out.alias = reply.alias;
  out.telvo_url = base_url;
  out.workspace_id = reply.workspace_id;
  out.stable_id = base::Trimmed(cert.member_did_vrel);
  out.address = base::Trimmed(cert.member_address);
  // A certificate that states no identity scope is classified by its lifetime instead.
  out.identity_scope = vrelid::NormalizeIdentityScope(
      cert.identity_scope.empty() ? cert.lifetime : cert.identity_scope);
  return out;
}

}  // namespace workspace
