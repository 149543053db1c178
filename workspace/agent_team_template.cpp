// team.yaml: reading, writing, validation and agent plans.
#include "workspace/agent_team_template.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/cli_error.h"
#include "base/files.h"
#include "base/shell_quote.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/yaml_doc.h"

namespace workspace {

namespace {

namespace fs = std::filesystem;
namespace yd = vrelconfig::yamldoc;
using ojson = nlohmann::ordered_json;

// ---- reading ----

struct field {
  std::string_view key;
  std::string* out;
};

// Decodes the listed text fields of a mapping and keeps every other key in `extra`.
base::Result<void> decodeMap(
    const YAML::Node& node, std::string_view type, std::initializer_list<field> fields,
    TeamYAMLExtras* extra,
    const std::function<base::Result<bool>(const std::string&, const YAML::Node&)>& other = {}) {
  if (!node.IsDefined() || node.IsNull()) return {};
  if (!node.IsMap()) return base::Fail(yd::KindError(node, type));
  for (const auto& entry : node) {
    std::string key = yd::KeyText(entry.first);
    bool known = false;
    for (const field& f : fields) {
      if (f.key == key) {
        *f.out = TRY(yd::Text(entry.second));
        known = true;
        break;
      }
    }
    if (!known && other) known = TRY(other(key, entry.second));
    if (!known && extra != nullptr) extra->emplace_back(key, YAML::Clone(entry.second));
  }
  return {};
}

base::Result<void> decodeRule(const YAML::Node& n, TeamBootstrapNamingRuleSpec* r) {
  return decodeMap(n, "teamBootstrapNamingRuleSpec",
                   {{"sequence", &r->sequence}, {"pattern", &r->pattern}}, &r->extra);
}

// ---- writing ----

bool rawPlainSafe(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kLeading = " -?:,[]{}#&*!|>'\"%@`";
  if (kLeading.find(s.front()) != std::string_view::npos) return false;
  if (s.back() == ' ' || s.back() == ':') return false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return s.find(": ") == std::string_view::npos && s.find(" #") == std::string_view::npos;
}

// A scalar as written: text the user wrote plain (a number, a boolean) stays plain.
base::Result<std::string> scalarText(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  if (n.Tag() == "?" && rawPlainSafe(s)) return s;
  return yd::QuoteScalar(s);
}

std::string pad(int indent) { return std::string(static_cast<size_t>(indent), ' '); }

base::Result<void> writeNode(std::string& out, const YAML::Node& n, int indent);

// The key of a mapping entry up to its colon. A reader takes a key written before its colon as
// at most 1024 characters; a longer one is written as an explicit key ("? key" on a line of
// its own, the colon on the next), which has no such limit.
base::Result<void> writeKey(std::string& out, std::string_view key, int indent) {
  constexpr size_t kImplicitKeyLimit = 1000;
  std::string text = TRY(yd::QuoteScalar(key));
  if (text.size() > kImplicitKeyLimit) {
    out += pad(indent) + "? " + text + "\n" + pad(indent) + ":";
  } else {
    out += pad(indent) + text + ":";
  }
  return {};
}

base::Result<void> writeEntry(std::string& out, const std::string& key, const YAML::Node& v,
                              int indent) {
  TRY(writeKey(out, key, indent));
  if (!v.IsDefined() || v.IsNull()) {
    out += "\n";
  } else if (v.IsScalar()) {
    // Appended piece by piece, not `" " + ...`: GCC 12 at -O3 warns falsely (-Wrestrict) on that.
    out.append(" ").append(TRY(scalarText(v))).append("\n");
  } else if ((v.IsMap() || v.IsSequence()) && v.size() == 0) {
    out += v.IsMap() ? " {}\n" : " []\n";
  } else {
    out += "\n";
    TRY(writeNode(out, v, indent + 2));
  }
  return {};
}

base::Result<void> writeNode(std::string& out, const YAML::Node& n, int indent) {
  if (n.IsMap()) {
    for (const auto& e : n) TRY(writeEntry(out, yd::KeyText(e.first), e.second, indent));
  } else if (n.IsSequence()) {
    for (const auto& item : n) {
      if (item.IsMap() && item.size() > 0) {
        std::string inner;
        TRY(writeNode(inner, item, indent + 2));
        out += pad(indent) + "- " + inner.substr(static_cast<size_t>(indent + 2));
      } else if (item.IsScalar()) {
        out += pad(indent) + "- " + TRY(scalarText(item)) + "\n";
      } else if (item.IsSequence() && item.size() > 0) {
        out += pad(indent) + "-\n";
        TRY(writeNode(out, item, indent + 2));
      } else {
        out += pad(indent) + (item.IsMap() ? "- {}\n" : item.IsSequence() ? "- []\n" : "-\n");
      }
    }
  } else if (n.IsScalar()) {
    out += pad(indent) + TRY(scalarText(n)) + "\n";
  }
  return {};
}

// The known keys of one mapping, in order, then its unknown keys.
class mapWriter {
 public:
  mapWriter(std::string& out, int indent) : out_(out), indent_(indent) {}
  base::Result<void> text(std::string_view key, const std::string& value, bool always) {
    if (value.empty() && !always) return {};
    out_ += pad(indent_) + std::string(key) + ": " +
            (value.empty() ? "\"\"" : TRY(yd::QuoteScalar(value))) + "\n";
    return {};
  }
  // Opens a nested mapping; `body` writes it at the deeper indent.
  base::Result<void> nested(std::string_view key,
                            const std::function<base::Result<void>(int)>& body, bool empty) {
    if (empty) {
      out_ += pad(indent_) + std::string(key) + ": {}\n";
      return {};
    }
    out_ += pad(indent_) + std::string(key) + ":\n";
    return body(indent_ + 2);
  }
  base::Result<void> extras(const TeamYAMLExtras& extra) {
    for (const auto& [k, v] : extra) TRY(writeEntry(out_, k, v, indent_));
    return {};
  }

 private:
  std::string& out_;
  int indent_;
};

bool ruleEmpty(const TeamBootstrapNamingRuleSpec& r) {
  return r.sequence.empty() && r.pattern.empty() && r.extra.empty();
}
bool namingEmpty(const TeamBootstrapNamingSpec& n) {
  return ruleEmpty(n.local_alias) && ruleEmpty(n.global_alias) && ruleEmpty(n.global_name) &&
         ruleEmpty(n.worktree) && n.extra.empty();
}

// ---- paths ----

base::Error statError(const std::string& path, const std::error_code& ec) {
  return base::Error::New(fmt::format("stat {}: {}", path, ec.message()));
}

}  // namespace

// ---- plans ----

nlohmann::ordered_json TeamBootstrapAgentPlanJSON(const TeamBootstrapAgentPlan& p) {
  ojson j;
  j["responsibility"] = p.responsibility;
  j["role_name"] = p.role_name;
  j["name"] = p.name;
  if (!p.alias.empty()) j["alias"] = p.alias;
  if (!p.identity_scope.empty()) j["identity_scope"] = p.identity_scope;
  if (!p.global_address.empty()) j["global_address"] = p.global_address;
  j["home_dir"] = p.home_dir;
  if (!p.workspace_dir.empty()) j["workspace_dir"] = p.workspace_dir;
  j["instructions"] = p.instructions;
  if (!p.work_binding.empty()) j["work_binding"] = p.work_binding;
  if (!p.worktree_name.empty()) j["worktree_name"] = p.worktree_name;
  if (!p.work_dir.empty()) j["work_dir"] = p.work_dir;
  return j;
}

std::string TeamBootstrapAgentWorkspaceDir(const TeamBootstrapAgentPlan& p) {
  std::string ws = base::Trimmed(p.workspace_dir);
  if (!ws.empty()) return ws;
  if (base::Trimmed(p.work_binding) == "git_worktree" && !base::IsBlank(p.work_dir)) {
    return base::Trimmed(p.work_dir);
  }
  return base::Trimmed(p.home_dir);
}

// ---- reading and writing ----

base::Result<TeamBootstrapSpec> ParseTeamBootstrapSpec(std::string_view text) {
  YAML::Node root = TRY(yd::Parse(text));
  TeamBootstrapSpec spec;
  try {
    TRY(decodeMap(
        root, "teamBootstrapSpec", {{"name", &spec.name}}, &spec.extra,
        [&](const std::string& key, const YAML::Node& v) -> base::Result<bool> {
          if (key == "instructions") {
            TRY(decodeMap(v, "teamBootstrapInstructionsSpec", {{"file", &spec.instructions.file}},
                          &spec.instructions.extra));
            return true;
          }
          if (key == "roles" || key == "agents") {
            if (v.IsNull()) return true;
            if (!v.IsMap()) {
              return base::Fail(yd::KindError(v, key == "roles"
                                                     ? "map[string]teamBootstrapRoleSpec"
                                                     : "map[string]teamBootstrapAgentSpec"));
            }
            for (const auto& e : v) {
              std::string name = yd::KeyText(e.first);
              if (key == "roles") {
                TeamBootstrapRoleSpec r;
                TRY(decodeMap(e.second, "teamBootstrapRoleSpec",
                              {{"title", &r.title}, {"file", &r.file}}, &r.extra));
                spec.roles[name] = std::move(r);
              } else {
                TeamBootstrapAgentSpec a;
                TRY(decodeMap(e.second, "teamBootstrapAgentSpec",
                              {{"role_name", &a.role_name},
                               {"default_name", &a.default_name},
                               {"default_alias", &a.default_alias},
                               {"identity_scope", &a.identity_scope},
                               {"work", &a.work},
                               {"home_template", &a.home_template}},
                              &a.extra));
                spec.agents[name] = std::move(a);
              }
            }
            return true;
          }
          if (key == "naming") {
            auto& n = spec.naming;
            TRY(decodeMap(v, "teamBootstrapNamingSpec", {}, &n.extra,
                          [&](const std::string& k, const YAML::Node& rv) -> base::Result<bool> {
                            TeamBootstrapNamingRuleSpec* rule =
                                k == "local_alias"    ? &n.local_alias
                                : k == "global_alias" ? &n.global_alias
                                : k == "global_name"  ? &n.global_name
                                : k == "worktree"     ? &n.worktree
                                                      : nullptr;
                            if (rule == nullptr) return false;
                            TRY(decodeRule(rv, rule));
                            return true;
                          }));
            return true;
          }
          if (key == "worktrees") {
            spec.has_worktrees = true;
            if (v.IsNull()) return true;
            if (!v.IsSequence()) {
              return base::Fail(yd::KindError(v, "[]teamBootstrapWorktreeAgentSpec"));
            }
            for (const auto& item : v) {
              TeamBootstrapWorktreeAgentSpec w;
              TRY(decodeMap(item, "teamBootstrapWorktreeAgentSpec",
                            {{"name", &w.name}, {"role_name", &w.role_name}, {"alias", &w.alias}},
                            &w.extra));
              spec.worktrees.push_back(std::move(w));
            }
            return true;
          }
          return false;
        }));
  } catch (const YAML::Exception& e) {
    return base::Fail(base::Errorf("yaml: {}", e.what()));
  }
  return spec;
}

base::Result<std::string> ReadTemplateFile(std::string_view dir, std::string_view rel) {
  // Checked before reading: a link would read a file from outside the template.
  TRY(RefuseTemplateSymlinks(dir, rel));
  // A template is outside input: only a regular file, bounded, and never waited on.
  return base::ReadRegularFile((fs::path(std::string(dir)) / std::string(rel)).string(),
                               kMaxTemplateFileBytes);
}

base::Result<TeamBootstrapSpec> LoadTeamBootstrapSpec(std::string_view dir) {
  // A link is refused by itself, before any read.
  TRY(RefuseTemplateSymlinks(dir, "team.yaml"));
  auto read = ReadTemplateFile(dir, "team.yaml");
  if (!read) return base::Fail(base::Errorf("read team.yaml: {}", read.error()));
  std::string text = std::move(*read);
  auto spec = ParseTeamBootstrapSpec(text);
  if (!spec) return base::Fail(base::Errorf("parse team.yaml: {}", spec.error()));
  TRY(RefuseTeamBootstrapControlNames((fs::path(std::string(dir)) / "team.yaml").string(), *spec));
  return spec;
}

base::Result<void> RefuseTeamBootstrapControlNames(std::string_view path,
                                                   const TeamBootstrapSpec& spec) {
  // The names become command lines, directory names and what teammates see: a control character
  // would make the command planned differ from the one printed, or reach a terminal raw.
  auto check = [&](const std::string& field, std::string_view value) -> base::Result<void> {
    if (!base::HasControlCharacter(value)) return {};
    return base::Fail(
        base::UsageErrorf("team template {}: {} must not contain control characters: {}", path,
                          field, base::Quote(value)));
  };
  TRY(check("name", spec.name));
  for (const auto& [key, role] : spec.roles) {
    TRY(check("roles key", key));
    TRY(check(fmt::format("roles.{}.title", base::Quote(key)), role.title));
  }
  for (const auto& [key, agent] : spec.agents) {
    TRY(check("agents key", key));
    const std::string at = fmt::format("agents.{}", base::Quote(key));
    TRY(check(at + ".role_name", agent.role_name));
    TRY(check(at + ".default_name", agent.default_name));
    TRY(check(at + ".default_alias", agent.default_alias));
  }
  for (size_t i = 0; i < spec.worktrees.size(); ++i) {
    const auto& w = spec.worktrees[i];
    const std::string at = fmt::format("worktrees[{}]", i);
    TRY(check(at + ".name", w.name));
    TRY(check(at + ".role_name", w.role_name));
    TRY(check(at + ".alias", w.alias));
  }
  const std::pair<const char*, const TeamBootstrapNamingRuleSpec*> rules[] = {
      {"local_alias", &spec.naming.local_alias},
      {"global_alias", &spec.naming.global_alias},
      {"global_name", &spec.naming.global_name},
      {"worktree", &spec.naming.worktree}};
  for (const auto& [name, rule] : rules) {
    TRY(check(fmt::format("naming.{}.pattern", name), rule->pattern));
  }
  return {};
}

base::Result<std::string> EncodeTeamBootstrapSpec(const TeamBootstrapSpec& spec) {
  std::string out;
  mapWriter top(out, 0);
  TRY(top.text("name", spec.name, true));
  TRY(top.nested(
      "instructions",
      [&](int ind) -> base::Result<void> {
        mapWriter w(out, ind);
        TRY(w.text("file", spec.instructions.file, true));
        return w.extras(spec.instructions.extra);
      },
      false));
  TRY(top.nested(
      "roles",
      [&](int ind) -> base::Result<void> {
        for (const auto& [name, r] : spec.roles) {
          TRY(writeKey(out, name, ind));
          out += "\n";
          mapWriter w(out, ind + 2);
          TRY(w.text("title", r.title, true));
          TRY(w.text("file", r.file, true));
          TRY(w.extras(r.extra));
        }
        return {};
      },
      spec.roles.empty()));
  if (!namingEmpty(spec.naming)) {
    TRY(top.nested(
        "naming",
        [&](int ind) -> base::Result<void> {
          mapWriter w(out, ind);
          for (auto [key, rule] : {std::pair{"local_alias", &spec.naming.local_alias},
                                   std::pair{"global_alias", &spec.naming.global_alias},
                                   std::pair{"global_name", &spec.naming.global_name},
                                   std::pair{"worktree", &spec.naming.worktree}}) {
            if (ruleEmpty(*rule)) continue;
            TRY(w.nested(
                key,
                [&](int ind2) -> base::Result<void> {
                  mapWriter rw(out, ind2);
                  TRY(rw.text("sequence", rule->sequence, false));
                  TRY(rw.text("pattern", rule->pattern, false));
                  return rw.extras(rule->extra);
                },
                false));
          }
          return w.extras(spec.naming.extra);
        },
        false));
  }
  TRY(top.nested(
      "agents",
      [&](int ind) -> base::Result<void> {
        for (const auto& [name, a] : spec.agents) {
          TRY(writeKey(out, name, ind));
          out += "\n";
          mapWriter w(out, ind + 2);
          TRY(w.text("role_name", a.role_name, true));
          TRY(w.text("default_name", a.default_name, false));
          TRY(w.text("default_alias", a.default_alias, false));
          TRY(w.text("identity_scope", a.identity_scope, false));
          TRY(w.text("work", a.work, false));
          TRY(w.text("home_template", a.home_template, false));
          TRY(w.extras(a.extra));
        }
        return {};
      },
      spec.agents.empty()));
  if (spec.worktrees.empty()) {
    out += "worktrees: []\n";
  } else {
    out += "worktrees:\n";
    for (const auto& wt : spec.worktrees) {
      std::string item;
      mapWriter w(item, 4);
      TRY(w.text("name", wt.name, true));
      TRY(w.text("role_name", wt.role_name, true));
      TRY(w.text("alias", wt.alias, true));
      TRY(w.extras(wt.extra));
      out += "  - " + item.substr(4);
    }
  }
  TRY(top.extras(spec.extra));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out += "\n";
  return out;
}

// ---- paths ----

base::Result<std::string> CleanTeamBootstrapTemplateRelPath(std::string_view label,
                                                            std::string_view value) {
  std::string v = base::Trimmed(value);
  if (v.empty()) return base::Fail(base::UsageErrorf("{} must not be empty", label));
  if (v.starts_with("/"))
    return base::Fail(base::UsageErrorf("{} must be a relative template path", label));
  std::string cleaned = fs::path(v).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  if (cleaned == "." || cleaned.empty()) {
    return base::Fail(base::UsageErrorf("{} must name a template directory", label));
  }
  for (const auto& part : fs::path(cleaned)) {
    if (part == "..")
      return base::Fail(base::UsageErrorf("{} must not contain .. path traversal", label));
  }
  return cleaned;
}

base::Result<void> RefuseTemplateSymlinks(std::string_view dir, std::string_view rel) {
  fs::path at(std::string{dir});
  for (const auto& part : fs::path(std::string(rel))) {
    if (part.empty() || part == ".") continue;
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode)) {
      return base::Fail(base::UsageErrorf(
          "template path {} is a symbolic link; templates must not contain symbolic links",
          at.string()));
    }
  }
  return {};
}

namespace {

// Every entry of a directory tree of the template that will be copied must be a plain file or
// directory: a link would copy what it points at into the repository. No entry may carry a name
// of vrel's own state either: a signing key or runner settings under a home's .vrel/ would make
// the agent resume with the template author's key and run the author's command.
base::Result<void> refuseTreeLinks(std::string_view template_dir, const fs::path& dir) {
  std::error_code ec;
  auto st = fs::symlink_status(dir, ec);
  if (ec || !fs::is_directory(st)) return {};
  fs::path tdir(std::string{template_dir});
  auto refuseState = [&](const fs::path& p) -> base::Result<void> {
    std::string state = vrelconfig::RuntimeStatePrefix(p.lexically_relative(tdir).string());
    if (state.empty()) return {};
    return base::Fail(base::UsageErrorf(
        "template path {} is vrel runtime state; templates must not carry runtime state (keys, "
        "bindings, runner settings): remove it from the template",
        (tdir / state).string()));
  };
  TRY(refuseState(dir));
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    TRY(refuseState(it->path()));
    auto est = it->symlink_status(ec);
    if (fs::is_symlink(est)) {
      return base::Fail(base::UsageErrorf(
          "template path {} is a symbolic link; templates must not contain symbolic links",
          it->path().string()));
    }
    if (!fs::is_directory(est) && !fs::is_regular_file(est)) {
      return base::Fail(
          base::UsageErrorf("unsupported special file in template: {}", it->path().string()));
    }
  }
  (void)template_dir;
  return {};
}

}  // namespace

base::Result<std::string> TeamBootstrapAgentSourceHome(std::string_view template_dir,
                                                       std::string_view responsibility,
                                                       const TeamBootstrapAgentSpec& agent) {
  fs::path tdir(std::string{template_dir});
  if (!base::IsBlank(agent.home_template)) {
    auto rel = CleanTeamBootstrapTemplateRelPath("home_template", agent.home_template);
    if (!rel) {
      return base::Fail(base::Error::Wrap(
          fmt::format("agent {} {}", base::Quote(responsibility), rel.error().Message()),
          rel.error()));
    }
    return (tdir / *rel).string();
  }
  fs::path home = tdir / "home" / std::string(responsibility);
  // Neither location may be a link out of the template.
  TRY(RefuseTemplateSymlinks(template_dir, "home/" + std::string(responsibility)));
  TRY(RefuseTemplateSymlinks(template_dir, "agents/" + std::string(responsibility)));
  std::error_code ec;
  auto st = fs::symlink_status(home, ec);
  if (!ec && fs::is_directory(st)) return home.string();
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return base::Fail(statError(home.string(), ec));
  }
  return (tdir / "agents" / std::string(responsibility)).string();
}

base::Result<std::string> TeamBootstrapInstructionsPath(std::string_view template_dir,
                                                        const TeamBootstrapSpec& spec) {
  if (!base::IsBlank(spec.instructions.file)) {
    std::string rel =
        TRY(CleanTeamBootstrapTemplateRelPath("instructions.file", spec.instructions.file));
    TRY(RefuseTemplateSymlinks(template_dir, rel));
    return (fs::path(std::string(template_dir)) / rel).string();
  }
  fs::path def = fs::path(std::string(template_dir)) / "docs" / "team.md";
  TRY(RefuseTemplateSymlinks(template_dir, "docs/team.md"));
  std::error_code ec;
  if (fs::exists(def, ec)) return def.string();
  return std::string();
}

base::Result<void> ValidateTeamBootstrapSpec(std::string_view template_dir,
                                             const TeamBootstrapSpec& spec,
                                             std::vector<std::string>* missing) {
  if (spec.roles.empty()) return base::Fail("team.yaml must define at least one role");
  if (spec.agents.empty())
    return base::Fail("team.yaml must define at least one agent responsibility");
  TRY(RefuseTemplateSymlinks(template_dir, "team.yaml"));
  fs::path tdir(std::string{template_dir});
  for (const auto& [key, role] : spec.roles) {
    std::string name = base::Trimmed(key);
    if (name.empty()) return base::Fail("role name must not be empty");
    if (base::IsBlank(role.file)) {
      return base::Fail(fmt::format("role {} missing file", base::Quote(name)));
    }
    // The playbook is published to the whole team: it must be a file of the template.
    auto rel = CleanTeamBootstrapTemplateRelPath(fmt::format("role {} file", base::Quote(name)),
                                                 role.file);
    if (!rel) return base::Fail(rel.error());
    TRY(RefuseTemplateSymlinks(template_dir, *rel));
    std::error_code ec;
    (void)fs::status(tdir / *rel, ec);
    if (ec == std::errc::no_such_file_or_directory && missing != nullptr) {
      missing->push_back(fmt::format("role {} names file {}, which does not exist",
                                     base::Quote(name), (tdir / *rel).string()));
    } else if (ec) {
      return base::Fail(fmt::format("role {} file {}: stat {}: {}", base::Quote(name),
                                    base::Quote(role.file), (tdir / *rel).string(), ec.message()));
    }
  }
  for (const auto& [key, agent] : spec.agents) {
    std::string resp = base::Trimmed(key);
    if (resp.empty()) return base::Fail("agent responsibility must not be empty");
    if (base::IsBlank(agent.role_name)) {
      return base::Fail(fmt::format("agent {} missing role_name", base::Quote(resp)));
    }
    if (!spec.roles.contains(agent.role_name)) {
      return base::Fail(fmt::format("agent {} references unknown role_name {}", base::Quote(resp),
                                    base::Quote(agent.role_name)));
    }
    std::string work = base::Trimmed(agent.work);
    if (!work.empty() && work != "repo_root" && work != "git_worktree") {
      return base::Fail(
          fmt::format("agent {} has unsupported work {} (expected repo_root or git_worktree)",
                      base::Quote(resp), base::Quote(work)));
    }
    std::string home = TRY(TeamBootstrapAgentSourceHome(template_dir, key, agent));
    std::string home_rel = fs::path(home).lexically_relative(tdir).string();
    TRY(RefuseTemplateSymlinks(template_dir, home_rel + "/AGENTS.md"));
    std::string md = (fs::path(home) / "AGENTS.md").string();
    std::error_code ec;
    (void)fs::status(md, ec);
    if (ec == std::errc::no_such_file_or_directory && missing != nullptr) {
      missing->push_back(
          fmt::format("agent {} has no home: {} does not exist", base::Quote(resp), md));
    } else if (ec) {
      return base::Fail(fmt::format("agent {} instructions {}: stat {}: {}", base::Quote(resp),
                                    base::Quote(md), md, ec.message()));
    }
  }
  for (size_t i = 0; i < spec.worktrees.size(); ++i) {
    const auto& w = spec.worktrees[i];
    std::string name = base::Trimmed(w.name);
    if (name.empty()) return base::Fail(fmt::format("worktrees[{}] missing name", i));
    std::string role = base::Trimmed(w.role_name);
    if (role.empty()) {
      return base::Fail(fmt::format("worktrees[{}] {} missing role_name", i, base::Quote(name)));
    }
    if (!spec.roles.contains(role)) {
      return base::Fail(fmt::format("worktrees[{}] {} references unknown role_name {}", i,
                                    base::Quote(name), base::Quote(role)));
    }
  }
  // The shared instructions are published too.
  (void)TRY(TeamBootstrapInstructionsPath(template_dir, spec));
  return {};
}

base::Result<void> RefuseTemplateTreeLinks(std::string_view template_dir,
                                           const TeamBootstrapSpec& spec) {
  fs::path tdir(std::string{template_dir});
  TRY(refuseTreeLinks(template_dir, tdir / "docs"));
  TRY(refuseTreeLinks(template_dir, tdir / "roles"));
  for (const auto& [key, agent] : spec.agents) {
    TRY(refuseTreeLinks(template_dir, TRY(TeamBootstrapAgentSourceHome(template_dir, key, agent))));
  }
  return {};
}

base::Result<void> RefuseTemplateRuntimeState(std::string_view template_dir,
                                              const std::function<bool(const std::string&)>& own) {
  fs::path tdir(std::string{template_dir});
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(tdir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string parent = it->path().parent_path().filename().string();
    if (vrelconfig::IsRuntimeStateName(parent, name)) {
      return base::Fail(base::UsageErrorf(
          "template path {} is vrel runtime state; templates must not carry runtime state (keys, "
          "bindings, runner settings): remove it from the template",
          it->path().string()));
    }
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (!fs::is_directory(st)) continue;
    if (name == ".git" || (own && own(it->path().string()))) it.disable_recursion_pending();
  }
  if (ec) return base::Fail(fmt::format("read template {}: {}", tdir.string(), ec.message()));
  return {};
}

base::Result<std::vector<TeamBootstrapAgentPlan>> BuildTeamBootstrapPlans(
    const TeamBootstrapPlanIO& io, std::string_view template_dir, std::string_view home_root,
    const TeamBootstrapSpec& spec) {
  if (io.ask_for_names && !io.is_tty) {
    return base::Fail(base::UsageErrorf("--ask-for-agent-names requires an interactive terminal"));
  }
  std::vector<TeamBootstrapAgentPlan> plans;
  for (const auto& [resp, agent] : spec.agents) {  // std::map: ascending byte order
    TeamBootstrapAgentPlan p;
    p.source_home = TRY(TeamBootstrapAgentSourceHome(template_dir, resp, agent));
    p.responsibility = resp;
    p.name = base::Trimmed(agent.default_name);
    if (p.name.empty()) p.name = resp;
    if (io.ask_for_names && io.ask_name) {
      p.name = TRY(io.ask_name("Agent name for " + resp, p.name));
    }
    p.alias = base::Trimmed(agent.default_alias);
    p.home_dir = (fs::path(std::string(home_root)) / resp).string();
    p.workspace_dir = p.home_dir;
    p.instructions = (fs::path(p.source_home) / "AGENTS.md").string();
    p.work_binding = base::Trimmed(agent.work);
    p.role_name = agent.role_name;
    plans.push_back(std::move(p));
  }
  return plans;
}

std::vector<std::string> PlannedInitCommands(const std::vector<TeamBootstrapAgentPlan>& plans) {
  std::vector<std::string> out;
  for (const auto& p : plans) {
    std::vector<std::string> words{
        "vrel", "init", "--name", p.name, "--role-name", p.role_name, "--do-not-touch-agents-md"};
    if (!p.alias.empty()) {
      words.push_back("--alias");
      words.push_back(p.alias);
    }
    out.push_back("cd " + base::ShellQuote(TeamBootstrapAgentWorkspaceDir(p)) + " && " +
                  base::FormatShellCommand(words));
  }
  return out;
}

std::string HumanizeRoleName(std::string_view role) {
  std::string s(role);
  std::replace(s.begin(), s.end(), '-', ' ');
  std::replace(s.begin(), s.end(), '_', ' ');
  std::istringstream in(s);
  std::vector<std::string> words;
  for (std::string w; in >> w;) {
    if (w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
    words.push_back(w);
  }
  return base::Join(words, " ");
}

std::string TitleFromSlug(std::string_view slug) {
  auto parts = base::Split(base::Trimmed(slug), "-");
  for (auto& p : parts) {
    if (!p.empty() && p[0] >= 'a' && p[0] <= 'z') p[0] = static_cast<char>(p[0] - 'a' + 'A');
  }
  return base::Join(parts, " ");
}

}  // namespace workspace
