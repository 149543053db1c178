/*
 * Reads, checks and writes workspace.yaml, which ties a worktree to a telvo_url and its team
 * memberships. Decoding parses the text, picks out the known fields, judges the keys, trims the
 * values and then validates them; encoding repeats the trimming and validation, so both directions
 * hold to the same rules. Loads by path share one cache for the whole process, and a save drops
 * its path from that cache before writing. A separate loader reads the single-team shape, which
 * the normal decoder refuses.
 */
#include "vrelconfig/workspace.h"

#include <algorithm>
#include <set>

#include "base/fs.h"
#include "base/strings.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/memberships.h"
#include "vrelconfig/parsed_file.h"
#include "vrelconfig/runtime_tracking.h"
#include "vrelconfig/text_util.h"
#include "vrelconfig/yaml_doc.h"
#include "vrelid/encoding/atomic_file.h"

namespace vrelconfig {
namespace {

// Keys are compared after trimming and with their case kept. A new field has to be added here, in
// decodeDocument and in the encoder together: if it is missing here, a file that contains it is
// refused as unsupported.
constexpr std::string_view kAllowedTopLevelKeys[] = {
    "telvo_url", "api_key",          "active_team", "memberships",    "human_name", "agent_type",
    "repo_id",   "canonical_origin", "hostname",    "workspace_path", "updated_at",
};
// Kept apart from the top-level list because a key can be right at one level and wrong at the
// other: team_id belongs in a membership but is refused at the top.
constexpr std::string_view kAllowedMembershipKeys[] = {
    "team_id", "alias", "role_name", "workspace_id", "cert_path", "joined_at",
};
// Keys that earlier releases wrote and that now live elsewhere (identity.yaml, teams.yaml).
constexpr std::string_view kRemovedKeys[] = {
    "vrelid_url",  "cloud_url",   "custody",        "did",        "identity_handle",
    "identity_id", "lifetime",    "namespace_slug", "project_id", "project_slug",
    "role",        "signing_key", "stable_id",
};

// N is deduced from the array, so the lists above can grow without a size to keep in step.
template <size_t N>
bool contains(const std::string_view (&set)[N], std::string_view key) {
  return std::find(std::begin(set), std::end(set), key) != std::end(set);
}

// What the document holds before the key checks: the eleven allowed keys, leniently decoded.
struct WorkspaceDocument {
  WorktreeWorkspace workspace;
  std::string active_team;
};

base::Result<WorktreeMembership> decodeWorktreeMembership(const YAML::Node& node) {
  WorktreeMembership m;
  TRY(yamldoc::DecodeTextFields(node, "WorktreeMembership",
                                {{"team_id", &m.team_id},
                                 {"alias", &m.alias},
                                 {"role_name", &m.role_name},
                                 {"workspace_id", &m.workspace_id},
                                 {"cert_path", &m.cert_path},
                                 {"joined_at", &m.joined_at}}));
  return m;
}

base::Result<WorkspaceDocument> decodeDocument(const YAML::Node& node) {
  WorkspaceDocument doc;
  WorktreeWorkspace& w = doc.workspace;
  TRY(yamldoc::DecodeTextFields(node, "WorktreeWorkspace",
                                {{"telvo_url", &w.telvo_url},
                                 {"api_key", &w.api_key},
                                 {"active_team", &doc.active_team},
                                 {"human_name", &w.human_name},
                                 {"agent_type", &w.agent_type},
                                 {"repo_id", &w.repo_id},
                                 {"canonical_origin", &w.canonical_origin},
                                 {"hostname", &w.hostname},
                                 {"workspace_path", &w.workspace_path},
                                 {"updated_at", &w.updated_at}}));
  // memberships is a list and not a text field, so it is handled apart from the table above.
  for (const auto& entry : node) {
    if (yamldoc::KeyText(entry.first) != "memberships") continue;
    const YAML::Node& list = entry.second;
    // A bare `memberships:` has a null value. It is left as an empty list here and refused later
    // by validate, while a plain text or a map is a type error at once.
    if (list.IsNull()) continue;
    if (!list.IsSequence()) return base::Fail(yamldoc::KindError(list, "[]WorktreeMembership"));
    for (const auto& item : list) w.memberships.push_back(TRY(decodeWorktreeMembership(item)));
  }
  return doc;
}

// Refuses keys outside the current shape, with a message that names the repair.
base::Result<void> checkKeys(const YAML::Node& node) {
  if (!node.IsMap()) return {};
  std::vector<std::string> removed, unsupported;
  // These are noted and not reported on the spot, so that the message depends on the fixed order
  // below and not on which key comes first in the file.
  bool server_url = false, team_address = false, team_id = false;
  for (const auto& entry : node) {
    std::string key = Trimmed(yamldoc::KeyText(entry.first));
    if (key.empty()) continue;
    if (key == "memberships") {
      // Nothing to look into here; decodeDocument has already dealt with a value that is not a
      // list.
      if (!entry.second.IsSequence()) continue;
      size_t index = 0;
      for (const auto& item : entry.second) {
        // The index advances before the map test, so skipped items count too and the number
        // matches the item's position in the file.
        std::string label = fmt::format("memberships[{}]", index++);
        if (!item.IsMap()) continue;
        for (const auto& field : item) {
          std::string name = Trimmed(yamldoc::KeyText(field.first));
          if (name.empty() || contains(kAllowedMembershipKeys, name)) continue;
          // A `did` in the second membership becomes "memberships[1].did" and lands in `removed`;
          // a key in neither list lands in `unsupported`.
          std::string entry_name = fmt::format("{}.{}", label, name);
          (contains(kRemovedKeys, name) ? removed : unsupported).push_back(entry_name);
        }
      }
    } else if (contains(kAllowedTopLevelKeys, key)) {
      continue;
    } else if (key == "server_url") {
      server_url = true;
    } else if (key == "team_address") {
      team_address = true;
    } else if (key == "team_id") {
      team_id = true;
    } else {
      (contains(kRemovedKeys, key) ? removed : unsupported).push_back(key);
    }
  }
  // Sorting gives the same message for the same set of keys, whatever their order in the file.
  std::sort(removed.begin(), removed.end());
  std::sort(unsupported.begin(), unsupported.end());
  // From here on the first match wins, and the keys with a repair of their own come first. A file
  // with both server_url and `did` reports only server_url.
  if (server_url) {
    return base::Fail(
        "workspace.yaml uses removed server_url. Run `vrel init` to reinitialize this worktree.");
  }
  if (team_address) {
    return base::Fail(
        "workspace.yaml uses removed team_address. team_address was renamed to team_id with "
        "colon-form value; run `vrel init` to regenerate this worktree.");
  }
  // A top-level team_id marks the single-team shape, which can be migrated, so the message names a
  // different command from the other cases.
  if (team_id) {
    return base::Fail(
        "workspace.yaml uses single-team shape. Run `vrel workspace migrate-multi-team`.");
  }
  if (!removed.empty()) {
    return base::Fail(base::Errorf("{}: {}. Run `vrel init` to reinitialize this worktree.",
                                   "workspace.yaml uses removed fields",
                                   base::Join(removed, ", ")));
  }
  // Reached only when no removed key was found; a file with both kinds lists just the removed
  // ones.
  if (!unsupported.empty()) {
    return base::Fail(
        base::Errorf("{}: {}. Remove them and keep only the canonical workspace binding keys.",
                     "workspace.yaml contains unsupported fields", base::Join(unsupported, ", ")));
  }
  return {};
}

// A new text field of WorktreeMembership must be added to this list, or it keeps its blanks and a
// membership holding nothing else is no longer dropped by normalize.
void trimMembership(WorktreeMembership& m) {
  for (std::string* f :
       {&m.team_id, &m.alias, &m.role_name, &m.workspace_id, &m.cert_path, &m.joined_at}) {
    *f = Trimmed(*f);
  }
}

void normalize(WorktreeWorkspace& w) {
  // URL fields first, then the descriptive ones.
  w.telvo_url = Trimmed(w.telvo_url);
  w.api_key = Trimmed(w.api_key);
  for (std::string* f : {&w.human_name, &w.agent_type, &w.repo_id, &w.canonical_origin, &w.hostname,
                         &w.workspace_path, &w.updated_at}) {
    *f = Trimmed(*f);
  }
  std::vector<WorktreeMembership> kept;
  // `m` is a copy, so the original list stays as it was until it is replaced as a whole below.
  for (WorktreeMembership m : w.memberships) {
    trimMembership(m);
    // Trimming has to come first: an entry whose only content is an alias of two spaces equals a
    // default one only afterwards, and is then dropped.
    if (m == WorktreeMembership{}) continue;
    kept.push_back(std::move(m));
  }
  w.memberships = std::move(kept);
}

// Expects normalised input. Blank memberships are gone by then, so a list made up only of them is
// reported as having no membership.
base::Result<void> validate(const WorktreeWorkspace& w) {
  if (base::IsBlank(w.telvo_url)) return base::Fail("workspace.yaml is missing telvo_url");
  if (w.memberships.empty()) {
    return base::Fail("workspace.yaml must contain at least one membership");
  }
  return CheckMemberships(w.memberships, "workspace.yaml");
}

}  // namespace

WorktreeMembership* WorktreeWorkspace::Membership(std::string_view team_id) {
  return FindMembership(memberships, team_id);
}

const WorktreeMembership* WorktreeWorkspace::Membership(std::string_view team_id) const {
  // The cast lets both overloads share one lookup; the result turns back into a pointer to const,
  // so callers cannot write through it.
  return const_cast<WorktreeWorkspace*>(this)->Membership(team_id);
}

std::vector<std::string> WorktreeWorkspace::AvailableTeamIDs() const {
  return MembershipTeamIDs(memberships);
}

// Asks only whether there is a URL and at least one membership; it does not run CheckMemberships.
// It tells the empty workspace that an empty document decodes to from a bound one.
bool WorktreeWorkspace::HasBinding() const {
  return !base::IsBlank(telvo_url) && !memberships.empty();
}

base::Result<WorktreeWorkspace> DecodeWorktreeWorkspaceYAML(std::string_view text) {
  YAML::Node node = TRY(yamldoc::Parse(text));
  // An empty document, or one with only comments, is not an error. It returns before validate,
  // which would refuse it for its missing telvo_url.
  if (node.IsNull()) return WorktreeWorkspace{};
  WorkspaceDocument doc = TRY(decodeDocument(node));
  // Runs after the fields are decoded, so a value of the wrong type is reported ahead of a removed
  // or unsupported key.
  TRY(checkKeys(node));
  WorktreeWorkspace w = std::move(doc.workspace);
  normalize(w);
  TRY(validate(w));
  return w;
}

base::Result<std::string> EncodeWorktreeWorkspaceYAML(const WorktreeWorkspace& workspace) {
  // Trimming works on a copy, so encoding leaves the caller's workspace as it was.
  WorktreeWorkspace w = workspace;
  normalize(w);
  TRY(validate(w));
  yamldoc::Value doc = yamldoc::Value::Map();
  // Set is used for the keys that are written in any case, SetIfNotEmpty for the optional ones,
  // which are left out when empty.
  doc.Set("telvo_url", w.telvo_url);
  doc.SetIfNotEmpty("api_key", w.api_key);
  yamldoc::Value list = yamldoc::Value::Seq();
  for (const WorktreeMembership& m : w.memberships) {
    yamldoc::Value item = yamldoc::Value::Map();
    item.Set("team_id", m.team_id);
    item.SetIfNotEmpty("alias", m.alias);
    item.SetIfNotEmpty("role_name", m.role_name);
    item.SetIfNotEmpty("workspace_id", m.workspace_id);
    item.Set("cert_path", m.cert_path);
    item.SetIfNotEmpty("joined_at", m.joined_at);
    list.Push(std::move(item));
  }
  doc.Set("memberships", std::move(list));
  doc.SetIfNotEmpty("human_name", w.human_name);
  doc.SetIfNotEmpty("agent_type", w.agent_type);
  doc.SetIfNotEmpty("repo_id", w.repo_id);
  doc.SetIfNotEmpty("canonical_origin", w.canonical_origin);
  doc.SetIfNotEmpty("hostname", w.hostname);
  doc.SetIfNotEmpty("workspace_path", w.workspace_path);
  doc.SetIfNotEmpty("updated_at", w.updated_at);
  return doc.Encode();
}

base::Result<std::string> FindWorktreeWorkspacePath(std::string_view dir) {
  TRY(EnsureRuntimeStateOwned(dir));
  std::string path = WorkspaceFile(dir);
  // A plain not-exist error lets callers test for a missing workspace in the same way as for a
  // failed read.
  if (!StatOK(path)) return base::Fail(base::ErrNotExist());
  return path;
}

namespace {
ParsedFileCache<WorktreeWorkspace>& workspaceFiles() {
  // The object is built on first use, once even with several threads, and is not destroyed, so
  // code that runs during static destruction can still reach it.
  static auto* cache = new ParsedFileCache<WorktreeWorkspace>();  // used until exit
  return *cache;
}
}  // namespace

base::Result<WorktreeWorkspace> LoadWorktreeWorkspaceFrom(const std::string& path) {
  // Stands in front of the cache, so a path that is already cached goes through this check on each
  // load as well.
  TRY(EnsureRuntimeStateFileOwned(path));
  return workspaceFiles().Load(path, DecodeWorktreeWorkspaceYAML);
}

base::Result<LoadedWorktreeWorkspace> LoadWorktreeWorkspaceFromDir(std::string_view dir) {
  std::string path = TRY(FindWorktreeWorkspacePath(dir));
  WorktreeWorkspace w = TRY(LoadWorktreeWorkspaceFrom(path));
  return LoadedWorktreeWorkspace{std::move(w), std::move(path)};
}

base::Result<void> SaveWorktreeWorkspaceTo(const std::string& path, WorktreeWorkspace* workspace) {
  if (workspace == nullptr) return base::Fail("nil workspace state");
  // Changes the caller's object on purpose, so that after a successful save it matches the values
  // in the file. The trimming stays even when a later step fails.
  normalize(*workspace);
  TRY(validate(*workspace));
  // The text is complete before the cache or the file is touched, so a workspace that cannot be
  // encoded leaves both alone.
  std::string text = TRY(EncodeWorktreeWorkspaceYAML(*workspace));
  // The next load has to read the file again, whether or not the write below succeeds.
  workspaceFiles().Forget(path);
  return vrelid::atomicWriteFileMode(path, WithOneNewline(text), 0600);
}

std::string WorktreeRootFromWorkspacePath(std::string_view path) {
  if (base::IsBlank(path)) return {};
  // Drops the file name and then its folder: "/w/sub/workspace.yaml" gives "/w".
  return base::DirName(base::DirName(path));
}

// Reads the file directly and not through workspaceFiles(), whose entries have the current shape.
// The keys are not judged either, since checkKeys would refuse the very team_id that this shape is
// known by.
base::Result<LegacySingleTeamWorkspace> LoadLegacySingleTeamWorkspaceFrom(const std::string& path) {
  std::string data = TRY(base::ReadFile(path));
  YAML::Node node = TRY(yamldoc::Parse(data));
  LegacySingleTeamWorkspace l;
  TRY(yamldoc::DecodeTextFields(node, "LegacySingleTeamWorkspace",
                                {{"telvo_url", &l.telvo_url},
                                 {"team_id", &l.team_id},
                                 {"workspace_id", &l.workspace_id},
                                 {"repo_id", &l.repo_id},
                                 {"canonical_origin", &l.canonical_origin},
                                 {"alias", &l.alias},
                                 {"human_name", &l.human_name},
                                 {"agent_type", &l.agent_type},
                                 {"role_name", &l.role_name},
                                 {"hostname", &l.hostname},
                                 {"workspace_path", &l.workspace_path},
                                 {"updated_at", &l.updated_at}}));
  for (std::string* f : {&l.telvo_url, &l.team_id, &l.workspace_id, &l.repo_id, &l.canonical_origin,
                         &l.alias, &l.human_name, &l.agent_type, &l.role_name, &l.hostname,
                         &l.workspace_path, &l.updated_at}) {
    *f = Trimmed(*f);
  }
  // Tested after trimming, so a blank team_id counts as none. A file in the current shape ends
  // here as well, because its team ids sit inside memberships.
  if (l.team_id.empty()) {
    return base::Fail("workspace.yaml is not in the legacy single-team shape");
  }
  return l;
}

}  // namespace vrelconfig
