/*
 * Keeps two kinds of JSON file, each named by a digest of a directory path: the setup record of
 * one agents directory, and the list of legacy agent homes under one root. The setup half loads,
 * saves and removes its record, copies agent names between record and plans, and ties the record
 * to a directory by device and inode. The legacy half merges new homes into the stored list and
 * later compares a directory with it. Both halves normalise paths before hashing or comparing
 * them, so two spellings of one path reach the same file. The lenient JSON readers at the top turn
 * a missing or mistyped field into an empty or zero value, which the later checks treat as not
 * recorded.
 */
#include "workspace/agent_setup_record.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <optional>

#include "base/cli_error.h"
#include "base/files.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "vrelconfig/layout.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/encoding/atomic_file.h"

namespace workspace {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Works on the text alone, so links are not resolved and the path need not exist. Normalising
// keeps a trailing slash, hence the loop: "/srv/./team/" becomes "/srv/team/" and then
// "/srv/team", while "/" stays as it is. Changing the result would change the digests and so lose
// track of files already written.
std::string cleaned(std::string_view path) {
  std::string c = fs::path(std::string(path)).lexically_normal().string();
  while (c.size() > 1 && c.back() == '/') c.pop_back();
  return c;
}

base::Result<std::string> recordPath(std::string_view agents_root) {
  std::string digest = vrelid::Sha256(cleaned(agents_root));
  // The first 16 bytes of the digest give a name of 32 hex digits.
  std::string hex = base::HexEncode(std::string_view(digest).substr(0, 16));
  return vrelconfig::AgentsSetupRecordFile(hex + ".json");
}

std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// A negative or fractional number also reads as 0, like a missing one.
uint64_t number(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

// The identity of the directory at `path` (not followed if a link): device, inode and, where
// the file system records it, its birth time.
std::optional<LegacyBootstrapHome> directoryIdentity(const std::string& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME,
              &sx) != 0 ||
      !S_ISDIR(sx.stx_mode)) {
    return std::nullopt;
  }
  LegacyBootstrapHome id;
  id.path = cleaned(path);
  // Packs major and minor into one number, so that a device can be stored and compared as a single
  // field.
  id.device = static_cast<uint64_t>(::makedev(sx.stx_dev_major, sx.stx_dev_minor));
  id.inode = sx.stx_ino;
  // statx reports in the mask which fields it filled in; without this bit birth_ns keeps its 0.
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    // Seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2000000005.
    id.birth_ns = static_cast<uint64_t>(sx.stx_btime.tv_sec) * 1000000000u + sx.stx_btime.tv_nsec;
  }
  return id;
}

// The prefix keeps this file apart from the setup record when both are keyed by the same
// directory.
base::Result<std::string> legacyRecordPath(std::string_view home_root) {
  std::string digest = vrelid::Sha256(cleaned(home_root));
  std::string hex = base::HexEncode(std::string_view(digest).substr(0, 16));
  return vrelconfig::AgentsSetupRecordFile("legacy-homes-" + hex + ".json");
}

}  // namespace

base::Result<std::optional<AgentsSetupRecord>> LoadAgentsSetupRecord(std::string_view agents_root) {
  std::string path = TRY(recordPath(agents_root));
  std::error_code ec;
  // The link itself is looked at, so a dangling link at this path counts as present and goes on to
  // the read instead of passing for "no record".
  if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<AgentsSetupRecord>();
  auto text = base::ReadRegularFile(path, 1 << 20);
  if (!text) return base::Fail(base::Errorf("read {}: {}", path, text.error()));
  // Parsing is told not to throw; malformed text comes back as a discarded value, tested below.
  json j = json::parse(*text, nullptr, false);
  auto bad = [&] {
    return base::Fail(base::Errorf(
        "read {}: not the record of an agents setup (remove it to start the layout afresh)", path));
  };
  // The order matters: indexing by key is valid only once j is known to be an object. A missing
  // "agents" is inserted as null by the lookup and then fails the array test.
  if (j.is_discarded() || !j.is_object() || !j["agents"].is_array()) return bad();
  AgentsSetupRecord r;
  r.command = str(j, "command");
  r.agents_root = str(j, "agents_root");
  // The file is named by a digest of the path: a record of another path is not this one's.
  if (cleaned(r.agents_root) != cleaned(agents_root)) return std::optional<AgentsSetupRecord>();
  r.root_device = number(j, "root_device");
  r.root_inode = number(j, "root_inode");
  r.gitignore_captured = flag(j, "gitignore_captured");
  r.gitignore_existed = flag(j, "gitignore_existed");
  r.gitignore = str(j, "gitignore");
  r.roles_installed = flag(j, "roles_installed");
  r.instructions_installed = flag(j, "instructions_installed");
  for (const auto& a : j["agents"]) {
    // One malformed agent refuses the whole record, since names are later matched to plans by
    // position and a dropped entry would shift the rest.
    if (!a.is_object()) return bad();
    r.agents.push_back({str(a, "responsibility"), str(a, "name"), str(a, "alias"),
                        str(a, "identity_scope"), str(a, "global_address"),
                        str(a, "worktree_name")});
  }
  return std::optional<AgentsSetupRecord>(std::move(r));
}

base::Result<void> SaveAgentsSetupRecord(const AgentsSetupRecord& r) {
  std::string path = TRY(recordPath(r.agents_root));
  json agents = json::array();
  for (const auto& a : r.agents) {
    agents.push_back({{"responsibility", a.responsibility},
                      {"name", a.name},
                      {"alias", a.alias},
                      {"identity_scope", a.identity_scope},
                      {"global_address", a.global_address},
                      {"worktree_name", a.worktree_name}});
  }
  json j = {{"command", r.command},
            {"agents_root", cleaned(r.agents_root)},
            {"root_device", r.root_device},
            {"root_inode", r.root_inode},
            {"gitignore_captured", r.gitignore_captured},
            {"gitignore_existed", r.gitignore_existed},
            {"gitignore", r.gitignore},
            {"agents", agents},
            {"roles_installed", r.roles_installed},
            {"instructions_installed", r.instructions_installed}};
  TRY(base::MkdirAll(fs::path(path).parent_path().string(), 0700));
  if (auto w = vrelid::atomicWriteFileMode(path, j.dump(2) + "\n", 0600); !w) {
    return base::Fail(base::Errorf("write {}: {}", path, w.error()));
  }
  return {};
}

base::Result<void> RemoveAgentsSetupRecord(std::string_view agents_root) {
  std::string path = TRY(recordPath(agents_root));
  std::error_code ec;
  // Removing a file that does not exist sets no error, so a repeated call succeeds.
  fs::remove(path, ec);
  if (ec) return base::Fail(fmt::format("remove {}: {}", path, ec.message()));
  return {};
}

// Replaces any earlier list and keeps the order of the plans, which ApplyRecordedAgentNames relies
// on.
void RecordAgentNames(AgentsSetupRecord& record, const std::vector<TeamBootstrapAgentPlan>& plans) {
  record.agents.clear();
  for (const auto& p : plans) {
    record.agents.push_back(
        {p.responsibility, p.name, p.alias, p.identity_scope, p.global_address, p.worktree_name});
  }
}

base::Result<void> ApplyRecordedAgentNames(const AgentsSetupRecord& record,
                                           std::vector<TeamBootstrapAgentPlan>& plans) {
  auto differs = [&] {
    return base::Fail(base::UsageErrorf(
        "the agents of {} are no longer those of its interrupted `vrel agents {}` (team.yaml "
        "changed since): restore team.yaml as it was and run the same command again",
        record.agents_root, record.command));
  };
  // Agents are paired by index, so the same responsibilities in another order are refused too. A
  // mismatch at a later index returns with the earlier plans already renamed.
  if (record.agents.size() != plans.size()) return differs();
  for (size_t i = 0; i < plans.size(); ++i) {
    const auto& a = record.agents[i];
    auto& p = plans[i];
    if (a.responsibility != p.responsibility) return differs();
    p.name = a.name;
    p.alias = a.alias;
    p.identity_scope = a.identity_scope;
    p.global_address = a.global_address;
    p.worktree_name = a.worktree_name;
  }
  return {};
}

base::Result<void> RecordAgentsRootMade(AgentsSetupRecord& record) {
  struct stat st {};
  // lstat does not follow links, so a link to a directory is refused here.
  if (::lstat(record.agents_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(fmt::format("stat agents directory {}: not a directory", record.agents_root));
  }
  record.root_device = static_cast<uint64_t>(st.st_dev);
  record.root_inode = static_cast<uint64_t>(st.st_ino);
  return SaveAgentsSetupRecord(record);
}

bool AgentsRootMadeByRecordedBootstrap(const AgentsSetupRecord& record) {
  if (record.command != "bootstrap") return false;
  struct stat st {};
  if (::lstat(record.agents_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Inode 0 marks a directory not yet recorded; only then does emptiness decide.
  if (record.root_inode != 0) {
    return static_cast<uint64_t>(st.st_dev) == record.root_device &&
           static_cast<uint64_t>(st.st_ino) == record.root_inode;
  }
  std::error_code ec;
  return fs::is_empty(record.agents_root, ec) && !ec;
}

base::Result<std::vector<LegacyBootstrapHome>> LoadLegacyBootstrapHomes(
    std::string_view home_root) {
  std::string path = TRY(legacyRecordPath(home_root));
  std::vector<LegacyBootstrapHome> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return out;
  auto text = base::ReadRegularFile(path, 1 << 20);
  if (!text) return base::Fail(base::Errorf("read {}: {}", path, text.error()));
  json j = json::parse(*text, nullptr, false);
  // Unlike the setup record, a file that names another root is an error here, not an absent
  // record.
  if (j.is_discarded() || !j.is_object() || !j["homes"].is_array() ||
      cleaned(str(j, "home_root")) != cleaned(home_root)) {
    return base::Fail(base::Errorf(
        "read {}: not the record of a bootstrap's agent homes (remove it: no runtime folder of "
        "those homes is then taken up)",
        path));
  }
  for (const auto& h : j["homes"]) {
    // A malformed entry is skipped, which leaves that home unrecorded but the others usable.
    if (!h.is_object()) continue;
    out.push_back({str(h, "path"), number(h, "device"), number(h, "inode"), number(h, "birth_ns")});
  }
  return out;
}

base::Result<void> RecordLegacyBootstrapHomes(std::string_view home_root,
                                              const std::vector<std::string>& homes) {
  std::vector<LegacyBootstrapHome> all = TRY(LoadLegacyBootstrapHomes(home_root));
  for (const auto& h : homes) {
    auto id = directoryIdentity(h);
    // Returning before the write leaves the stored list untouched when one of the homes fails.
    if (!id) return base::Fail(fmt::format("stat agent home {}: not a directory", h));
    // A path keeps one entry, the newest: if it was recorded with inode 10 and has been remade as
    // inode 12, only 12 remains. This also absorbs duplicates in `homes`.
    std::erase_if(all, [&](const LegacyBootstrapHome& x) { return cleaned(x.path) == id->path; });
    all.push_back(*id);
  }
  json list = json::array();
  for (const auto& h : all) {
    list.push_back(
        {{"path", h.path}, {"device", h.device}, {"inode", h.inode}, {"birth_ns", h.birth_ns}});
  }
  json j = {{"home_root", cleaned(home_root)}, {"homes", list}};
  std::string path = TRY(legacyRecordPath(home_root));
  TRY(base::MkdirAll(fs::path(path).parent_path().string(), 0700));
  if (auto w = vrelid::atomicWriteFileMode(path, j.dump(2) + "\n", 0600); !w) {
    return base::Fail(base::Errorf("write {}: {}", path, w.error()));
  }
  return {};
}

bool IsRecordedLegacyHome(const std::vector<LegacyBootstrapHome>& homes, std::string_view dir) {
  auto id = directoryIdentity(std::string(dir));
  if (!id) return false;
  for (const auto& h : homes) {
    // All four must agree, so a recorded directory that was renamed no longer matches. Where no
    // birth time is available both sides hold 0, and path, device and inode decide.
    if (cleaned(h.path) == id->path && h.device == id->device && h.inode == id->inode &&
        h.birth_ns == id->birth_ns) {
      return true;
    }
  }
  return false;
}

}  // namespace workspace
