// The three local repairs: teams.yaml's active team from the binding's only membership, and the
// binding's telvo_url and the identity's registry_url without credentials, query or fragment.
// Each plan records a snapshot of the file it read (digest, size, modification time); apply
// re-reads everything and refuses when the file or the facts changed, then makes one atomic
// write.
#include "diagnostics/fix_handlers.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <variant>

#include "base/fs.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "diagnostics/fix.h"
#include "diagnostics/state.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_certs.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/identity/team_certificate.h"

namespace diagnostics {

using nlohmann::json;

// The digest comes from the bytes read, the size and time from a separate stat. Apply takes a new
// snapshot of the same file and compares it with the one stored in the plan.
base::Result<DoctorFileSnapshot> SnapshotLocalFile(const std::string& path) {
  std::string data = TRY(base::ReadFile(path));
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0) return base::Fail(base::PathErrorOf("stat", path, errno));
  DoctorFileSnapshot s;
  s.digest = "sha256:" + base::HexEncode(vrelid::Sha256(data));
  s.size = static_cast<int64_t>(sb.st_size);
  // Whole seconds are widened to 64 bits before the multiplication, then the nanoseconds are
  // added: 2 seconds and 5 nanoseconds give 2000000005.
  s.mtime_unix_nano = static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec;
  return s;
}

namespace {

// A precondition whose detail is not an object is passed over, so callers can look up keys in the
// result without checking its type again. The passed flag plays no part here.
const DoctorFixPrecondition* findPrecondition(const DoctorFixPlan& plan, std::string_view id) {
  for (const auto& pc : plan.preconditions) {
    if (pc.id == id && pc.detail.is_object()) return &pc;
  }
  return nullptr;
}

std::optional<int64_t> integralNumber(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_float()) {
    // A whole number stored as floating point is accepted, a fraction is not: 3.0 gives 3 and 3.5
    // gives nothing. The finite test keeps infinity and NaN away from the cast.
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::floor(d)) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

std::optional<DoctorFileSnapshot> SnapshotFromPrecondition(std::string_view id,
                                                           const DoctorFixPlan& plan) {
  // The result is all or nothing: a missing or blank digest, or a size or time that is not a whole
  // number, gives no snapshot. sameSnapshot then reports a difference, so Apply refuses instead of
  // writing on partial evidence.
  const DoctorFixPrecondition* pc = findPrecondition(plan, id);
  if (pc == nullptr) return std::nullopt;
  const json& d = pc->detail;
  auto digest = d.find("file_digest");
  auto size = d.find("size_bytes");
  auto mtime = d.find("mtime_unix_nano");
  if (digest == d.end() || !digest->is_string() || digest->get<std::string>().empty()) {
    return std::nullopt;
  }
  if (size == d.end() || mtime == d.end()) return std::nullopt;
  auto s = integralNumber(*size);
  auto m = integralNumber(*mtime);
  if (!s || !m) return std::nullopt;
  return DoctorFileSnapshot{digest->get<std::string>(), *s, *m};
}

std::string PreconditionDetailString(std::string_view id, std::string_view key,
                                     const DoctorFixPlan& plan) {
  // A missing precondition, a missing key and a value that is not a string all give "".
  // ActiveTeamFixHandler::Apply relies on this: a blank "state" tells it that no rebuild was
  // planned.
  const DoctorFixPrecondition* pc = findPrecondition(plan, id);
  if (pc == nullptr) return "";
  auto it = pc->detail.find(std::string(key));
  if (it == pc->detail.end() || !it->is_string()) return "";
  return base::Trimmed(it->get<std::string>());
}

// Tests presence only; the certificate is not parsed. A blank path or one that TeamCertificateFile
// rejects counts as absent.
bool MembershipCertificatePresent(std::string_view working_dir, std::string_view cert_path) {
  if (base::IsBlank(cert_path)) return false;
  auto file = vrelconfig::TeamCertificateFile(working_dir, base::Trimmed(cert_path));
  if (!file) return false;
  std::error_code ec;
  // The error_code overload returns false for a missing file or a failed lookup instead of
  // throwing.
  return std::filesystem::is_regular_file(*file, ec);
}

// Returns the one team whose certificate is on disk, or the reason there is no single choice. With
// memberships A and B where only B's certificate exists, the result is B; with both certificates
// present it is multiple_memberships.
std::variant<std::string, DoctorSelectableReason> LocalSelectableActiveTeam(
    const vrelconfig::WorktreeWorkspace* ws, std::string_view working_dir) {
  if (ws == nullptr) return DoctorSelectableReason{"workspace_missing"};
  std::vector<std::string> seen;
  std::string selected;
  for (const auto& m : ws->memberships) {
    std::string team = base::Trimmed(m.team_id);
    if (team.empty()) return DoctorSelectableReason{"malformed_membership"};
    for (const auto& s : seen) {
      // Each team is compared, ignoring case, with the ones before it, including those without a
      // certificate, so "Ops" followed by "ops" is refused before any selection is made.
      if (base::EqualFoldASCII(s, team)) return DoctorSelectableReason{"duplicate_membership"};
    }
    seen.push_back(team);
    if (base::IsBlank(m.cert_path)) return DoctorSelectableReason{"malformed_membership"};
    if (!ValidLocalWorkspaceID(base::Trimmed(m.workspace_id))) {
      return DoctorSelectableReason{"malformed_membership"};
    }
    // The certificate is looked for after the form checks, so a malformed entry is refused even
    // when it has no certificate, while a well-formed entry without one is just not a candidate.
    if (!MembershipCertificatePresent(working_dir, m.cert_path)) continue;
    // Returns at the second certified team, so entries after it are not examined and a malformed
    // one there does not change the reason.
    if (!selected.empty()) return DoctorSelectableReason{"multiple_memberships"};
    selected = team;
  }
  if (selected.empty()) {
    // seen holds teams with or without a certificate, which separates a binding with no
    // memberships from one whose memberships all lack their certificate.
    return DoctorSelectableReason{seen.empty() ? "empty_memberships" : "no_certified_membership"};
  }
  return selected;
}

vrelconfig::TeamState TeamStateRepairFromWorkspaceMemberships(
    const vrelconfig::WorktreeWorkspace& ws, std::string_view team,
    const vrelconfig::TeamState* previous, std::string_view working_dir) {
  vrelconfig::TeamState st;
  // Previous memberships are carried over unchanged, which keeps what the binding lacks, such as
  // their URLs. The loop below adds entries and removes none.
  if (previous != nullptr) st.memberships = previous->memberships;
  st.active_team = base::Trimmed(team);
  for (const auto& m : ws.memberships) {
    std::string id = base::Trimmed(m.team_id);
    // The lookup runs on the state being built, so it covers both the carried-over entries and
    // those added on earlier turns; a team is not entered a second time.
    if (id.empty() || st.Membership(id) != nullptr) continue;
    if (!MembershipCertificatePresent(working_dir, m.cert_path)) continue;
    vrelconfig::TeamMembership tm;
    tm.team_id = id;
    tm.alias = base::Trimmed(m.alias);
    tm.cert_path = base::Trimmed(m.cert_path);
    tm.joined_at = base::Trimmed(m.joined_at);
    st.memberships.push_back(std::move(tm));
  }
  return st;
}

namespace {

// These keys are the ones SnapshotFromPrecondition reads back; renaming one on one side alone
// would make Apply refuse plans as changed.
json snapshotDetail(const DoctorFileSnapshot& s) {
  return {
      {"file_digest", s.digest}, {"size_bytes", s.size}, {"mtime_unix_nano", s.mtime_unix_nano}};
}

bool sameSnapshot(const std::optional<DoctorFileSnapshot>& a, const DoctorFileSnapshot& b) {
  // An absent planned snapshot never equals the current one, so a plan that recorded none is
  // treated as out of date.
  return a && a->digest == b.digest && a->size == b.size && a->mtime_unix_nano == b.mtime_unix_nano;
}

// Turns a plan already under way into a refusal. Its ids, target and recorded preconditions stay,
// so the report still shows what was being attempted.
DoctorFixPlan refusedFrom(DoctorFixPlan plan, std::string reason, std::string detail,
                          std::string next) {
  plan.status = "refused";
  plan.safe = false;
  plan.high_impact = false;
  plan.refusal_reason = std::move(reason);
  plan.refusal_detail = std::move(detail);
  plan.next_step = std::move(next);
  return plan;
}

// The old teams.yaml, for the URLs it keeps: the strict reader first, then the lenient one.
std::optional<vrelconfig::TeamState> previousTeamState(const std::string& wd) {
  if (auto st = LoadDoctorTeamStateFromDir(wd)) return *st;
  auto text = base::ReadFile(vrelconfig::TeamStatePath(wd));
  if (!text) return std::nullopt;
  auto st = vrelconfig::DecodeTeamStateYAML(*text);
  if (!st) return std::nullopt;
  return *st;
}

bool teamAlreadyActive(const std::string& wd, std::string_view team) {
  if (team.empty()) return false;
  // Both conditions are needed: an active_team that names a team with no membership entry does not
  // count as active, and the repair goes ahead.
  auto st = vrelconfig::LoadTeamState(wd);
  return st && st->Membership(team) != nullptr &&
         base::EqualFoldASCII(base::TrimSpace(st->active_team), team);
}

std::string quotedList(const std::vector<std::string>& ids) {
  std::vector<std::string> quoted;
  for (const auto& id : ids) quoted.push_back(base::Quote(id));
  return base::Join(quoted, ", ");
}

// With teams.yaml lost, the team a worktree of several memberships uses comes from its binding:
// the first membership of workspace.yaml whose certificate is on disk. "" when there is none.
std::string firstCertifiedMembership(const vrelconfig::WorktreeWorkspace& ws,
                                     const std::string& wd) {
  for (const auto& m : ws.memberships) {
    std::string team = base::Trimmed(m.team_id);
    if (!team.empty() && MembershipCertificatePresent(wd, m.cert_path)) return team;
  }
  return "";
}

// teams.yaml as the repair finds it: readable (by either reader), missing, or there but unreadable.
struct TeamsFile {
  enum class State { kReadable, kMissing, kUnreadable } state = State::kReadable;
  std::optional<DoctorFileSnapshot> snapshot;  // kUnreadable: what is kept as the backup
  // The word is stored as "state" in the teams_yaml_unchanged precondition. It is blank for a
  // readable file, and a nonblank word there is what sends Apply into the rebuild.
  std::string Word() const {
    return state == State::kMissing ? "missing" : state == State::kUnreadable ? "unreadable" : "";
  }
};

TeamsFile inspectTeamsFile(const std::string& wd) {
  TeamsFile f;
  // A file that reads as no memberships at all (emptied by a crash, say) lost them too.
  if (auto previous = previousTeamState(wd); previous && !previous->memberships.empty()) return f;
  const std::string path = vrelconfig::TeamStatePath(wd);
  struct stat st {};
  // lstat looks at the entry itself, so a link that points nowhere counts as present. Errors other
  // than ENOENT also fall through to unreadable, so the file is not taken for missing when it
  // could not be looked at.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    f.state = TeamsFile::State::kMissing;
    return f;
  }
  f.state = TeamsFile::State::kUnreadable;
  // The snapshot stays empty when the file cannot be read at all. sameTeamsFile then finds no
  // match, so Apply refuses rather than replace contents it could not record.
  if (auto snap = SnapshotLocalFile(path)) f.snapshot = *snap;
  return f;
}

// The modification time is left out on purpose of the comparison: the same bytes with a newer time
// are still the file that was planned for. For a missing file the state alone decides.
bool sameTeamsFile(const TeamsFile& planned, const TeamsFile& now) {
  if (planned.state != now.state) return false;
  if (planned.state != TeamsFile::State::kUnreadable) return true;
  return planned.snapshot && now.snapshot && planned.snapshot->digest == now.snapshot->digest &&
         planned.snapshot->size == now.snapshot->size;
}

using RebuiltTeams = RebuiltTeamState;

}  // namespace

// A certificate that cannot be used is named, never guessed at.
RebuiltTeamState RebuildTeamStateFromBinding(const vrelconfig::WorktreeWorkspace& ws,
                                             const std::string& wd, std::string_view active) {
  // Works in two passes. The binding comes first, so its alias, certificate path and join time
  // win; the certificates folder then adds teams the binding does not list.
  RebuiltTeams out;
  vrelconfig::TeamState& st = out.state;
  st.active_team = base::Trimmed(active);
  for (const auto& m : ws.memberships) {
    std::string id = base::Trimmed(m.team_id);
    if (id.empty() || st.Membership(id) != nullptr) continue;
    // No note is made for a binding entry without its certificate. The second pass can still add
    // the team if a certificate stored under the team's own file name is found.
    if (!MembershipCertificatePresent(wd, m.cert_path)) continue;
    // The two URLs are left empty: the rebuild starts from a new state and takes no URLs from the
    // binding or the certificates.
    st.memberships.push_back({.team_id = id,
                              .alias = base::Trimmed(m.alias),
                              .cert_path = base::Trimmed(m.cert_path),
                              .joined_at = base::Trimmed(m.joined_at),
                              .registry_url = {},
                              .telvo_url = {}});
  }
  // Stays empty when the signing key cannot be loaded. The member check further down is then
  // skipped, so a missing key does not drop the certificates.
  std::string own_did;
  if (auto key = vrelid::LoadSigningKey(vrelconfig::WorktreeSigningKeyPath(wd))) {
    own_did = vrelid::ComputeDIDKey(std::string_view(*key).substr(32));
  }
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms do not throw: a missing folder gives no names, and an error part way ends
  // the walk with the names found so far.
  for (fs::directory_iterator it(vrelconfig::TeamCertificatesDir(wd), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(".pem")) names.push_back(std::move(name));
  }
  // Directory order is unspecified; sorting gives planning and applying the same order of
  // memberships and the same summary for the same files.
  std::sort(names.begin(), names.end());
  const std::string certs_dir(vrelconfig::kTeamCertsDirName);
  for (const std::string& name : names) {
    const std::string rel = certs_dir + "/" + name;
    // The name comes from the disk and ends up in text the user reads, so it goes through
    // SafeTerminalLine first.
    auto skip = [&](std::string_view why) {
      out.skipped.push_back(fmt::format("{} ({})", base::SafeTerminalLine(name), why));
    };
    auto file = vrelconfig::TeamCertificateFile(wd, rel);
    if (!file) {
      skip("outside the runtime folder");
      continue;
    }
    auto cert = vrelid::LoadTeamCertificate(*file);
    if (!cert) {
      skip("unreadable");
      continue;
    }
    std::string team = base::Trimmed(cert->team_id);
    // The file of a team is named after it; a certificate under another name was put there by
    // hand, and the commands would never find it.
    if (team.empty() || vrelconfig::TeamCertificateRelativePath(team) != rel) {
      skip("not named after its team");
      continue;
    }
    // A team already taken from the binding is not a certificate left out, so it gets no entry in
    // skipped. This has to come before the key check to keep such a team out of that list.
    if (st.Membership(team) != nullptr) continue;
    if (!own_did.empty() && base::Trimmed(cert->member_did_key) != own_did) {
      skip("issued to another member key");
      continue;
    }
    // With no binding entry to draw on, the alias comes from the certificate and its issue time
    // serves as the join time.
    st.memberships.push_back({.team_id = team,
                              .alias = base::Trimmed(cert->alias),
                              .cert_path = rel,
                              .joined_at = base::Trimmed(cert->issued_at),
                              .registry_url = {},
                              .telvo_url = {}});
  }
  return out;
}

namespace {

RebuiltTeams rebuildTeamState(const vrelconfig::WorktreeWorkspace& ws, const std::string& wd,
                              std::string_view active) {
  RebuiltTeams out = RebuildTeamStateFromBinding(ws, wd, active);
  // The selection is run again only to learn whether the active team was picked from several; with
  // a single candidate there is nothing to tell the user and the note stays blank.
  auto sel = LocalSelectableActiveTeam(&ws, wd);
  if (auto* reason = std::get_if<DoctorSelectableReason>(&sel);
      reason != nullptr && reason->word == "multiple_memberships") {
    out.active_note =
        "The active team is the first membership of workspace.yaml; `vrel id team switch "
        "<team>` chooses another.";
  }
  return out;
}

// What the rebuild did, for the user to read.
std::string rebuildSummary(const TeamsFile& before, const RebuiltTeams& rebuilt,
                           std::string_view backup) {
  std::vector<std::string> ids;
  for (const auto& m : rebuilt.state.memberships) ids.push_back(base::Trimmed(m.team_id));
  std::string was = before.Word();
  // Gives "missing" for a file that was not there, or "unreadable, kept as" and the backup name
  // when the old contents are saved. Planning passes a placeholder name and applyRebuild the real
  // one.
  if (!backup.empty()) was += fmt::format(", kept as {}", backup);
  std::string text = fmt::format(
      "Rebuilt teams.yaml ({}) from workspace.yaml and the certificates in {}/: memberships {}; "
      "active_team {}.",
      was, vrelconfig::kTeamCertsDirName, quotedList(ids), base::Quote(rebuilt.state.active_team));
  if (!rebuilt.active_note.empty()) text += " " + rebuilt.active_note;
  if (!rebuilt.skipped.empty()) {
    text += " Certificates left out: " + base::Join(rebuilt.skipped, ", ") + ".";
  }
  return text;
}

// Copies the unreadable teams.yaml to teams.yaml.bad-<UTC time> (0600, never over another file)
// before it is rewritten; returns the backup's file name.
base::Result<std::string> backUpTeamsFile(const std::string& wd) {
  const std::string path = vrelconfig::TeamStatePath(wd);
  std::string data = TRY(base::ReadFile(path));
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  // The stamp is eight digits, T, six digits and Z: 16 characters and the terminator, which fit in
  // the 32 bytes.
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  for (int n = 1; n < 100; ++n) {
    // The first try has no suffix and later ones end in -2 up to -99, so repeated repairs within
    // the same second still get names of their own.
    std::string backup = path + ".bad-" + stamp + (n == 1 ? "" : "-" + std::to_string(n));
    // O_EXCL makes creation fail when the name exists, which leaves an earlier backup untouched;
    // the EEXIST branch then moves on to the next suffix.
    int fd = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::Fail(base::PathErrorOf("create", backup, errno));
    }
    size_t done = 0;
    while (done < data.size()) {
      // A write may take part of the data, so the loop goes on from done: after 4 of 10 bytes the
      // next call starts at offset 4 with 6 left. An interrupted call is retried, and a result of
      // zero counts as failure so the loop cannot spin.
      ssize_t w = ::write(fd, data.data() + done, data.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // errno is saved first because close may overwrite it before the error is built.
        int err = errno;
        ::close(fd);
        return base::Fail(base::PathErrorOf("write", backup, err));
      }
      done += static_cast<size_t>(w);
    }
    // The backup is flushed before the caller rewrites teams.yaml, so the old contents are not
    // left only in memory while their source is replaced.
    if (::fsync(fd) != 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(base::PathErrorOf("sync", backup, err));
    }
    ::close(fd);
    return std::filesystem::path(backup).filename().string();
  }
  return base::Fail(fmt::format("no free backup name for {}", path));
}

// `file` names a file of the worktree's state folder.
DoctorFixMutation mutation(const std::string& wd, const char* op, const char* desc,
                           std::string_view file, const char* resource, const char* source) {
  DoctorFixMutation m;
  m.operation = op;
  m.description = desc;
  // The target takes the path inside the worktree and path takes the display form.
  // ProhibitedDoctorFixMutation scans both, so a mutation that names the signing key file is
  // refused.
  m.target = LocalPathTarget(vrelconfig::WorktreeStatePath(wd, file));
  m.path = vrelconfig::WorktreeDisplayPath(file);
  m.resource = resource;
  m.source_of_truth = source;
  return m;
}

// What the repair changes in teams.yaml, for the user to read: the active team before and after
// and the memberships the file keeps and gains.
std::string changeSummary(const vrelconfig::TeamState* previous,
                          const vrelconfig::TeamState& repaired) {
  // The text becomes the mutation's description, which addFixPlan appends to the message of an
  // applied fix. The prohibited-mutation gate reads it too, so new wording must avoid the terms
  // listed there.
  std::string was = previous != nullptr ? base::Trimmed(previous->active_team) : "";
  std::string text = fmt::format(
      "Set teams.yaml active_team from the sole local workspace membership that "
      "holds a certificate: {} (was {}).",
      base::Quote(repaired.active_team), was.empty() ? "unset" : base::Quote(was));
  std::vector<std::string> kept, added;
  for (const auto& m : repaired.memberships) {
    // Splits the teams by whether the old file had them: with A before and A and B after, A is
    // listed as kept and B as added.
    bool had = previous != nullptr && previous->Membership(m.team_id) != nullptr;
    (had ? kept : added).push_back(base::Trimmed(m.team_id));
  }
  if (!kept.empty()) text += " Memberships kept: " + quotedList(kept) + ".";
  if (!added.empty()) text += " Memberships added from workspace.yaml: " + quotedList(added) + ".";
  return text;
}

// The command that makes a working selection when the repair cannot pick one.
std::string unselectableNextStep(const DoctorSelectableReason& reason,
                                 const vrelconfig::WorktreeWorkspace& ws,
                                 const vrelconfig::TeamState* previous,
                                 const std::string& working_dir) {
  if (reason.word == "multiple_memberships") {
    std::vector<std::string> certified;
    for (const auto& m : ws.memberships) {
      if (MembershipCertificatePresent(working_dir, m.cert_path)) {
        certified.push_back(base::Trimmed(m.team_id));
      }
    }
    return "Choose the active team with `vrel id team switch <team>`, one of: " +
           base::Join(certified, ", ") + ".";
  }
  if (reason.word == "no_certified_membership" || reason.word == "empty_memberships") {
    // A team joined here whose certificate is on disk is made usable by connecting it.
    if (previous != nullptr) {
      // Looks at the old teams.yaml rather than the binding: an active team with a certificate on
      // disk can be connected without a new token, so that advice is tried before the general one.
      const vrelconfig::TeamMembership* active = previous->ActiveMembership();
      if (active != nullptr && MembershipCertificatePresent(working_dir, active->cert_path)) {
        return "No workspace membership holds a certificate; run `vrel init` in this directory "
               "to connect active team " +
               base::Trimmed(active->team_id) + ".";
      }
    }
    return "No workspace membership holds a certificate; join a team with `vrel team join "
           "<token>` or run `vrel init` in this directory.";
  }
  // Reached for malformed or duplicate memberships, where no single command picks a usable team.
  return "Repair workspace memberships manually or reinitialize the workspace binding.";
}

// Repairs teams.yaml for whichever check id it is given. It has two ways to write: a plain repair
// that keeps the old memberships, and a rebuild when the file is missing or unreadable. Plan picks
// one and Apply recognises it from the recorded preconditions.
class ActiveTeamFixHandler : public DoctorFixHandler {
 public:
  explicit ActiveTeamFixHandler(std::string id) : id_(std::move(id)) {}
  std::string CheckID() const override { return id_; }

  base::Result<DoctorFixPlan> Plan(const base::Context&, const DoctorFixContext& fc,
                                   const DoctorCheck& check) override {
    DoctorFixPlan plan = PlannedDoctorFixPlan(check);
    std::string path = workspacePath(fc);
    auto ws = LoadDoctorWorkspaceFrom(path);
    if (!ws) {
      return refusedFrom(
          plan, "precondition", "workspace_yaml_unreadable",
          "Workspace binding could not be loaded for teams.yaml active_team repair.");
    }
    auto previous = previousTeamState(fc.working_dir);
    auto sel = LocalSelectableActiveTeam(&*ws, fc.working_dir);
    TeamsFile teams = inspectTeamsFile(fc.working_dir);
    if (auto* reason = std::get_if<DoctorSelectableReason>(&sel)) {
      // Several memberships and no readable teams.yaml: nothing else names the active team, and
      // every command needs the file, so the rebuild takes the binding's first one.
      if (reason->word == "multiple_memberships" && teams.state != TeamsFile::State::kReadable) {
        return planRebuild(std::move(plan), fc, path, *ws,
                           firstCertifiedMembership(*ws, fc.working_dir), teams);
      }
      return refusedFrom(
          plan, "ambiguous_state", reason->word,
          unselectableNextStep(*reason, *ws, previous ? &*previous : nullptr, fc.working_dir));
    }
    const std::string& team = std::get<std::string>(sel);
    // Tested before the noop check, because a lost file has to be rebuilt even though the team to
    // activate is already known.
    if (teams.state != TeamsFile::State::kReadable) {
      return planRebuild(std::move(plan), fc, path, *ws, team, teams);
    }
    // This plan carries no preconditions or mutations, so the gates have nothing to refuse and
    // Apply hands it straight back.
    if (teamAlreadyActive(fc.working_dir, team)) {
      plan.status = "noop";
      return plan;
    }
    auto snap = SnapshotLocalFile(path);
    if (!snap) {
      return refusedFrom(plan, "precondition", "workspace_yaml_unreadable",
                         "Workspace binding could not be inspected for teams.yaml active_team "
                         "repair.");
    }
    // Computed here only to describe the change; Apply builds the state again from what is on disk
    // at that time.
    vrelconfig::TeamState repaired = TeamStateRepairFromWorkspaceMemberships(
        *ws, team, previous ? &*previous : nullptr, fc.working_dir);
    std::string what = changeSummary(previous ? &*previous : nullptr, repaired);
    plan.planned_mutations.push_back(mutation(fc.working_dir, "rewrite_teams_metadata",
                                              what.c_str(), vrelconfig::kTeamsFileName,
                                              "active_team", "local workspace memberships"));
    json d = snapshotDetail(*snap);
    // The team is stored beside the snapshot as well as in the next precondition; Apply reads the
    // latter first and falls back to this copy.
    d["selected_team_id"] = team;
    plan.preconditions.push_back({"workspace_yaml_unchanged", true, std::move(d)});
    plan.preconditions.push_back({"single_unambiguous_membership", true, {{"team_id", team}}});
    plan.next_step =
        "Run without --dry-run to update teams.yaml active_team from local workspace metadata.";
    return plan;
  }

  base::Result<DoctorFixPlan> Apply(const base::Context&, const DoctorFixContext& fc,
                                    DoctorFixPlan plan) override {
    // Planning found nothing to do and recorded nothing to check again: there is nothing to
    // apply, and no snapshot whose absence would read as a change.
    if (plan.status == "noop") return plan;
    std::string planned_team =
        PreconditionDetailString("single_unambiguous_membership", "team_id", plan);
    if (planned_team.empty()) {
      planned_team = PreconditionDetailString("workspace_yaml_unchanged", "selected_team_id", plan);
    }
    std::string path = workspacePath(fc);
    auto snap = SnapshotLocalFile(path);
    if (!snap) {
      return refusedFrom(std::move(plan), "precondition", "workspace_yaml_unreadable",
                         "Workspace binding could not be inspected for teams.yaml active_team "
                         "repair.");
    }
    auto ws = LoadDoctorWorkspaceFrom(path);
    if (!ws) {
      return refusedFrom(
          std::move(plan), "precondition", "workspace_yaml_unreadable",
          "Workspace binding could not be loaded for teams.yaml active_team repair.");
    }
    // Comes before the snapshot comparison, so a repair that something else has already made ends
    // as a noop rather than a refusal, even if workspace.yaml changed meanwhile.
    if (teamAlreadyActive(fc.working_dir, planned_team)) {
      plan.status = "noop";
      return plan;
    }
    // From here on the binding must be the file that was planned against; digest, size and
    // modification time all have to match.
    if (!sameSnapshot(SnapshotFromPrecondition("workspace_yaml_unchanged", plan), *snap)) {
      return refusedFrom(std::move(plan), "state_changed", "workspace_yaml_changed",
                         "Workspace binding changed after planning; rerun doctor before applying "
                         "fixes.");
    }
    auto sel = LocalSelectableActiveTeam(&*ws, fc.working_dir);
    // A rebuild plan over several memberships took the first certified one, so the same choice is
    // repeated here. Without it the selection would still hold a reason and the planned rebuild
    // would be refused below.
    if (auto* reason = std::get_if<DoctorSelectableReason>(&sel);
        reason != nullptr && reason->word == "multiple_memberships" &&
        !PreconditionDetailString("teams_yaml_unchanged", "state", plan).empty()) {
      sel = firstCertifiedMembership(*ws, fc.working_dir);
    }
    const std::string* team = std::get_if<std::string>(&sel);
    // Certificates can come or go without workspace.yaml changing, which the snapshot cannot show.
    // Comparing the team chosen now with the planned one catches that when it alters the choice.
    if (team == nullptr || (!planned_team.empty() && !base::EqualFoldASCII(planned_team, *team))) {
      return refusedFrom(std::move(plan), "state_changed", "workspace_membership_changed",
                         "Workspace memberships changed after planning; rerun doctor before "
                         "applying fixes.");
    }
    if (PreconditionDetailString("teams_yaml_unchanged", "state", plan).empty()) {
      // teams.yaml is read again here, so memberships added to it since planning are kept instead
      // of being overwritten by an older copy.
      auto previous = previousTeamState(fc.working_dir);
      vrelconfig::TeamState repaired = TeamStateRepairFromWorkspaceMemberships(
          *ws, *team, previous ? &*previous : nullptr, fc.working_dir);
      // A failed save returns an error rather than a refusal, and runFixForCheck records it as a
      // failed fix.
      TRY(vrelconfig::SaveTeamState(fc.working_dir, repaired));
      plan.status = "applied";
      return plan;
    }
    return applyRebuild(std::move(plan), fc, *ws, *team);
  }

 private:
  // teams.yaml missing or unreadable: the memberships come back from the binding and the
  // certificates on disk, and an unreadable file is kept beside the new one.
  static DoctorFixPlan planRebuild(DoctorFixPlan plan, const DoctorFixContext& fc,
                                   const std::string& workspace_path,
                                   const vrelconfig::WorktreeWorkspace& ws, const std::string& team,
                                   const TeamsFile& teams) {
    auto snap = SnapshotLocalFile(workspace_path);
    if (!snap) {
      return refusedFrom(plan, "precondition", "workspace_yaml_unreadable",
                         "Workspace binding could not be inspected for the teams.yaml rebuild.");
    }
    RebuiltTeams rebuilt = rebuildTeamState(ws, fc.working_dir, team);
    // The real backup name depends on the time of the copy and on names already taken, so the plan
    // shows a placeholder that applyRebuild later replaces.
    std::string backup = teams.state == TeamsFile::State::kUnreadable
                             ? std::string(vrelconfig::kTeamsFileName) + ".bad-<time>"
                             : "";
    std::string what = rebuildSummary(teams, rebuilt, backup);
    plan.planned_mutations.push_back(mutation(fc.working_dir, "rewrite_teams_metadata",
                                              what.c_str(), vrelconfig::kTeamsFileName,
                                              "memberships", "local team certificates"));
    json d = snapshotDetail(*snap);
    d["selected_team_id"] = team;
    plan.preconditions.push_back({"workspace_yaml_unchanged", true, std::move(d)});
    // Uses the same id as the plain repair, even when the team is the first of several, because
    // Apply reads the planned team from it in both cases.
    plan.preconditions.push_back({"single_unambiguous_membership", true, {{"team_id", team}}});
    json t = {{"state", teams.Word()}};
    // Adds the digest, size and time when an unreadable teams.yaml could at least be copied into a
    // snapshot; a missing file records its state alone.
    if (teams.snapshot) t.update(snapshotDetail(*teams.snapshot));
    plan.preconditions.push_back({"teams_yaml_unchanged", true, std::move(t)});
    plan.next_step =
        "Run without --dry-run to rebuild teams.yaml from local workspace metadata and team "
        "certificates.";
    return plan;
  }

  static base::Result<DoctorFixPlan> applyRebuild(DoctorFixPlan plan, const DoctorFixContext& fc,
                                                  const vrelconfig::WorktreeWorkspace& ws,
                                                  const std::string& team) {
    TeamsFile planned;
    std::string word = PreconditionDetailString("teams_yaml_unchanged", "state", plan);
    // Only plans with a nonblank state get here, so a word other than "missing" stands for an
    // unreadable file.
    planned.state = word == "missing" ? TeamsFile::State::kMissing : TeamsFile::State::kUnreadable;
    planned.snapshot = SnapshotFromPrecondition("teams_yaml_unchanged", plan);
    TeamsFile now = inspectTeamsFile(fc.working_dir);
    if (!sameTeamsFile(planned, now)) {
      return refusedFrom(std::move(plan), "state_changed", "teams_yaml_changed",
                         "teams.yaml changed after planning; rerun doctor before applying fixes.");
    }
    // The certificates folder has no snapshot in the plan, so the memberships are worked out again
    // from what it holds now; the active team is the one Apply has just confirmed.
    RebuiltTeams rebuilt = rebuildTeamState(ws, fc.working_dir, team);
    std::string backup;
    // The copy must succeed before the save below. If it fails, the error returns from here and
    // teams.yaml has not been touched.
    if (now.state == TeamsFile::State::kUnreadable) backup = TRY(backUpTeamsFile(fc.working_dir));
    TRY(vrelconfig::SaveTeamState(fc.working_dir, rebuilt.state));
    if (!plan.planned_mutations.empty()) {
      // Replaces the planned text with what was really written, including the real backup name,
      // since addFixPlan shows this description to the user.
      plan.planned_mutations.front().description = rebuildSummary(now, rebuilt, backup);
    }
    plan.status = "applied";
    return plan;
  }

  static std::string workspacePath(const DoctorFixContext& fc) {
    return vrelconfig::WorkspaceFile(fc.working_dir);
  }
  std::string id_;
};

// The shared shape of the two URL repairs; the subclasses say which file and field.
class URLFixHandler : public DoctorFixHandler {
 public:
  base::Result<DoctorFixPlan> Plan(const base::Context&, const DoctorFixContext& fc,
                                   const DoctorCheck& check) override {
    // Plan and Apply are written once here and reach the file through the virtual hooks. The same
    // unchangedID() must serve both, since Apply finds the desired URL and the snapshot under it.
    DoctorFixPlan plan = PlannedDoctorFixPlan(check);
    std::string path = filePath(fc);
    auto current = loadURL(path);
    if (!current) return refusedFrom(plan, "precondition", unreadable(), loadFailedText());
    auto n = NormalizeLocalURLForDoctor(*current);
    // No result means the URL cannot be normalized, so the file is left alone and the user gets
    // the subclass's explanation.
    if (!n) return refusedFrom(plan, "precondition", "invalid_url", ineligibleText());
    if (!n->NeedsRewrite()) {
      plan.status = "noop";
      return plan;
    }
    auto snap = SnapshotLocalFile(path);
    if (!snap) return refusedFrom(plan, "precondition", unreadable(), inspectFailedText());
    plan.planned_mutations.push_back(plannedMutation(fc.working_dir));
    // The flags say which parts were dropped without repeating them; the plan holds the cleaned
    // URL, not the one read from the file.
    json flags = {{"removed_userinfo", n->removed_userinfo},
                  {"removed_query", n->removed_query},
                  {"removed_fragment", n->removed_fragment}};
    json unchanged = snapshotDetail(*snap);
    // Apply writes only if cleaning the URL it finds gives exactly this value again.
    unchanged["desired_url"] = n->url;
    unchanged.update(flags);
    json valid = flags;
    valid[field()] = n->url;
    plan.preconditions.push_back({unchangedID(), true, std::move(unchanged)});
    plan.preconditions.push_back({"sanitized_url_valid", true, std::move(valid)});
    addExtraPreconditions(plan);
    plan.next_step = "Run without --dry-run to write the sanitized " + std::string(field()) + ".";
    return plan;
  }

  base::Result<DoctorFixPlan> Apply(const base::Context&, const DoctorFixContext& fc,
                                    DoctorFixPlan plan) override {
    // Planning found nothing to do and recorded nothing to check again: there is nothing to
    // apply, and no snapshot whose absence would read as a change.
    if (plan.status == "noop") return plan;
    std::string desired = PreconditionDetailString(unchangedID(), "desired_url", plan);
    std::string path = filePath(fc);
    auto snap = SnapshotLocalFile(path);
    if (!snap)
      return refusedFrom(std::move(plan), "precondition", unreadable(), inspectFailedText());
    auto current = loadURL(path);
    if (!current)
      return refusedFrom(std::move(plan), "precondition", unreadable(), loadFailedText());
    auto n = NormalizeLocalURLForDoctor(*current);
    if (!n) return refusedFrom(std::move(plan), "state_changed", "invalid_url", changedURLText());
    // Tested before the snapshot: a file that already holds the wanted URL needs no write,
    // although its digest and time differ from those planned.
    if (!desired.empty() && desired == base::Trimmed(*current)) {
      plan.status = "noop";
      return plan;
    }
    if (!sameSnapshot(SnapshotFromPrecondition(unchangedID(), plan), *snap)) {
      return refusedFrom(std::move(plan), "state_changed", fileChangedWord(), fileChangedText());
    }
    // A blank desired URL means the plan lacks its record, and a different cleaned URL means the
    // field is not the one planned for. In both cases nothing is written.
    if (desired.empty() || n->url != desired || !n->NeedsRewrite()) {
      return refusedFrom(std::move(plan), "state_changed", std::string(field()) + "_changed",
                         changedURLText());
    }
    TRY(writeURL(path, n->url));
    plan.status = "applied";
    return plan;
  }

 protected:
  virtual std::string filePath(const DoctorFixContext& fc) const = 0;
  virtual base::Result<std::string> loadURL(const std::string& path) const = 0;
  virtual base::Result<void> writeURL(const std::string& path, const std::string& url) const = 0;
  // Serves as the JSON key, as part of the next step text and as the start of the refusal detail,
  // for example telvo_url_changed.
  virtual const char* field() const = 0;
  virtual const char* unchangedID() const = 0;
  virtual const char* unreadable() const = 0;
  virtual std::string fileChangedWord() const = 0;
  virtual std::string loadFailedText() const = 0;
  virtual std::string inspectFailedText() const = 0;
  virtual std::string ineligibleText() const = 0;
  virtual std::string changedURLText() const = 0;
  virtual std::string fileChangedText() const = 0;
  virtual DoctorFixMutation plannedMutation(const std::string& wd) const = 0;
  // Does nothing by default; a subclass overrides it to record a further fact that the gates will
  // see.
  virtual void addExtraPreconditions(DoctorFixPlan&) const {}
};

class WorkspaceURLFixHandler : public URLFixHandler {
 public:
  // Must equal the id of the check that advertises the fix, because the registry looks handlers up
  // by it.
  std::string CheckID() const override { return "local.workspace.telvo_url_syntax"; }

 protected:
  std::string filePath(const DoctorFixContext& fc) const override {
    return vrelconfig::WorkspaceFile(fc.working_dir);
  }
  base::Result<std::string> loadURL(const std::string& path) const override {
    auto ws = TRY(LoadDoctorWorkspaceFrom(path));
    return ws.telvo_url;
  }
  base::Result<void> writeURL(const std::string& path, const std::string& url) const override {
    // Loads the whole binding again and sets one field, so the other loaded fields are written
    // back with the values they had.
    vrelconfig::WorktreeWorkspace ws = TRY(LoadDoctorWorkspaceFrom(path));
    ws.telvo_url = url;
    return vrelconfig::SaveWorktreeWorkspaceTo(path, &ws);
  }
  const char* field() const override { return "telvo_url"; }
  const char* unchangedID() const override { return "workspace_yaml_unchanged"; }
  const char* unreadable() const override { return "workspace_yaml_unreadable"; }
  std::string fileChangedWord() const override { return "workspace_yaml_changed"; }
  std::string loadFailedText() const override {
    return "Workspace binding could not be loaded for URL normalization.";
  }
  std::string inspectFailedText() const override {
    return "Workspace binding could not be inspected for URL normalization.";
  }
  std::string ineligibleText() const override {
    return "Workspace telvo_url is not eligible for conservative normalization.";
  }
  std::string changedURLText() const override {
    return "Workspace telvo_url changed after planning; rerun doctor before applying fixes.";
  }
  std::string fileChangedText() const override {
    return "Workspace binding changed after planning; rerun doctor before applying fixes.";
  }
  DoctorFixMutation plannedMutation(const std::string& wd) const override {
    return mutation(wd, "rewrite_workspace_metadata",
                    "Normalize telvo_url by removing credential/query/fragment material already "
                    "present in the local field.",
                    vrelconfig::kWorkspaceFileName, "telvo_url", "existing local telvo_url");
  }
};

class IdentityRegistryURLFixHandler : public URLFixHandler {
 public:
  std::string CheckID() const override { return "local.identity_yaml.registry_url_syntax"; }

 protected:
  std::string filePath(const DoctorFixContext& fc) const override {
    return vrelconfig::IdentityFile(fc.working_dir);
  }
  base::Result<std::string> loadURL(const std::string& path) const override {
    auto id = TRY(vrelconfig::LoadWorktreeIdentityFrom(path));
    return id.registry_url;
  }
  base::Result<void> writeURL(const std::string& path, const std::string& url) const override {
    // As with the binding, the identity is read in full and saved with just its registry_url
    // replaced.
    vrelconfig::WorktreeIdentity id = TRY(vrelconfig::LoadWorktreeIdentityFrom(path));
    id.registry_url = url;
    return vrelconfig::SaveWorktreeIdentityTo(path, id);
  }
  const char* field() const override { return "registry_url"; }
  const char* unchangedID() const override { return "identity_yaml_unchanged"; }
  const char* unreadable() const override { return "identity_yaml_unreadable"; }
  std::string fileChangedWord() const override { return "identity_yaml_changed"; }
  std::string loadFailedText() const override {
    return "Identity metadata could not be loaded for registry_url normalization.";
  }
  std::string inspectFailedText() const override {
    return "Identity metadata could not be inspected for registry_url normalization.";
  }
  std::string ineligibleText() const override {
    return "Identity registry_url is not eligible for conservative normalization.";
  }
  std::string changedURLText() const override {
    return "Identity registry_url changed after planning; rerun doctor before applying fixes.";
  }
  std::string fileChangedText() const override {
    return "Identity metadata changed after planning; rerun doctor before applying fixes.";
  }
  DoctorFixMutation plannedMutation(const std::string& wd) const override {
    // The operation names an identity, which the lifecycle gate accepts only while no verb such as
    // replace or delete appears beside it; keep such words out of this text.
    return mutation(wd, "rewrite_identity_metadata",
                    "Normalize registry_url by removing credential/query/fragment material already "
                    "present in the local field.",
                    vrelconfig::kIdentityFileName, "registry_url", "existing local registry_url");
  }
  void addExtraPreconditions(DoctorFixPlan& plan) const override {
    // States in the plan that registry_url is the one identity field involved. Apply does not read
    // it back.
    plan.preconditions.push_back({"registry_url_only", true, {{"field", "registry_url"}}});
  }
};

}  // namespace

// Builds new handlers on each call. The active team repair is registered under two ids, so when
// both checks are chosen in one run, the second plans against the teams.yaml the first has left.
DoctorFixRegistry BuiltinDoctorFixRegistry() {
  DoctorFixRegistry r;
  r.Register(std::make_shared<ActiveTeamFixHandler>("local.teams.active_team"));
  r.Register(std::make_shared<ActiveTeamFixHandler>("local.workspace.active_membership"));
  r.Register(std::make_shared<WorkspaceURLFixHandler>());
  r.Register(std::make_shared<IdentityRegistryURLFixHandler>());
  return r;
}

}  // namespace diagnostics
