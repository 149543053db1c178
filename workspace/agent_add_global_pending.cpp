/*
 * Keeps the progress of a global agent add in a YAML file inside the agent's home, so that a later
 * run can pick it up. Save builds an ordered YAML map from the state, nests the certificate in it
 * when there is one, and replaces the file atomically. Load reads the same keys back as text and
 * turns them into flags and numbers, which lets quoted and unquoted values both work. A missing
 * file is a normal answer, an empty optional, while an unreadable or malformed one is an error.
 */
#include "workspace/agent_add_global_pending.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/yaml_doc.h"
#include "vrelid/encoding/atomic_file.h"

namespace workspace {

namespace {

namespace fs = std::filesystem;
namespace yd = vrelconfig::yamldoc;

// Works on the text of the path alone, so it also serves a home that does not exist yet. For
// example, "agents/./home/ops" becomes "agents/home/ops".
std::string cleanPendingHome(std::string_view home) {
  return fs::path(std::string(home)).lexically_normal().string();
}

// The keys here must stay the same as those in decodeCert, since a certificate saved in one run is
// read by the next.
yd::Value certValue(const vrelid::TeamCertificate& c) {
  yd::Value v = yd::Value::Map();
  v.Set("version", yd::Value::Int(c.version));
  v.Set("certificateid", c.certificate_id);
  v.Set("team", c.team_id);
  v.Set("teamdidkey", c.team_did_key);
  v.Set("memberdidkey", c.member_did_key);
  v.Set("memberdidvrel", c.member_did_vrel);
  v.Set("memberaddress", c.member_address);
  v.Set("alias", c.alias);
  v.Set("identityscope", c.identity_scope);
  v.Set("lifetime", c.lifetime);
  v.Set("issuedat", c.issued_at);
  v.Set("signature", c.signature);
  return v;
}

base::Result<vrelid::TeamCertificate> decodeCert(const YAML::Node& n) {
  vrelid::TeamCertificate c;
  std::string version;
  TRY(yd::DecodeTextFields(n, "TeamCertificate",
                           {{"version", &version},
                            {"certificateid", &c.certificate_id},
                            {"team", &c.team_id},
                            {"teamdidkey", &c.team_did_key},
                            {"memberdidkey", &c.member_did_key},
                            {"memberdidvrel", &c.member_did_vrel},
                            {"memberaddress", &c.member_address},
                            {"alias", &c.alias},
                            {"identityscope", &c.identity_scope},
                            {"lifetime", &c.lifetime},
                            {"issuedat", &c.issued_at},
                            {"signature", &c.signature}}));
  // The version is fetched as text so that 1 and "1" both give 1. An absent version gives 0, and
  // so does text that does not start with a number.
  c.version = version.empty() ? 0 : std::atoi(version.c_str());
  return c;
}

}  // namespace

std::string AgentsAddGlobalPendingPath(std::string_view home) {
  return vrelconfig::AgentsAddGlobalPendingFile(cleanPendingHome(home));
}

base::Result<std::optional<AgentsAddGlobalPendingState>> LoadAgentsAddGlobalPending(
    std::string_view home) {
  std::string path = AgentsAddGlobalPendingPath(home);
  auto text = base::ReadRegularFile(path);
  if (!text) {
    const base::PathError* pe = text.error().As<base::PathError>();
    // ENOENT means no file, and ENOTDIR means that a parent in the path is not a directory; both
    // count as no pending add. Other read errors must not end up here, or a caller would start
    // afresh over a claim that was already made.
    if (pe != nullptr && (pe->code == ENOENT || pe->code == ENOTDIR)) {
      return std::optional<AgentsAddGlobalPendingState>();
    }
    return base::Fail(base::Errorf("read pending global add state {}: {}", path, text.error()));
  }
  // The lambda lets every TRY inside it return early to one place, where the path is added to the
  // error.
  auto parse = [&]() -> base::Result<AgentsAddGlobalPendingState> {
    YAML::Node root = TRY(yd::Parse(*text));
    AgentsAddGlobalPendingState s;
    std::string version, claim, registered;
    TRY(yd::DecodeTextFields(root, "agentsAddGlobalPendingState",
                             {{"version", &version},
                              {"responsibility", &s.responsibility},
                              {"role_name", &s.role_name},
                              {"alias", &s.alias},
                              {"global_address", &s.global_address},
                              {"identity_prefix", &s.identity_prefix},
                              {"domain", &s.domain},
                              {"address_name", &s.address_name},
                              {"team_name", &s.team_name},
                              {"team_id", &s.team_id},
                              {"did_vrel", &s.did_vrel},
                              {"current_did_key", &s.current_did_key},
                              {"registry_url", &s.registry_url},
                              {"telvo_url", &s.telvo_url},
                              {"atomic_claim_applied", &claim},
                              {"certificate_registered", &registered},
                              {"created_at", &s.created_at}}));
    // Only the exact text "true" sets a flag. Save leaves false flags out, so a missing key has to
    // read as false.
    s.atomic_claim_applied = claim == "true";
    s.certificate_registered = registered == "true";
    // Without a certificate map the optional stays empty. A map that fails to decode fails the
    // whole load rather than being dropped.
    if (root.IsMap() && root["certificate"] && root["certificate"].IsMap()) {
      s.certificate = TRY(decodeCert(root["certificate"]));
    }
    return s;
  };
  auto s = parse();
  if (!s) return base::Fail(base::Errorf("parse pending global add state {}: {}", path, s.error()));
  return std::optional<AgentsAddGlobalPendingState>(*s);
}

base::Result<void> SaveAgentsAddGlobalPending(std::string_view home,
                                              const AgentsAddGlobalPendingState* s) {
  // Checked before anything is created, so a null state leaves the disk untouched.
  if (s == nullptr) return base::Fail("pending global add state is required");
  // The order of the Set calls is the order of the keys in the file, which a test compares in
  // full.
  yd::Value v = yd::Value::Map();
  v.Set("version", yd::Value::Int(1));
  v.Set("responsibility", s->responsibility);
  v.Set("role_name", s->role_name);
  v.Set("alias", s->alias);
  v.Set("global_address", s->global_address);
  v.SetIfNotEmpty("identity_prefix", s->identity_prefix);
  v.Set("domain", s->domain);
  v.Set("address_name", s->address_name);
  v.Set("team_name", s->team_name);
  v.Set("team_id", s->team_id);
  v.Set("did_vrel", s->did_vrel);
  v.Set("current_did_key", s->current_did_key);
  v.Set("registry_url", s->registry_url);
  v.Set("telvo_url", s->telvo_url);
  if (s->atomic_claim_applied) v.Set("atomic_claim_applied", yd::Value::Bool(true));
  if (s->certificate_registered) v.Set("certificate_registered", yd::Value::Bool(true));
  if (s->certificate) v.Set("certificate", certValue(*s->certificate));
  v.Set("created_at", s->created_at);
  // Encoding comes before the directory is made, so a state that cannot be encoded leaves no new
  // directory behind.
  std::string text = TRY(v.Encode());
  std::string dir = vrelconfig::WorktreeStateDir(cleanPendingHome(home));
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Replaces the directory's mode with 0700 on each save, including when the directory was already
  // there.
  fs::permissions(dir, fs::perms::owner_all, ec);
  return vrelid::atomicWriteFileMode(AgentsAddGlobalPendingPath(home), text, 0600);
}

}  // namespace workspace
