#include "diagnostics/support_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "diagnostics/state.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_certs.h"
#include "vrelid/encoding/url.h"

namespace diagnostics {

using nlohmann::ordered_json;

std::string BuildOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string BuildArch() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#else
  return "unknown";
#endif
}

namespace {

// The API keys the coordination service hands out begin with this.
constexpr std::string_view kServiceAPIKeyPrefix = "vrel_key_";

class SecretList {
 public:
  void Add(std::string_view value, std::string reason) {
    std::string v = base::Trimmed(value);
    if (v.size() < 4) return;
    for (const auto& s : list_) {
      if (s.value == v) return;
    }
    list_.push_back({std::move(v), std::move(reason)});
  }
  void AddURL(std::string_view raw) {
    std::string text = base::Trimmed(raw);
    auto u = vrelid::ParseURL(text);
    if (!u || u->scheme.empty() || u->host.empty()) return;
    bool any = false;
    if (u->has_user && !u->user.empty()) {
      Add(u->user, "url_userinfo");
      any = true;
    }
    if (!u->raw_query.empty()) {
      Add(u->raw_query, "url_query");
      any = true;
    }
    if (!u->fragment.empty()) {
      Add(u->fragment, "url_fragment");
      any = true;
    }
    if (any) Add(text, "url_with_credentials");
  }
  std::vector<DoctorKnownSecret> Take() { return std::move(list_); }

 private:
  std::vector<DoctorKnownSecret> list_;
};

std::string scopeOf(std::string_view lifetime) {
  std::string l = base::ToLowerASCII(base::TrimSpace(lifetime));
  return (l == "persistent" || l == "global") ? "global" : "local";
}

void putText(ordered_json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

std::string normalizedOrEmpty(std::string_view raw) {
  auto n = NormalizeLocalURLForDoctor(raw);
  return n ? n->url : "";
}

}  // namespace

std::vector<DoctorKnownSecret> CollectDoctorKnownSecrets(std::string_view dir_view) {
  std::string dir(dir_view);
  SecretList s;
  if (auto ws = LoadDoctorWorkspaceFromDir(dir)) {
    s.Add(ws->workspace.api_key, "api_key");
    s.AddURL(ws->workspace.telvo_url);
    if (auto m = DoctorActiveMembership(ws->workspace, dir)) {
      // Only a certificate inside .vrel/: the state may come with a cloned repository and name
      // any file of the user's.
      std::string path;
      if (auto inside = vrelconfig::TeamCertificateFile(dir, m->cert_path)) path = *inside;
      if (!path.empty()) {
        if (auto text = base::ReadFile(path)) s.Add(*text, "raw_team_certificate");
        if (auto cert = vrelid::LoadTeamCertificate(path)) {
          s.Add(cert->signature, "certificate_signature");
        }
      }
    }
  }
  if (auto id = vrelconfig::LoadWorktreeIdentityFrom(vrelconfig::IdentityFile(dir))) {
    s.AddURL(id->registry_url);
  }
  // The URLs the environment may set for the commands (and so for the report's checks).
  for (const char* name : {"TELVO_URL", "VRELID_REGISTRY_URL", "VREL_RELEASE_API_URL"}) {
    if (const char* env = std::getenv(name)) s.AddURL(env);
  }
  if (auto key = base::ReadFile(vrelconfig::WorktreeSigningKeyPath(dir))) {
    s.Add(*key, "secret_key_material");
  }
  return s.Take();
}

ordered_json CollectDoctorSupportBundleLocalMetadata(std::string_view dir_view) {
  std::string dir(dir_view);
  bool workspace_present = false, identity_present = false, key_present = false,
       cert_present = false;
  std::string telvo_url, registry_url, team_id, workspace_id, alias, role_name, identity_scope,
      lifetime, custody, did_key, stable_id, address, hostname, workspace_path;
  std::optional<ordered_json> certificate;
  if (auto ws = LoadDoctorWorkspaceFromDir(dir)) {
    workspace_present = true;
    telvo_url = normalizedOrEmpty(ws->workspace.telvo_url);
    hostname = base::Trimmed(ws->workspace.hostname);
    workspace_path = base::Trimmed(ws->workspace.workspace_path);
    if (auto m = DoctorActiveMembership(ws->workspace, dir)) {
      team_id = base::Trimmed(m->team_id);
      workspace_id = base::Trimmed(m->workspace_id);
      alias = base::Trimmed(m->alias);
      role_name = base::Trimmed(m->role_name);
      std::string path;
      if (auto inside = vrelconfig::TeamCertificateFile(dir, m->cert_path)) path = *inside;
      if (!base::IsBlank(path)) {
        if (auto cert = vrelid::LoadTeamCertificate(path)) {
          cert_present = true;
          lifetime = base::Trimmed(cert->lifetime);
          identity_scope = scopeOf(lifetime);
          did_key = base::Trimmed(cert->member_did_key);
          stable_id = base::Trimmed(cert->member_did_vrel);
          address = base::Trimmed(cert->member_address);
          ordered_json c = ordered_json::object();
          putText(c, "team_id", base::Trimmed(cert->team_id));
          putText(c, "alias", base::Trimmed(cert->alias));
          putText(c, "member_did_key", did_key);
          putText(c, "member_did_vrel", stable_id);
          putText(c, "member_address", address);
          putText(c, "identity_scope", identity_scope);
          putText(c, "lifetime", lifetime);
          putText(c, "team_did_key", base::Trimmed(cert->team_did_key));
          certificate = std::move(c);
        }
      }
    }
  }
  if (auto id = vrelconfig::LoadWorktreeIdentityFrom(vrelconfig::IdentityFile(dir))) {
    identity_present = true;
    if (!base::IsBlank(id->lifetime)) lifetime = base::Trimmed(id->lifetime);
    if (!base::IsBlank(lifetime)) identity_scope = scopeOf(lifetime);
    custody = base::Trimmed(id->custody);
    if (!base::IsBlank(id->did)) did_key = base::Trimmed(id->did);
    if (!base::IsBlank(id->stable_id)) stable_id = base::Trimmed(id->stable_id);
    if (!base::IsBlank(id->address)) address = base::Trimmed(id->address);
    registry_url = normalizedOrEmpty(id->registry_url);
  }
  key_present = ::access(vrelconfig::WorktreeSigningKeyPath(dir).c_str(), F_OK) == 0;

  ordered_json m = ordered_json::object();
  m["workspace_yaml_present"] = workspace_present;
  m["identity_yaml_present"] = identity_present;
  m["signing_key_present"] = key_present;
  m["team_certificate_present"] = cert_present;
  putText(m, "telvo_url", telvo_url);
  putText(m, "registry_url", registry_url);
  putText(m, "team_id", team_id);
  putText(m, "workspace_id", workspace_id);
  putText(m, "alias", alias);
  putText(m, "role_name", role_name);
  putText(m, "identity_scope", identity_scope);
  putText(m, "lifetime", lifetime);
  putText(m, "custody", custody);
  putText(m, "did_key", did_key);
  putText(m, "stable_id", stable_id);
  putText(m, "address", address);
  putText(m, "hostname", hostname);
  putText(m, "workspace_path", workspace_path);
  if (certificate) m["certificate"] = std::move(*certificate);
  return m;
}

// ---- redaction ----

bool DoctorSensitiveKey(std::string_view name) {
  static const char* const kNames[] = {
      "token",         "apikey",        "bearer",           "cookie",
      "api_key",       "signature",     "ciphertext",       "set-cookie",
      "private_key",   "signing_key",   "access_token",     "authorization",
      "encrypted_key", "refresh_token", "team_certificate", "certificate_signature",
  };
  std::string n = base::ToLowerASCII(base::TrimSpace(name));
  for (const char* k : kNames) {
    if (n == k) return true;
  }
  return n.find("secret") != std::string::npos || n.find("private_key") != std::string::npos ||
         n.find("ciphertext") != std::string::npos;
}

std::string DoctorSensitiveKeyReason(std::string_view name) {
  std::string n = base::ToLowerASCII(base::TrimSpace(name));
  auto has = [&](std::string_view t) { return n.find(t) != std::string::npos; };
  if (has("cookie")) return "cookie";
  if (has("authorization") || has("bearer") || has("token") || has("api_key") || has("apikey")) {
    return "credential";
  }
  if (has("signature")) return "signature";
  if (has("ciphertext") || has("encrypted")) return "encrypted_key_ciphertext";
  return "secret";
}

bool DoctorStringLooksSensitive(std::string_view text) {
  if (text.find("-----BEGIN ") != std::string_view::npos &&
      text.find("PRIVATE KEY-----") != std::string_view::npos) {
    return true;
  }
  std::string lower = base::ToLowerASCII(text);
  if (lower.find("bearer ") != std::string::npos ||
      lower.find("authorization:") != std::string::npos ||
      lower.find("cookie:") != std::string::npos) {
    return true;
  }
  return text.find(kServiceAPIKeyPrefix) != std::string_view::npos;
}

namespace {

bool isEmptyValue(const ordered_json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return base::IsBlank(v.get_ref<const std::string&>());
  if (v.is_object() || v.is_array()) return v.empty();
  return false;
}

// The string without user information, query and fragment when it is an http(s) URL.
std::optional<std::string> sanitizeURL(const std::string& s) {
  if (s.empty() || base::TrimSpace(s) != s) return std::nullopt;
  auto n = NormalizeLocalURLForDoctor(s);
  if (!n || !n->NeedsRewrite()) return std::nullopt;
  return n->url;
}

// The characters of user information (RFC 3986: unreserved, pct-encoded, sub-delims and ":").
// The sub-delimiters are ! $ & ' ( ) * + , ; = : a password may hold any of them.
bool userinfoChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // unreserved, the percent of pct-encoded, sub-delims, ":"
  return c != '\0' && std::string_view("-._~%!$&'()*+,;=:").find(c) != std::string_view::npos;
}

// What an authority ("user:password@host:port") may be made of: the user information's
// characters, "@", and the brackets of an IPv6 host (and of a mark put in already). A password
// written with a raw "@" is taken up to the last one.
bool authorityChar(char c) { return userinfoChar(c) || c == '@' || c == '[' || c == ']'; }

// Characters that end a token of a message: a URL or user:password@host written inside a
// sentence, a quoted error text or a list. Only what no URL holds: a comma, a semicolon, a
// parenthesis or an apostrophe may be part of a password.
bool tokenEnd(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '<' || c == '>' ||
         c == '{' || c == '}' || c == '`' || c == '|' || c == '\\' || c == '^';
}

// Replaces the user information of every URL (scheme://user[:password]@host) and every
// user:password@host anywhere in `text` with [REDACTED]; true when something was replaced.
// Every "://" starts a URL, wherever it sits: inside a word ("url=http://..."), after another
// URL in the same token, or in another URL's query.
bool redactEmbeddedCredentials(std::string& text) {
  constexpr std::string_view kMark = "[REDACTED]";
  bool changed = false;
  auto authorityEnd = [&](size_t from) {
    size_t end = from;
    while (end < text.size() && authorityChar(text[end])) ++end;
    return end;
  };
  // The user information of [start, end) when it holds one, replaced; returns the new end.
  auto redactAuthority = [&](size_t start, size_t end, bool need_password) {
    std::string_view authority(text.data() + start, end - start);
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos || at == 0) return end;
    std::string_view user = authority.substr(0, at);
    // Without a scheme only user:password@ is a credential; a bare name@host is an address.
    if (user == kMark || (need_password && user.find(':') == std::string_view::npos)) return end;
    text.replace(start, at, kMark);
    changed = true;
    return end - at + kMark.size();
  };
  for (size_t pos = text.find("://"); pos != std::string::npos; pos = text.find("://", pos)) {
    size_t start = pos + 3;
    (void)redactAuthority(start, authorityEnd(start), false);
    // Searched again from the authority: the next URL may begin inside what this one took for
    // its host ("http://a:b@x|ftp://...").
    pos = start;
  }
  // user:password@host written without a scheme.
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && tokenEnd(text[i])) ++i;
    size_t end = i;
    while (end < text.size() && !tokenEnd(text[end])) ++end;
    if (std::string_view(text.data() + i, end - i).find("://") == std::string_view::npos) {
      size_t auth_end = authorityEnd(i);
      end = end - auth_end + redactAuthority(i, auth_end, true);
    }
    i = end;
  }
  return changed;
}

constexpr std::string_view kRedacted = "[REDACTED]";

// Characters that end a URL written inside free text: space, quotes and closing brackets. A
// comma or a semicolon may belong to a query value; a value redacted together with the
// punctuation after it costs nothing.
bool urlEnd(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '`' || c == ')' || c == ']' || c == '}';
}

// Replaces the value of every key=value member of `part` (a query or a fragment, without its
// leading "?" or "#"), and every member without "=", with [REDACTED]; keys stay. True when
// something was replaced.
bool redactParameterValues(std::string& part) {
  constexpr std::string_view kMark = "[REDACTED]";
  std::string out;
  bool changed = false;
  size_t start = 0;
  while (start <= part.size()) {
    size_t end = part.find('&', start);
    if (end == std::string::npos) end = part.size();
    std::string_view member(part.data() + start, end - start);
    size_t eq = member.find('=');
    if (eq == std::string_view::npos) {
      std::string_view v = member;
      out += (v.empty() || v == kMark) ? std::string(v) : std::string(kMark);
      changed = changed || !(v.empty() || v == kMark);
    } else {
      std::string_view v = member.substr(eq + 1);
      out.append(member.substr(0, eq + 1));
      out += (v.empty() || v == kMark) ? std::string(v) : std::string(kMark);
      changed = changed || !(v.empty() || v == kMark);
    }
    if (end == part.size()) break;
    out += '&';
    start = end + 1;
  }
  if (changed) part = std::move(out);
  return changed;
}

// Replaces the query and fragment values of every URL ("scheme://...") inside `text`, keeping
// their keys: "https://h/x?token=T&a=b#access_token=U" becomes
// "https://h/x?token=[REDACTED]&a=[REDACTED]#access_token=[REDACTED]". True when something was
// replaced.
bool redactURLParameters(std::string& text) {
  bool changed = false;
  for (size_t pos = text.find("://"); pos != std::string::npos; pos = text.find("://", pos)) {
    size_t start = pos + 3;
    size_t end = start;
    while (end < text.size()) {
      // A mark put in already (for user information) is part of the URL, brackets and all.
      if (text.compare(end, kRedacted.size(), kRedacted) == 0) {
        end += kRedacted.size();
      } else if (urlEnd(text[end])) {
        break;
      } else {
        ++end;
      }
    }
    std::string url = text.substr(start, end - start);
    size_t q = url.find_first_of("?#");
    bool url_changed = false;
    if (q != std::string::npos) {
      size_t hash = url.find('#', q);
      std::string rest;
      if (url[q] == '?') {
        std::string query =
            url.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
        url_changed = redactParameterValues(query) || url_changed;
        rest = "?" + query;
      }
      if (hash != std::string::npos) {
        std::string fragment = url.substr(hash + 1);
        url_changed = redactParameterValues(fragment) || url_changed;
        rest += "#" + fragment;
      }
      if (url_changed) {
        url = url.substr(0, q) + rest;
        text.replace(start, end - start, url);
        end = start + url.size();
        changed = true;
      }
    }
    // A URL inside this one's query ("?next=https://...") was redacted with it.
    pos = end;
  }
  return changed;
}

class Redactor {
 public:
  Redactor(const std::vector<DoctorKnownSecret>& secrets, std::vector<DoctorRedaction>& out)
      : out_(out) {
    for (const auto& s : secrets) {
      if (!s.value.empty()) sorted_.push_back(s);
    }
    // Longest first, so that a secret inside another is not replaced before the outer one.
    std::stable_sort(sorted_.begin(), sorted_.end(),
                     [](const auto& a, const auto& b) { return a.value.size() > b.value.size(); });
  }

  void Value(ordered_json& v, const std::string& path) {
    if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        std::string member = path + "." + it.key();
        if (DoctorSensitiveKey(it.key())) {
          if (!isEmptyValue(it.value()))
            out_.push_back({member, DoctorSensitiveKeyReason(it.key())});
          it.value() = "[REDACTED]";
        } else {
          Value(it.value(), member);
        }
      }
    } else if (v.is_array()) {
      for (size_t i = 0; i < v.size(); ++i) Value(v[i], fmt::format("{}[{}]", path, i));
    } else if (v.is_string()) {
      v = String(v.get<std::string>(), path);
    }
  }

  std::string String(std::string text, const std::string& path) {
    // Known secrets first, while the text is as it was written: a rewrite of a URL around one
    // (its user information cut at a character the rewrite stops at) would leave only a piece
    // of it to find.
    for (const auto& s : sorted_) {
      if (text.find(s.value) == std::string::npos) continue;
      size_t pos = 0;
      while ((pos = text.find(s.value, pos)) != std::string::npos) {
        text.replace(pos, s.value.size(), "[REDACTED]");
        pos += 10;
      }
      out_.push_back({path, s.reason});
    }
    if (auto clean = sanitizeURL(text); clean && *clean != text) {
      out_.push_back({path, "url_credentials"});
      text = *clean;
    } else if (redactEmbeddedCredentials(text)) {
      out_.push_back({path, "url_credentials"});
    }
    if (redactURLParameters(text)) out_.push_back({path, "url_query"});
    if (DoctorStringLooksSensitive(text)) {
      out_.push_back({path, "credential_pattern"});
      return "[REDACTED]";
    }
    return text;
  }

 private:
  std::vector<DoctorKnownSecret> sorted_;
  std::vector<DoctorRedaction>& out_;
};

std::vector<DoctorRedaction> dedupe(const std::vector<DoctorRedaction>& in) {
  std::vector<DoctorRedaction> out;
  for (const auto& r : in) {
    DoctorRedaction t{base::Trimmed(r.field), base::Trimmed(r.reason)};
    if (t.field.empty() || t.reason.empty()) continue;
    bool seen = std::any_of(out.begin(), out.end(), [&](const DoctorRedaction& o) {
      return o.field == t.field && o.reason == t.reason;
    });
    if (!seen) out.push_back(std::move(t));
  }
  return out;
}

std::vector<DoctorRedaction> redactionsOf(const ordered_json& report) {
  std::vector<DoctorRedaction> list;
  auto it = report.find("redactions");
  if (it == report.end() || !it->is_array()) return list;
  for (const auto& r : *it) {
    if (!r.is_object()) continue;
    list.push_back({r.value("field", ""), r.value("reason", "")});
  }
  return list;
}

}  // namespace

void RedactDoctorSupportBundle(const std::vector<DoctorKnownSecret>& secrets,
                               ordered_json& report) {
  std::vector<DoctorRedaction> list = redactionsOf(report);
  Redactor(secrets, list).Value(report, "$");
  ordered_json out = ordered_json::array();
  for (const auto& r : dedupe(list)) out.push_back({{"field", r.field}, {"reason", r.reason}});
  report["redactions"] = std::move(out);
}

base::Result<DoctorSupportBundle> BuildDoctorSupportBundle(const DoctorOptions& options) {
  DoctorOutput out = BuildDoctorOutput(options);
  std::string dir = base::Trimmed(out.subject.working_dir);
  if (dir.empty()) dir = ".";
  DoctorSupportBundle b;
  b.secrets = CollectDoctorKnownSecrets(dir);
  ordered_json info = ordered_json::object();
  info["schema"] = "support_bundle.v1";
  info["generated_by"] = "vrel doctor support-bundle";
  info["safe_to_share"] = true;
  info["platform"] = {{"os", BuildOS()}, {"arch", BuildArch()}};
  info["local_metadata"] = CollectDoctorSupportBundleLocalMetadata(dir);
  info["redaction_summary"] = {{"rule_version", "support-bundle-redactions.v1"}, {"count", 0}};

  // The bundle member sits after "redactions" and before "fixes".
  ordered_json plain = DoctorOutputJSON(out);
  ordered_json report = ordered_json::object();
  for (auto it = plain.begin(); it != plain.end(); ++it) {
    if (it.key() == "fixes") report["support_bundle"] = info;
    report[it.key()] = it.value();
    if (it.key() == "redactions" && !plain.contains("fixes")) report["support_bundle"] = info;
  }
  RedactDoctorSupportBundle(b.secrets, report);

  std::map<std::string, int64_t> by_reason;
  const auto& redactions = report["redactions"];
  for (const auto& r : redactions) ++by_reason[base::Trimmed(r.value("reason", ""))];
  ordered_json summary = ordered_json::object();
  summary["rule_version"] = "support-bundle-redactions.v1";
  summary["count"] = static_cast<int64_t>(redactions.size());
  if (!by_reason.empty()) {
    ordered_json counts = ordered_json::object();
    for (const auto& [reason, n] : by_reason) counts[reason] = n;
    summary["by_reason"] = std::move(counts);
  }
  report["support_bundle"]["redaction_summary"] = std::move(summary);
  b.report = std::move(report);
  return b;
}

std::string MarshalDoctorJSON(const ordered_json& value) {
  return base::EscapeHTMLInJSON(value.dump(2, ' ', false, ordered_json::error_handler_t::replace)) +
         "\n";
}

namespace {

// The reason of the first secret found in `text`, in collection order.
const DoctorKnownSecret* secretIn(std::string_view text,
                                  const std::vector<DoctorKnownSecret>& secrets) {
  for (const auto& s : secrets) {
    if (base::IsBlank(s.value)) continue;
    if (text.find(s.value) != std::string_view::npos) return &s;
  }
  return nullptr;
}

// Walks the string values of the report. Member names are the report's own vocabulary
// ("removed_userinfo", "team_id"), and so are the paths of its "redactions" list, which are
// built from them: a short secret such as a URL's user name may well be a piece of one of those
// words without anything having leaked.
const DoctorKnownSecret* secretInValues(const ordered_json& v,
                                        const std::vector<DoctorKnownSecret>& secrets,
                                        bool top = true) {
  if (v.is_string()) return secretIn(v.get_ref<const std::string&>(), secrets);
  if (v.is_array()) {
    for (const auto& item : v) {
      if (auto* s = secretInValues(item, secrets, false)) return s;
    }
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (top && it.key() == "redactions" && it.value().is_array()) {
        for (const auto& r : it.value()) {
          if (!r.is_object()) continue;
          for (auto m = r.begin(); m != r.end(); ++m) {
            if (m.key() == "field") continue;
            if (auto* s = secretInValues(m.value(), secrets, false)) return s;
          }
        }
        continue;
      }
      if (auto* s = secretInValues(it.value(), secrets, false)) return s;
    }
  }
  return nullptr;
}

}  // namespace

base::Result<void> ScanDoctorSupportBundleBytes(std::string_view bytes,
                                                const std::vector<DoctorKnownSecret>& secrets) {
  // The values are compared decoded: a secret of several lines (a PEM key, a certificate file)
  // is held in JSON text only in its escaped form.
  ordered_json report =
      ordered_json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  const DoctorKnownSecret* found =
      report.is_discarded() ? secretIn(bytes, secrets) : secretInValues(report, secrets);
  if (found != nullptr) {
    return base::Fail(fmt::format("support bundle redaction failed for {}", found->reason));
  }
  return {};
}

base::Result<void> WriteDoctorSupportBundleFile(const std::string& path,
                                                const DoctorSupportBundle& bundle) {
  std::string bytes = MarshalDoctorJSON(bundle.report);
  TRY(ScanDoctorSupportBundleBytes(bytes, bundle.secrets));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::PathErrorOf("open", path, errno));
  // An existing file keeps its mode through open: it is made private before anything of the
  // bundle goes in, and emptied only then.
  struct stat st {};
  if (::fstat(fd, &st) != 0 ||
      (S_ISREG(st.st_mode) && ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0))) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::PathErrorOf("chmod", path, e));
  }
  if (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::PathErrorOf("truncate", path, e));
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Fail(base::PathErrorOf("write", path, e));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::Fail(base::PathErrorOf("close", path, errno));
  return {};
}

}  // namespace diagnostics
