/*
 * Maps team ids to certificate files below .vrel/, and saves, loads and lists those files. Paths
 * for saving and loading are built from a parsed team id, while a path read from a membership goes
 * through TeamCertificateFile, which checks that it stays inside. A file's name is not taken as
 * proof of its team: the id within the certificate is compared as well.
 */
#include "vrelconfig/team_certs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/fs.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/runtime_tracking.h"
#include "vrelconfig/text_util.h"

namespace vrelconfig {
namespace {

// Replaces from left to right without rescanning what it has written. `from` must not be empty, or
// the position would never advance.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t i = 0;
  while (true) {
    size_t j = s.find(from, i);
    if (j == std::string_view::npos) break;
    out.append(s.substr(i, j - i));
    out.append(to);
    i = j + from.size();
  }
  out.append(s.substr(i));
  return out;
}

// Whether two team ids name the same team (the parsed, canonical forms are equal).
bool sameTeam(std::string_view a, const vrelid::TeamID& b) {
  // Text that does not parse is no team's id, so a certificate with a malformed id counts as
  // belonging to another team.
  auto parsed = vrelid::TeamID::Parse(a);
  return parsed && *parsed == b;
}

}  // namespace

std::string TeamCertificatesDir(std::string_view dir) { return TeamCertsDir(dir); }

std::string EncodeTeamIDForCertificatePath(const vrelid::TeamID& team_id) {
  // The doubling must come first. In the other order the "__" written for the colon would be
  // doubled too, and a__b:c.test would become a____b____c.test.
  return replaceAll(replaceAll(team_id.String(), "__", "____"), ":", "__");
}

std::string TeamCertificateRelativePath(const vrelid::TeamID& team_id) {
  return TeamCertRelativePath(EncodeTeamIDForCertificatePath(team_id) + ".pem");
}

std::string TeamCertificateRelativePath(std::string_view team_id) {
  auto id = vrelid::TeamID::Parse(team_id);
  return id ? TeamCertificateRelativePath(*id) : std::string();
}

base::Result<std::string> TeamCertificateFile(std::string_view dir, std::string_view cert_path) {
  namespace fs = std::filesystem;
  std::string rel = Trimmed(cert_path);
  // Shared by the check on the text and the check on the resolved path, so both refusals read the
  // same.
  auto refuse = [&] {
    return base::Fail(fmt::format("team certificate path {} is outside {}/",
                                  base::Quote(base::SafeTerminalLine(rel)), kStateDirName));
  };
  if (rel.empty()) return base::Fail("team certificate path is empty");
  TRY(EnsureRuntimeStateOwned(dir));
  fs::path rel_path(rel);
  // Normalizing exposes hidden climbs: "team-certs/../../x.pem" becomes "../x.pem" and is refused,
  // while "team-certs/../x.pem" becomes "x.pem" and passes. A result of "." would name the state
  // directory itself.
  std::string normal = rel_path.lexically_normal().string();
  if (rel_path.is_absolute() || normal == ".." || normal.starts_with("../") || normal == ".") {
    return refuse();
  }
  const std::string vrel = WorktreeStateDir(dir);
  const std::string file = JoinPath({vrel, rel});
  // Links inside .vrel/ are followed to see where the file really is.
  std::error_code ec;
  // The weak form resolves the part of a path that exists and keeps the rest, so a file that is
  // not there yet is no error.
  fs::path real_vrel = fs::weakly_canonical(vrel, ec);
  if (ec) return base::Fail(fmt::format("resolve {}: {}", vrel, ec.message()));
  fs::path real_file = fs::weakly_canonical(file, ec);
  if (ec) return base::Fail(fmt::format("resolve {}: {}", file, ec.message()));
  // Compares whole path components. A comparison of plain text would take ".vrel-other/x.pem" for
  // a path inside ".vrel".
  auto [end, _] =
      std::mismatch(real_vrel.begin(), real_vrel.end(), real_file.begin(), real_file.end());
  if (end != real_vrel.end() || real_file == real_vrel) return refuse();
  // The result is the joined path, not the one with links resolved.
  return file;
}

std::string TeamCertificatePath(std::string_view dir, const vrelid::TeamID& team_id) {
  return WorktreeStatePath(dir, TeamCertificateRelativePath(team_id));
}

std::string TeamCertificatePath(std::string_view dir, std::string_view team_id) {
  auto id = vrelid::TeamID::Parse(team_id);
  return id ? TeamCertificatePath(dir, *id) : std::string();
}

base::Result<std::string> SaveTeamCertificateForTeam(std::string_view dir, std::string_view team_id,
                                                     const vrelid::TeamCertificate& certificate) {
  std::string raw = Trimmed(team_id);
  if (raw.empty()) return base::Fail("team_id is required");
  vrelid::TeamID id = TRY(vrelid::TeamID::Parse(raw));
  // A comparison of trimmed text, narrower than sameTeam: ids that differ only in spelling are
  // refused here.
  if (Trimmed(certificate.team_id) != raw) {
    return base::Fail(base::Errorf("certificate team_id {} does not match {}",
                                   base::Quote(certificate.team_id), base::Quote(raw)));
  }
  const std::string path = TeamCertificatePath(dir, id);
  // The file name is one to one with the team id, but a file may have been put there by hand or
  // by an older version: never replace another team's certificate.
  if (auto existing = vrelid::LoadTeamCertificate(path);
      existing && !sameTeam(existing->team_id, id)) {
    return base::Fail(base::Errorf("{} holds the certificate of team {}, not {}", path,
                                   base::Quote(existing->team_id), base::Quote(id.String())));
  }
  TRY(vrelid::SaveTeamCertificate(path, certificate));
  return TeamCertificateRelativePath(id);
}

base::Result<vrelid::TeamCertificate> LoadTeamCertificateForTeam(std::string_view dir,
                                                                 std::string_view team_id) {
  vrelid::TeamID id = TRY(vrelid::TeamID::Parse(team_id));
  TRY(EnsureRuntimeStateOwned(dir));
  const std::string path = TeamCertificatePath(dir, id);
  vrelid::TeamCertificate cert = TRY(vrelid::LoadTeamCertificate(path));
  // Compares parsed ids, so a different spelling of the same team is accepted.
  if (!sameTeam(cert.team_id, id)) {
    return base::Fail(base::Errorf("{} holds the certificate of team {}, not {}", path,
                                   base::Quote(cert.team_id), base::Quote(id.String())));
  }
  return cert;
}

base::Result<std::vector<StoredTeamCertificate>> ListTeamCertificates(std::string_view dir) {
  TRY(EnsureRuntimeStateOwned(dir));
  const std::string folder = TeamCertificatesDir(dir);
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::vector<StoredTeamCertificate>{};
    return base::Fail(base::PathErrorOf("open", folder, errno));
  }
  // Names are collected first and the directory is closed before a certificate is loaded, so an
  // early return from the second loop leaves no handle open.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Only the last extension counts: "a.pem.bak" is skipped.
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.substr(dot) != ".pem") continue;
    struct stat st;
    std::string path = JoinPath({folder, name});
    // lstat does not follow links, so a link is kept whatever it points to. A name whose lstat
    // fails is kept too, which leaves the error to the loader.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes the first failing file the same on every run.
  std::sort(names.begin(), names.end());

  std::vector<StoredTeamCertificate> out;
  for (const std::string& name : names) {
    std::string path = JoinPath({folder, name});
    vrelid::TeamCertificate cert = TRY(vrelid::LoadTeamCertificate(path));
    std::string id = Trimmed(cert.team_id);
    if (id.empty()) return base::Fail(base::Errorf("certificate {} is missing team_id", path));
    auto team = vrelid::TeamID::Parse(id);
    if (!team) return base::Fail(base::Errorf("certificate {}: {}", path, team.error()));
    // The path follows from the id, so it can differ from the name the file was found under.
    out.push_back(StoredTeamCertificate{id, TeamCertificateRelativePath(*team), std::move(cert)});
  }
  // Stable, so two files that carry the same team id stay in file name order.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.team_id < b.team_id; });
  return out;
}

}  // namespace vrelconfig
