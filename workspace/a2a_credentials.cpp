/*
 * Reads and updates the YAML file that holds a directory's A2A credentials and remembered task
 * tokens, both as rows of one `credentials` list; a row with a task_id is a task row. Loading
 * turns rows into entries and takes the first that applies to the call. Saving tries to edit the
 * text in place, parses the result and compares its rows with the old ones, and falls back to
 * writing the document anew from its nodes. Credential rows are placed ahead of task rows, which
 * matters because the credential lookup stops at its first match.
 */
#include "workspace/a2a_credentials.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/fs.h"
#include "base/strings.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/yaml_doc.h"
#include "vrelid/encoding/atomic_file.h"
#include "vrelid/encoding/url.h"

namespace workspace {

namespace {

namespace fs = std::filesystem;
namespace yamldoc = vrelconfig::yamldoc;

// Far beyond any credentials file; a bigger one is refused rather than read whole.
constexpr size_t kMaxFileBytes = 4 * 1024 * 1024;

std::string filePath(std::string_view dir) { return vrelconfig::A2ACredentialsFile(dir); }

// The file's text; nullopt when it does not exist.
base::Result<std::optional<std::string>> readFile(const std::string& path) {
  auto text = base::ReadFile(path, kMaxFileBytes);
  if (!text) {
    // A missing file is told apart from one that cannot be read, so a save does not take an
    // unreadable file for an empty one and write over it.
    if (base::IsNotExist(text.error())) return std::optional<std::string>();
    return base::Fail(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

// Missing keys, lists and mappings read as "". `row` is const, so the lookup does not add the key,
// and !v must be tested before IsScalar, which throws on a missing node. The text comes back as
// written: an unquoted 007 stays "007".
std::string scalar(const YAML::Node& row, const char* key) {
  if (!row.IsMap()) return {};
  YAML::Node v = row[key];
  if (!v || !v.IsScalar()) return {};
  return v.Scalar();
}

A2ACredentialEntry entryOf(const YAML::Node& row) {
  A2ACredentialEntry e;
  e.url = scalar(row, "url");
  e.host = scalar(row, "host");
  e.api_key = scalar(row, "api_key");
  e.bearer_token = scalar(row, "bearer_token");
  e.caller_id = scalar(row, "caller_id");
  e.task_token = scalar(row, "task_token");
  e.task_id = scalar(row, "task_id");
  e.created_at = scalar(row, "created_at");
  return e;
}

bool isTaskRow(const YAML::Node& row) { return !base::IsBlank(scalar(row, "task_id")); }

// The parsed document and its credentials list (a null node when there is none).
struct Document {
  YAML::Node root;
  YAML::Node rows;
};

base::Result<Document> parse(std::string_view text) {
  Document d;
  d.root = TRY(yamldoc::Parse(text));
  if (d.root.IsNull()) return d;
  if (!d.root.IsMap()) return base::Fail("the document is not a mapping");
  for (auto it = d.root.begin(); it != d.root.end(); ++it) {
    if (yamldoc::KeyText(it->first) == "credentials") d.rows = it->second;
  }
  if (d.rows && !d.rows.IsNull() && !d.rows.IsSequence()) {
    return base::Fail("credentials is not a list");
  }
  return d;
}

// The lower-case scheme of the trimmed URL; "" when it does not parse.
std::string urlScheme(std::string_view url) {
  auto u = vrelid::ParseURL(base::TrimSpace(url));
  return u ? base::ToLowerASCII(u->scheme) : std::string();
}

// Whether a row applies to a call of rpc_url for the card at card_url. A secret goes only to
// the scheme, host and port it was stored for: a token kept for https://h never travels over
// plain http://h. A row naming only a host stands for https there.
bool applies(const A2ACredentialEntry& row, std::string_view card_url, std::string_view rpc_url) {
  std::string card = base::Trimmed(card_url);
  std::string rpc = base::Trimmed(rpc_url);
  std::string rpc_host = URLHost(rpc);
  std::string rpc_scheme = urlScheme(rpc);
  // An RPC URL without a host or scheme gets no credentials, even from a row with the very same
  // text.
  if (rpc_host.empty() || rpc_scheme.empty()) return false;
  std::string url = base::Trimmed(row.url);
  if (!url.empty()) {
    if (url == rpc) return true;
    // A row stored under the card's URL also covers the RPC URL, provided both share host, port
    // and scheme; a card on https does not pass its row on to a plain http endpoint.
    if (url == card && base::EqualFoldASCII(URLHost(card), rpc_host) &&
        urlScheme(card) == rpc_scheme) {
      return true;
    }
  }
  std::string host = base::Trimmed(row.host);
  // For a row with a host and no url, a call over http compares "https" with "http" and does not
  // match.
  std::string row_scheme = url.empty() ? std::string("https") : urlScheme(url);
  return !host.empty() && base::EqualFoldASCII(host, rpc_host) && row_scheme == rpc_scheme;
}

// ---- writing ----

base::Result<std::string> taskRowText(
    int dash_col, const std::vector<std::pair<std::string, std::string>>& fields) {
  // With dash_col 2 the first line starts with two spaces and "- ", the later ones with four
  // spaces, so the keys line up at column 4. Empty fields are left out, and the dash goes to the
  // first field that is written.
  std::string out;
  std::string pad(static_cast<size_t>(dash_col), ' ');
  bool first = true;
  for (const auto& [k, v] : fields) {
    if (v.empty()) continue;
    out += pad + (first ? "- " : "  ") + k + ": " + TRY(yamldoc::QuoteScalar(v)) + "\n";
    first = false;
  }
  return out;
}

// Lines keep their newline, and a last one without it gets one, so blocks can be joined in a new
// order without running together: "a\nb" gives "a\n" and "b\n".
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.emplace_back(text.substr(start, end - start));
    start = end;
  }
  if (!lines.empty() && !lines.back().ends_with('\n')) lines.back() += '\n';
  return lines;
}

// The line of a block sequence item's "-" and its column, found from the item's own position.
std::optional<std::pair<int, int>> dashOf(const std::vector<std::string>& lines,
                                          const YAML::Mark& m) {
  // For "  - url: x" the item's mark is at column 4; the scan goes left over the space at 3 and
  // finds the dash at 2. Another character in between means a layout that is not handled.
  if (m.line < 0 || m.line >= static_cast<int>(lines.size())) return std::nullopt;
  const std::string& line = lines[static_cast<size_t>(m.line)];
  for (int c = std::min<int>(m.column, static_cast<int>(line.size())) - 1; c >= 0; --c) {
    if (line[static_cast<size_t>(c)] == ' ') continue;
    if (line[static_cast<size_t>(c)] == '-') return std::make_pair(m.line, c);
    return std::nullopt;
  }
  // "-" alone on an earlier line, the item below it.
  for (int l = m.line - 1; l >= 0; --l) {
    std::string_view t = base::TrimSpace(lines[static_cast<size_t>(l)]);
    if (t.empty() || t.starts_with('#')) continue;
    if (t == "-")
      return std::make_pair(l, static_cast<int>(lines[static_cast<size_t>(l)].find('-')));
    return std::nullopt;
  }
  return std::nullopt;
}

struct Plan {
  std::string task_id;
  std::string new_row;  // without indentation decided yet: built per layout
  std::vector<std::pair<std::string, std::string>> fields;
};

// Rewrites the text by moving whole item blocks: everything that is not a task row of this
// program's concern stays byte for byte. nullopt when the layout is not one this handles.
base::Result<std::optional<std::string>> spliceText(const std::string& text, const Document& doc,
                                                    const Plan& plan) {
  std::vector<std::string> lines = splitLines(text);
  // With no rows to move, the list is appended after the last line. That works only while the key
  // is absent, as a second `credentials` key would be a duplicate.
  if (!doc.rows || doc.rows.IsNull() || doc.rows.size() == 0) {
    bool has_key = false;
    if (doc.root.IsMap()) {
      for (auto it = doc.root.begin(); it != doc.root.end(); ++it) {
        if (yamldoc::KeyText(it->first) == "credentials") has_key = true;
      }
    }
    if (has_key) return std::optional<std::string>();  // "credentials:" with an odd value
    std::string out;
    for (const auto& l : lines) out += l;
    out += "credentials:\n" + TRY(taskRowText(2, plan.fields));
    return std::optional<std::string>(out);
  }
  // A flow list, written in square brackets, has no dash lines to cut at.
  if (doc.rows.Style() == YAML::EmitterStyle::Flow) return std::optional<std::string>();

  struct Item {
    int start = 0;
    bool task = false;
    std::string task_id;
  };
  std::vector<Item> items;
  int dash_col = -1;
  for (const YAML::Node& row : doc.rows) {
    auto dash = dashOf(lines, row.Mark());
    if (!dash) return std::optional<std::string>();
    if (dash_col < 0) dash_col = dash->second;
    if (dash->second != dash_col) return std::optional<std::string>();
    items.push_back({dash->first, isTaskRow(row), base::Trimmed(scalar(row, "task_id"))});
  }
  // Starts must rise strictly, since a block runs from its own start to the next one; otherwise
  // blocks would be empty or overlap.
  for (size_t i = 1; i < items.size(); ++i) {
    if (items[i].start <= items[i - 1].start) return std::optional<std::string>();
  }
  // The list ends where the next top-level key begins, else at the end of the file.
  int end = static_cast<int>(lines.size());
  bool after = false;
  for (auto it = doc.root.begin(); it != doc.root.end(); ++it) {
    if (after) {
      end = it->first.Mark().line;
      break;
    }
    if (yamldoc::KeyText(it->first) == "credentials") after = true;
  }
  if (end < items.back().start) return std::optional<std::string>();

  // Comment or blank lines between two rows belong to the upper row's block and move with it.
  auto block = [&](size_t i) {
    int to = i + 1 < items.size() ? items[i + 1].start : end;
    std::string s;
    for (int l = items[i].start; l < to; ++l) s += lines[static_cast<size_t>(l)];
    return s;
  };
  // For rows A, t1, B, t2 and a save of t1 the new order is A, B, t2, t1: credential rows keep
  // their order, the old t1 block is left out and the new row goes last.
  std::vector<std::string> credential_blocks, task_blocks;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].task) {
      credential_blocks.push_back(block(i));
    } else if (items[i].task_id != plan.task_id) {
      task_blocks.push_back(block(i));
    }
  }
  task_blocks.push_back(TRY(taskRowText(dash_col, plan.fields)));
  // A save puts its row last, so the oldest task rows stand at the front and the surplus is taken
  // there. Credential rows do not count towards the limit.
  if (task_blocks.size() > kMaxA2ATaskRows) {
    task_blocks.erase(
        task_blocks.begin(),
        task_blocks.begin() + static_cast<long>(task_blocks.size() - kMaxA2ATaskRows));
  }
  std::string out;
  for (int l = 0; l < items.front().start; ++l) out += lines[static_cast<size_t>(l)];
  for (const auto& b : credential_blocks) out += b;
  for (const auto& b : task_blocks) out += b;
  for (int l = end; l < static_cast<int>(lines.size()); ++l) out += lines[static_cast<size_t>(l)];
  return std::optional<std::string>(out);
}

// The whole document written anew from its nodes: rows and unknown keys survive, comments do
// not. Only for layouts the text splice does not handle.
std::string rewriteNodes(const Document& doc, const Plan& plan) {
  // Copies of a YAML node share its content, so the root is cloned; otherwise setting
  // `credentials` below would change `doc` too.
  YAML::Node root = doc.root.IsMap() ? YAML::Clone(doc.root) : YAML::Node(YAML::NodeType::Map);
  YAML::Node credentials(YAML::NodeType::Sequence);
  std::vector<YAML::Node> tasks;
  if (doc.rows && doc.rows.IsSequence()) {
    for (const YAML::Node& row : doc.rows) {
      if (!isTaskRow(row)) {
        credentials.push_back(YAML::Clone(row));
      } else if (base::Trimmed(scalar(row, "task_id")) != plan.task_id) {
        tasks.push_back(YAML::Clone(row));
      }
    }
  }
  YAML::Node fresh(YAML::NodeType::Map);
  for (const auto& [k, v] : plan.fields) {
    if (!v.empty()) fresh[k] = v;
  }
  tasks.push_back(fresh);
  size_t skip = tasks.size() > kMaxA2ATaskRows ? tasks.size() - kMaxA2ATaskRows : 0;
  for (size_t i = skip; i < tasks.size(); ++i) credentials.push_back(tasks[i]);
  root["credentials"] = credentials;
  YAML::Emitter e;
  e << root;
  return std::string(e.c_str()) + "\n";
}

// The rows a rewrite must leave: every credential row, the other task rows (newest 49) and
// the new one.
bool sameRows(const Document& before, const Document& after, const Plan& plan) {
  // Credential rows are compared by their dumped content, task rows by id, both in order. Moving
  // the two groups apart is therefore accepted, but losing, adding or reordering rows within one
  // is not.
  std::vector<std::string> want_creds, got_creds, want_tasks, got_tasks;
  if (before.rows && before.rows.IsSequence()) {
    for (const YAML::Node& row : before.rows) {
      if (!isTaskRow(row)) {
        want_creds.push_back(YAML::Dump(row));
      } else if (base::Trimmed(scalar(row, "task_id")) != plan.task_id) {
        want_tasks.push_back(base::Trimmed(scalar(row, "task_id")));
      }
    }
  }
  want_tasks.push_back(plan.task_id);
  if (want_tasks.size() > kMaxA2ATaskRows) {
    want_tasks.erase(want_tasks.begin(),
                     want_tasks.begin() + static_cast<long>(want_tasks.size() - kMaxA2ATaskRows));
  }
  if (!after.rows || !after.rows.IsSequence()) return false;
  for (const YAML::Node& row : after.rows) {
    if (!isTaskRow(row)) {
      got_creds.push_back(YAML::Dump(row));
    } else {
      got_tasks.push_back(base::Trimmed(scalar(row, "task_id")));
    }
  }
  if (got_creds != want_creds || got_tasks != want_tasks) return false;
  // want_tasks holds at least the new id, so equal lists prove that a last row exists. It must
  // carry the planned values; a field left out as empty reads back as "" and still matches.
  const YAML::Node last = after.rows[after.rows.size() - 1];
  for (const auto& [k, v] : plan.fields) {
    if (scalar(last, k.c_str()) != v) return false;
  }
  return true;
}

}  // namespace

// Gives "" when the URL does not parse or has no host, which `applies` treats as no match.
std::string URLHost(std::string_view url) {
  auto u = vrelid::ParseURL(base::TrimSpace(url));
  if (!u || u->host.empty()) return {};
  return u->HostPort();
}

base::Result<std::vector<A2ACredentialEntry>> LoadA2ACredentialRows(std::string_view dir) {
  std::string path = filePath(dir);
  auto text = TRY(readFile(path));
  std::vector<A2ACredentialEntry> rows;
  if (!text) return rows;
  auto doc = parse(*text);
  if (!doc) return base::Fail(fmt::format("read {}: {}", path, doc.error().Message()));
  if (doc->rows && doc->rows.IsSequence()) {
    for (const YAML::Node& row : doc->rows) rows.push_back(entryOf(row));
  }
  return rows;
}

// An unreadable or malformed file means no credentials, so the caller can go ahead without them.
// The first row that applies is used alone: fields it lacks are not filled from later rows.
a2a::CallCredentials LoadA2ACredentialBestEffort(std::string_view dir, std::string_view card_url,
                                                 std::string_view rpc_url) {
  auto rows = LoadA2ACredentialRows(dir);
  if (!rows) return {};
  for (const A2ACredentialEntry& row : *rows) {
    if (!applies(row, card_url, rpc_url)) continue;
    return {base::Trimmed(row.api_key), base::Trimmed(row.bearer_token),
            base::Trimmed(row.caller_id), base::Trimmed(row.task_token)};
  }
  return {};
}

// The id alone is not enough: the row must also apply to the RPC URL, as two servers may hand out
// the same task id. A blank id is turned away first, or it would match credential rows, whose
// task_id is blank.
std::string LoadA2ATaskTokenBestEffort(std::string_view dir, std::string_view card_url,
                                       std::string_view rpc_url, std::string_view task_id) {
  std::string id = base::Trimmed(task_id);
  if (id.empty()) return {};
  auto rows = LoadA2ACredentialRows(dir);
  if (!rows) return {};
  for (const A2ACredentialEntry& row : *rows) {
    if (base::Trimmed(row.task_id) != id || !applies(row, card_url, rpc_url)) continue;
    return base::Trimmed(row.task_token);
  }
  return {};
}

base::Result<void> SaveA2ATaskToken(std::string_view dir, std::string_view rpc_url,
                                    std::string_view task_id, std::string_view token,
                                    base::SysTime now) {
  Plan plan;
  plan.task_id = base::Trimmed(task_id);
  std::string tok = base::Trimmed(token);
  if (plan.task_id.empty() || tok.empty()) return {};
  std::error_code ec;
  // Having nowhere to remember the token is not an error: the state directory is not created here,
  // and the save reports success without writing.
  if (!fs::is_directory(vrelconfig::WorktreeStateDir(dir), ec)) return {};

  std::string rpc = base::Trimmed(rpc_url);
  plan.fields = {
      {"url", rpc},
      {"host", URLHost(rpc)},
      {"task_id", plan.task_id},
      {"task_token", tok},
      {"created_at", base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now))}};

  std::string path = filePath(dir);
  auto existing = TRY(readFile(path));
  std::string text = existing.value_or("");
  auto doc = parse(text);
  if (!doc) {
    return base::Fail(fmt::format("{} is not a valid credentials file ({}); it was left unchanged",
                                  path, doc.error().Message()));
  }
  std::optional<std::string> out = TRY(spliceText(text, *doc, plan));
  if (out) {
    // The edit worked on line positions, so its result is parsed again. If a row was lost or
    // changed, the edit is dropped and the document is written from its nodes, at the price of its
    // comments.
    auto reread = parse(*out);
    if (!reread || !sameRows(*doc, *reread, plan)) out.reset();
  }
  if (!out) out = rewriteNodes(*doc, plan);
  TRY(vrelid::atomicWriteFileMode(path, *out, 0600));
  ::chmod(path.c_str(), 0600);
  return {};
}

}  // namespace workspace
