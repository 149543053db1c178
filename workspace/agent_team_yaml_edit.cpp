/*
 * Turns a wanted team description into line edits on existing YAML text. The text is parsed and
 * compared with the wanted description in encoded form, then entries are removed and added in one
 * shared vector of lines. Each edit looks its section up again, because earlier edits shift line
 * positions. The joined result is parsed once more and must encode like the wanted description
 * before it is returned, so a wrong line edit ends as an error and not as output.
 */
#include "workspace/agent_team_yaml_edit.h"

#include <fmt/format.h>

#include <optional>
#include <type_traits>
#include <vector>

#include "base/strings.h"

namespace workspace {

namespace {

// The lines of `text` without their newlines; a final newline ends the last line rather than
// starting an empty one.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The names a layout fills in from its naming rules are never part of the comparison: the file
// may hold them or not, and a command's plan always does.
TeamBootstrapSpec withoutDefaults(TeamBootstrapSpec s) {
  for (auto& [name, a] : s.agents) {
    (void)name;
    a.default_name.clear();
    a.default_alias.clear();
  }
  return s;
}

// The team description without its agents and roles: what an add or remove must not change.
TeamBootstrapSpec frame(TeamBootstrapSpec s) {
  s.agents.clear();
  s.roles.clear();
  return s;
}

// The lines the encoder writes for one entry of `section`, at its indent of 2.
base::Result<std::vector<std::string>> entryLines(std::string_view section, const std::string& key,
                                                  const TeamBootstrapSpec& from) {
  // The encoder takes a whole description, so the entry travels alone in a dummy one. The name "x"
  // lands on a top-level line, which the loop below drops.
  TeamBootstrapSpec one;
  one.name = "x";
  if (section == "agents") {
    // `key` must exist in `from`, or `at` throws; appendEntry is called with keys taken from the
    // same description.
    one.agents[key] = from.agents.at(key);
  } else {
    one.roles[key] = from.roles.at(key);
  }
  std::string text = TRY(EncodeTeamBootstrapSpec(withoutDefaults(one)));
  std::vector<std::string> lines = splitLines(text);
  std::vector<std::string> out;
  bool in = false;
  for (const auto& l : lines) {
    // An unindented line opens another section: `name: x` switches collecting off, `agents:`
    // switches it on, and the key line itself is not kept.
    if (!l.empty() && l[0] != ' ') {
      in = l == std::string(section) + ":";
      continue;
    }
    if (in) out.push_back(l);
  }
  return out;
}

size_t indentOf(std::string_view l) {
  size_t n = 0;
  while (n < l.size() && l[n] == ' ') ++n;
  return n;
}

bool blankOrComment(std::string_view l) {
  std::string_view t = base::TrimSpace(l);
  return t.empty() || t.front() == '#';
}

// The key a block-mapping line starts with ("name:" or a quoted "'name':"), or nothing.
std::optional<std::string> lineKey(std::string_view l) {
  std::string_view t = l.substr(indentOf(l));
  if (t.empty()) return std::nullopt;
  if (t.front() == '"' || t.front() == '\'') {
    // Escapes are not decoded. For `'it''s':` the search stops at the second quote, which another
    // quote follows instead of a colon, so no key is returned.
    size_t end = t.find(t.front(), 1);
    if (end == std::string_view::npos || end + 1 >= t.size() || t[end + 1] != ':') {
      return std::nullopt;
    }
    return std::string(t.substr(1, end - 1));
  }
  size_t colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // A colon ends a plain key only before a space, a tab or the line end, so `a:b` has no key here.
  if (colon + 1 < t.size() && t[colon + 1] != ' ' && t[colon + 1] != '\t') return std::nullopt;
  return std::string(base::TrimSpace(t.substr(0, colon)));
}

// One top-level section of the file as lines: where its key line is and where it ends.
struct Section {
  size_t head = 0;  // the line "section:"
  size_t end = 0;   // one past its last line
  size_t child_indent = 2;
};

// Three outcomes: the section, an empty optional when no top-level line has that key, or an error
// when its value starts on the key line. The last would leave no lines to edit.
base::Result<std::optional<Section>> findSection(const std::vector<std::string>& lines,
                                                 std::string_view name) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.empty() || l[0] == ' ' || l[0] == '#') continue;
    auto key = lineKey(l);
    if (!key || *key != name) continue;
    std::string_view rest = base::TrimSpace(std::string_view(l).substr(l.find(':') + 1));
    if (!rest.empty() && rest.front() != '#') {
      return base::Fail(
          fmt::format("its {} section is written on one line ({}); write it as one entry per line",
                      name, base::TrimSpace(l)));
    }
    Section s;
    s.head = i;
    s.end = i + 1;
    bool indent_known = false;
    for (size_t j = i + 1; j < lines.size(); ++j) {
      const std::string& c = lines[j];
      // An unindented comment does not close the section, since indented entries may still follow
      // it.
      if (!c.empty() && c[0] != ' ' && c[0] != '#') break;
      if (blankOrComment(c)) continue;
      if (!indent_known) {
        // The first content line sets the entry indent for the section; without one the default of
        // 2 stands.
        s.child_indent = indentOf(c);
        indent_known = true;
      }
      // Only content lines move the end, so comments and blank lines trailing the section stay
      // below whatever is appended there.
      s.end = j + 1;
    }
    return std::optional<Section>(s);
  }
  return std::optional<Section>();
}

base::Result<void> removeEntry(std::vector<std::string>& lines, std::string_view section,
                               const std::string& key) {
  auto found = TRY(findSection(lines, section));
  if (!found) return base::Fail(fmt::format("it has no {} section holding {}", section, key));
  const Section& s = *found;
  for (size_t i = s.head + 1; i < s.end; ++i) {
    // Only lines at the entry indent can be entry keys; a deeper field that happens to share the
    // name is passed over.
    if (blankOrComment(lines[i]) || indentOf(lines[i]) != s.child_indent) continue;
    if (lineKey(lines[i]) != key) continue;
    size_t last = i;
    for (size_t j = i + 1; j < s.end; ++j) {
      if (blankOrComment(lines[j])) {
        // A comment no deeper than the entry keys belongs to what follows and ends the entry.
        // Blank lines and deeper comments are passed over, and go only if more content of this
        // entry comes after them.
        if (indentOf(lines[j]) <= s.child_indent && !base::IsBlank(lines[j])) break;
        continue;
      }
      if (indentOf(lines[j]) <= s.child_indent) break;
      last = j;
    }
    lines.erase(lines.begin() + static_cast<long>(i), lines.begin() + static_cast<long>(last + 1));
    return {};
  }
  // Reached when the parser knows the key but no line yields it, for example a quoted key with an
  // escaped quote.
  return base::Fail(fmt::format("its {} entry {} is not written one key per line", section, key));
}

base::Result<void> appendEntry(std::vector<std::string>& lines, std::string_view section,
                               const std::string& key, const TeamBootstrapSpec& want) {
  std::vector<std::string> entry = TRY(entryLines(section, key, want));
  auto found = TRY(findSection(lines, section));
  if (!found) {
    lines.push_back(std::string(section) + ":");
    // A missing section is created at the end of the text, with `end` just past its key line so
    // the entry lands directly below.
    found = Section{lines.size() - 1, lines.size(), 2};
  }
  const std::string pad(found->child_indent, ' ');
  std::vector<std::string> shifted;
  // The encoder's indent of 2 is swapped for the section's. With entries at 4, a field encoded at
  // 4 spaces loses 2 and gains 4, ending at 6; nesting within the entry is kept.
  for (const auto& l : entry) shifted.push_back(l.size() >= 2 ? pad + l.substr(2) : l);
  lines.insert(lines.begin() + static_cast<long>(found->end), shifted.begin(), shifted.end());
  return {};
}

}  // namespace

base::Result<std::string> EditTeamYAMLText(std::string_view text,
                                           const TeamBootstrapSpec& want_in) {
  auto refuse = [](std::string_view why) {
    return base::Fail(fmt::format(
        "team.yaml cannot be changed while keeping its text: {}; the file was left unchanged",
        why));
  };
  TeamBootstrapSpec want = withoutDefaults(want_in);
  auto parsed = ParseTeamBootstrapSpec(text);
  if (!parsed) return refuse(fmt::format("it does not parse ({})", parsed.error().Message()));
  TeamBootstrapSpec have = withoutDefaults(*parsed);
  // Encoded text is compared, so any difference the encoder writes outside agents and roles stops
  // the edit before a line is touched.
  if (TRY(EncodeTeamBootstrapSpec(frame(have))) != TRY(EncodeTeamBootstrapSpec(frame(want)))) {
    return refuse("the change reaches beyond its agents and roles");
  }
  // Puts both values under the same dummy name and key, so that the encodings can differ only
  // through the fields. The type picks the map, letting agents and roles share the code.
  auto same = [](const auto& a, const auto& b) -> base::Result<bool> {
    TeamBootstrapSpec x, y;
    x.name = y.name = "x";
    using T = std::decay_t<decltype(a)>;
    if constexpr (std::is_same_v<T, TeamBootstrapAgentSpec>) {
      x.agents["k"] = a;
      y.agents["k"] = b;
    } else {
      x.roles["k"] = a;
      y.roles["k"] = b;
    }
    return TRY(EncodeTeamBootstrapSpec(x)) == TRY(EncodeTeamBootstrapSpec(y));
  };
  std::vector<std::string> lines = splitLines(text);
  for (const auto& [name, a] : have.agents) {
    auto it = want.agents.find(name);
    if (it == want.agents.end()) {
      if (auto r = removeEntry(lines, "agents", name); !r) return refuse(r.error().Message());
    } else if (!TRY(same(a, it->second))) {
      return refuse(fmt::format("agent {} would change", name));
    }
  }
  for (const auto& [name, r] : have.roles) {
    auto it = want.roles.find(name);
    if (it == want.roles.end()) {
      if (auto e = removeEntry(lines, "roles", name); !e) return refuse(e.error().Message());
    } else if (!TRY(same(r, it->second))) {
      return refuse(fmt::format("role {} would change", name));
    }
  }
  // Roles go in before agents, so if both sections are missing, `roles:` is created above
  // `agents:`.
  for (const auto& [name, r] : want.roles) {
    (void)r;
    if (have.roles.contains(name)) continue;
    if (auto e = appendEntry(lines, "roles", name, want); !e) return refuse(e.error().Message());
  }
  for (const auto& [name, a] : want.agents) {
    (void)a;
    if (have.agents.contains(name)) continue;
    if (auto e = appendEntry(lines, "agents", name, want); !e) return refuse(e.error().Message());
  }
  std::string out = base::Join(lines, "\n");
  // Splitting dropped the information whether the text ended in a newline; non-empty output gets
  // one either way.
  if (!out.empty()) out += "\n";
  // What is written must read back as what was meant.
  auto reread = ParseTeamBootstrapSpec(out);
  if (!reread) return refuse(fmt::format("the edited text does not parse ({})", reread.error()));
  if (TRY(EncodeTeamBootstrapSpec(withoutDefaults(*reread))) !=
      TRY(EncodeTeamBootstrapSpec(want))) {
    return refuse("the edited text reads back differently");
  }
  return out;
}

}  // namespace workspace
