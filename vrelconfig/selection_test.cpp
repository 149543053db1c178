/*
 * Checks how a directory's state files under .vrel/, two environment variables and the call's own
 * arguments combine into one Selection or one error text. The main test is a table: a row starts
 * from a complete default layout, changes some parts or arguments, has the files written to a
 * temporary directory, and compares the outcome with an adjusted copy of bound() or with a
 * message. The other tests cover the advice given in an unbound directory, the choice between a
 * recorded and an exported registry, and the URL helpers. Files and environment must be in place
 * before the call under test, so each loop sets them up first.
 */
#include "vrelconfig/selection.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scoped_env.h"

namespace vrelconfig {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// The order of the two memberships matters, because the error for an unknown team lists them in
// it. Only the first has an alias; the second leaves it out so that the team override row shows
// where an alias comes from otherwise.
constexpr const char* kWorkspace =
    "telvo_url: https://svc.example.test:8443\n"
    "memberships:\n"
    "    - team_id: backend:example.test\n"
    "      alias: alice\n"
    "      workspace_id: ws-backend\n"
    "      cert_path: team-certs/backend__example.test.pem\n"
    "    - team_id: frontend:example.test\n"
    "      workspace_id: ws-frontend\n"
    "      cert_path: team-certs/frontend__example.test.pem\n";

// The active team here is what selects the backend membership when no override is given. It must
// also appear in the workspace memberships, or resolving fails as in the "gone:example.test" row.
constexpr const char* kTeams =
    "active_team: backend:example.test\n"
    "memberships:\n"
    "    - {team_id: backend:example.test, cert_path: team-certs/backend__example.test.pem}\n"
    "    - {team_id: frontend:example.test, cert_path: team-certs/frontend__example.test.pem}\n";

// The did, stable id and address differ on purpose from those in the certificates, so an expected
// value such as "ident-alice" or "cert-alice" shows which source supplied it.
constexpr const char* kIdentity =
    "did: did:key:zIdentity\n"
    "stable_id: did:vrel:identity\n"
    "address: example.test/ident-alice\n"
    "custody: Self\n"
    "lifetime: persistent\n"
    "registry_url: https://registry.example.test\n";

// Has its own stable id and address, which win over the identity file's. The global scope goes
// with the lifetime "persistent", which stays even in the row that has no identity file.
constexpr const char* kGlobalCert =
    R"({"version": 1, "certificate_id": "c1", "team_id": "backend:example.test",
        "team_did_key": "did:key:zTeam", "member_did_key": "did:key:zCert",
        "member_did_vrel": "did:vrel:cert", "member_address": "example.test/cert-alice",
        "alias": "alice", "identity_scope": "global", "issued_at": "2025-01-02T03:04:05Z",
        "signature": "x"})";

// Has neither a stable id nor an address. The address then comes from the identity file, but the
// stable id stays empty, and the lifetime becomes "ephemeral" although the identity file says
// "persistent".
constexpr const char* kLocalCert =
    R"({"version": 1, "certificate_id": "c2", "team_id": "backend:example.test",
        "team_did_key": "did:key:zTeam", "member_did_key": "did:key:zLocal",
        "alias": "alice", "identity_scope": "local", "issued_at": "2025-01-02T03:04:05Z",
        "signature": "x"})";

// Relative to the test directory, while the cert_path values in the YAML texts are relative to
// .vrel/ and so lack that first part.
constexpr const char* kBackendCertPath = ".vrel/team-certs/backend__example.test.pem";

// The files a row starts with. An empty optional means the file is not written, which is not the
// same as an empty text: for teams.yaml the first gives a load error, the second a complaint about
// a missing active_team. A row replaces just the members it names.
struct Layout {
  std::optional<std::string> workspace = kWorkspace;
  std::optional<std::string> teams = kTeams;
  std::optional<std::string> identity = kIdentity;
  // Holds the backend certificate alone, so choosing the frontend team runs without a certificate.
  // A row that sets this member replaces the whole map, and an empty one drops the certificate.
  std::map<std::string, std::string> files = {{kBackendCertPath, kGlobalCert}};
};

// The selection of the standard layout: backend team, global certificate, identity file.
Selection bound(const std::string& dir) {
  Selection s;
  s.working_dir = dir;
  s.workspace_path = dir + "/.vrel/workspace.yaml";
  // Host and port of the base URL, without the scheme.
  s.server_name = "svc.example.test:8443";
  s.base_url = "https://svc.example.test:8443";
  s.telvo_url = "https://svc.example.test:8443";
  s.team_id = "backend:example.test";
  s.workspace_id = "ws-backend";
  s.alias = "alice";
  // From the certificate; the identity file has "ident-alice" in its place.
  s.address = "example.test/cert-alice";
  s.domain = "example.test";
  s.did = "did:key:zCert";
  s.stable_id = "did:vrel:cert";
  // No row writes this file, so the path is expected even though there is no key at it. It is
  // empty when the identity file is absent.
  s.signing_key = dir + "/.vrel/signing.key";
  s.custody = "Self";
  s.lifetime = "persistent";
  s.registry_url = "https://registry.example.test";
  return s;
}

// Puts the row's directory into an expected message, since the temporary path is not known when
// the table is built. The search restarts at the front after each replacement, so dir must not
// contain the mark itself; 5 is the length of "{dir}".
std::string expand(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

// For a bound directory the rows fix the order of sources for the base URL: TELVO_URL first, then
// the argument, then telvo_url of the binding. For the person's data the certificate comes before
// the identity file.
TEST(SelectionTest, ResolveWorkspaceOrder) {
  struct Case {
    std::string name{};
    Layout layout{};
    std::optional<std::string> telvo_url_env{};
    std::string server_name{}, base_url{}, team_override{};
    bool allow_env = true;
    // A function rather than a value, because the expected paths contain the directory that is
    // created for the row.
    std::function<Selection(const std::string&)> want{};  // null when an error is expected
    std::string want_error{};                             // "{dir}" is the directory
    // Set where the end of the message is the JSON parser's own wording, which the test leaves
    // open.
    bool error_is_prefix = false;
  };
  // Used by two rows: without a binding, a damaged identity file gives this same message and not a
  // parse error. With a binding, the damage is reported.
  const std::string not_initialized =
      "current directory is not initialized for vrel; run `vrel init` here or start with "
      "`vrel run <provider>` in a TTY";
  std::vector<Case> cases = {
      {.name = "bound directory with its certificate", .layout = {}, .want = bound},
      {.name = "TELVO_URL overrides the base URL argument",
       .layout = {},
       .telvo_url_env = " https://env.example.test ",
       .base_url = "https://arg.example.test",
       .want =
           [](const std::string& dir) {
             // The variable wins over the argument, is trimmed, and also decides the server name.
             // The telvo_url field keeps the binding's value, so it can differ from base_url.
             Selection s = bound(dir);
             s.base_url = "https://env.example.test";
             s.server_name = "env.example.test";
             return s;
           }},
      {.name = "environment not allowed",
       .layout = {},
       .telvo_url_env = "https://env.example.test",
       .base_url = "https://arg.example.test",
       .allow_env = false,
       .want =
           [](const std::string& dir) {
             // TELVO_URL is set here too but must have no effect, which lets the argument win over
             // the binding's URL.
             Selection s = bound(dir);
             s.base_url = "https://arg.example.test";
             s.server_name = "arg.example.test";
             return s;
           }},
      {.name = "server name argument",
       .layout = {},
       .server_name = " named ",
       .want =
           [](const std::string& dir) {
             // A given name is trimmed and replaces only the server name; the base URL still comes
             // from the binding.
             Selection s = bound(dir);
             s.server_name = "named";
             return s;
           }},
      {.name = "team override ignoring case, without a certificate file",
       .layout = {},
       .team_override = " FRONTEND:example.test ",
       .want =
           [](const std::string& dir) {
             // The override is trimmed and matched without regard to case, and the result has the
             // membership's spelling. With no certificate for this team, the did, stable id and
             // address come from the identity file. With no alias in the membership,
             // "example.test/ident-alice" gives "ident-alice".
             Selection s = bound(dir);
             s.team_id = "frontend:example.test";
             s.workspace_id = "ws-frontend";
             s.alias = "ident-alice";
             s.address = "example.test/ident-alice";
             s.did = "did:key:zIdentity";
             s.stable_id = "did:vrel:identity";
             return s;
           }},
      {.name = "team override naming no membership",
       .layout = {},
       .team_override = "nope:example.test",
       .want_error = "team \"nope:example.test\" is not present in workspace memberships; "
                     "available: backend:example.test, frontend:example.test"},
      {.name = "ephemeral certificate keeps the stable id out",
       .layout = {.files = {{kBackendCertPath, kLocalCert}}},
       .want =
           [](const std::string& dir) {
             // The did comes from the certificate while the address falls back to the identity
             // file, so one result can mix both sources.
             Selection s = bound(dir);
             s.did = "did:key:zLocal";
             s.stable_id = "";
             s.lifetime = "ephemeral";
             s.address = "example.test/ident-alice";
             return s;
           }},
      {.name = "no identity file",
       .layout = {.identity = std::nullopt},
       .want =
           [](const std::string& dir) {
             // Only these three fields depend on the identity file here. The did, stable id,
             // address and lifetime stay as they were, because the certificate supplies them.
             Selection s = bound(dir);
             s.signing_key = s.custody = s.registry_url = "";
             return s;
           }},
      {.name = "damaged certificate file",
       .layout = {.files = {{kBackendCertPath, "{"}}},
       .want_error = "load active team certificate {dir}/.vrel/team-certs/"
                     "backend__example.test.pem: parse certificate ",
       .error_is_prefix = true},
      {.name = "identity only: standalone, TELVO_URL ignored",
       .layout = {.workspace = std::nullopt, .teams = std::nullopt, .files = {}},
       .telvo_url_env = "https://env.example.test",
       .want =
           [](const std::string& dir) {
             // Built from an empty Selection and not from bound(), so team, workspace, server name
             // and both URLs are expected to be empty even though TELVO_URL is set.
             Selection s;
             s.working_dir = dir;
             s.alias = "ident-alice";
             s.domain = "example.test";
             s.address = "example.test/ident-alice";
             s.did = "did:key:zIdentity";
             s.stable_id = "did:vrel:identity";
             s.signing_key = dir + "/.vrel/signing.key";
             s.custody = "Self";
             s.lifetime = "persistent";
             s.registry_url = "https://registry.example.test";
             return s;
           }},
      {.name = "nothing at all",
       .layout = {.workspace = std::nullopt, .teams = std::nullopt, .identity = std::nullopt},
       .want_error = not_initialized},
      {.name = "damaged identity without a binding",
       .layout = {.workspace = std::nullopt, .teams = std::nullopt, .identity = "did: [\n"},
       .want_error = not_initialized},
      {.name = "damaged identity with a binding",
       .layout = {.identity = "did: [x]\n"},
       .want_error = "invalid worktree identity: yaml: line 1: cannot unmarshal !!seq into string"},
      {.name = "active team joined here but missing from the binding",
       .layout = {.teams = "active_team: gone:example.test\nmemberships:\n"
                           "    - {team_id: gone:example.test, cert_path: x.pem}\n"},
       .want_error = "active team \"gone:example.test\" is not in memberships of "
                     ".vrel/workspace.yaml; run `vrel init` here to connect it, or `vrel id team "
                     "switch <team>` to a connected team"},
      {.name = "teams file without a document",
       .layout = {.teams = ""},
       .want_error = "worktree workspace binding is missing active_team membership"},
      {.name = "binding without telvo_url cannot load, even with TELVO_URL",
       .layout = {.workspace = "memberships:\n    - {team_id: backend:example.test, cert_path: "
                               "team-certs/backend__example.test.pem}\n"},
       .telvo_url_env = "https://env.example.test",
       .want_error = "invalid worktree workspace: workspace.yaml is missing telvo_url"},
      {.name = "binding without a document next to a valid teams file",
       .layout = {.workspace = "# empty\n"},
       .want_error = "worktree workspace binding is missing telvo_url"},
      {.name = "bare host name as base URL",
       .layout = {.workspace = "telvo_url: svc.example.test\nmemberships:\n"
                               "    - {team_id: backend:example.test, cert_path: c.pem}\n"},
       .want_error = "invalid base URL: invalid base URL \"svc.example.test\""},
      {.name = "binding without teams file or legacy active team",
       .layout = {.teams = std::nullopt},
       .want_error = "invalid worktree workspace: load teams state {dir}/.vrel/teams.yaml: no "
                     "such file or directory"},
      {.name = "strict reading refusal is wrapped",
       .layout = {.workspace = std::string(kWorkspace) + "server_url: x\n"},
       .want_error = "invalid worktree workspace: workspace.yaml uses removed server_url. Run "
                     "`vrel init` to reinitialize this worktree."},
  };
  // Each row gets its own directory and environment value, so no file or variable of one row can
  // decide the result of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.layout.workspace) dir.Write(".vrel/workspace.yaml", *c.layout.workspace);
    if (c.layout.teams) dir.Write(".vrel/teams.yaml", *c.layout.teams);
    if (c.layout.identity) dir.Write(".vrel/identity.yaml", *c.layout.identity);
    for (const auto& [rel, content] : c.layout.files) dir.Write(rel, content);
    ScopedEnv env("TELVO_URL", c.telvo_url_env);

    // The blanks around the path are there in every row, and working_dir is expected without them,
    // so trimming of the directory is checked throughout.
    auto got = ResolveWorkspace(c.server_name, " " + dir.path() + " ", c.base_url, c.team_override,
                                c.allow_env);
    // An empty function means that the row expects an error.
    if (c.want) {
      // An assertion and not an expectation, because the next line dereferences the result. A
      // failure here ends the whole test, so later rows do not run.
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want(dir.path()));
    } else {
      ASSERT_FALSE(got.has_value());
      // Must wait until the directory exists, since its path becomes part of the message.
      const std::string want = expand(c.want_error, dir.path());
      if (c.error_is_prefix) {
        EXPECT_TRUE(got.error().Message().starts_with(want)) << got.error().Message();
      } else {
        EXPECT_EQ(got.error().Message(), want);
      }
    }
  }
}

// An unbound directory's error says what to do next: inside a bound project, use that project's
// binding (not a second `vrel init`); with the local stack's registry exported, its own flow.
TEST(SelectionTest, NotInitializedNamesTheNextStep) {
  // A workspace file alone is enough for the search upwards to find a bound project; no teams file
  // or certificate is written.
  TempDir project;
  project.Write(".vrel/workspace.yaml", kWorkspace);
  // The file's content does not matter; writing it creates the subfolders that the first two rows
  // start from.
  project.Write("src/deep/keep.txt", "x");
  TempDir loose;
  // The second row also fixes the precedence: inside a bound project the advice names that project
  // even when a local registry is exported. Outside one, a loopback registry gives the `--alias`
  // advice with the trimmed URL, while a registry elsewhere gives the general text.
  struct Case {
    std::string name, dir;
    std::optional<std::string> registry;
    std::string want;
  } cases[] = {
      {"subfolder of a bound project", project.path() + "/src/deep", std::nullopt,
       "current directory is not initialized for vrel, but it is inside the project bound at " +
           project.path() + ": run vrel in " + project.path() +
           " (commands there use that binding); `vrel init` here would create a second identity"},
      {"the same with a trailing slash", project.path() + "/src/", "http://127.0.0.1:8081",
       "current directory is not initialized for vrel, but it is inside the project bound at " +
           project.path() + ": run vrel in " + project.path() +
           " (commands there use that binding); `vrel init` here would create a second identity"},
      {"local stack exported", loose.path(), " http://127.0.0.1:8081 ",
       "current directory is not initialized for vrel; run `vrel init --alias <name>` here to "
       "join the local stack's team at http://127.0.0.1:8081"},
      {"a registry elsewhere", loose.path(), "https://registry.example.test",
       "current directory is not initialized for vrel; run `vrel init` here or start with "
       "`vrel run <provider>` in a TTY"},
      {"nothing exported", loose.path(), std::nullopt,
       "current directory is not initialized for vrel; run `vrel init` here or start with "
       "`vrel run <provider>` in a TTY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("VRELID_REGISTRY_URL", c.registry);
    // Cleared so that a value in the environment of whoever runs the tests cannot influence the
    // result.
    ScopedEnv url("TELVO_URL", std::nullopt);
    auto got = ResolveWorkspace("", c.dir, "", "", true);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// A directory's record at the registry it was bound with follows the registry the environment
// names; a record at another registry keeps its own, and so does everything when the environment
// names none (or names no URL).
TEST(SelectionTest, FollowedRegistryURL) {
  // The two stacks differ in their port only, which is enough to make them different registries.
  const std::string old_stack = "http://127.0.0.1:41001";
  const std::string new_stack = "http://127.0.0.1:42002";
  const std::string elsewhere = "https://registry.example.test";
  struct Case {
    std::string name;
    std::optional<std::string> env;
    std::string recorded, bound, want;
  };
  const std::vector<Case> cases = {
      {"the bound registry moved", new_stack, old_stack, old_stack, new_stack},
      {"the same spelled otherwise", new_stack, " HTTP://127.0.0.1:41001/ ", old_stack, new_stack},
      {"a team at another registry", new_stack, elsewhere, old_stack, elsewhere},
      {"the environment names the recorded one", old_stack, old_stack, old_stack, old_stack},
      {"nothing exported", std::nullopt, old_stack, old_stack, old_stack},
      {"blank exported", "  ", old_stack, old_stack, old_stack},
      {"not a URL", "local", old_stack, old_stack, old_stack},
      {"nothing recorded", new_stack, "", old_stack, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("VRELID_REGISTRY_URL", c.env);
    // An empty record stays empty; the exported registry does not fill it in.
    EXPECT_EQ(FollowedRegistryURL(c.recorded, c.bound), c.want);
  }
}

TEST(SelectionTest, BaseURLChecks) {
  EXPECT_EQ(ValidateBaseURL("  ").error().Message(), "empty base URL");
  EXPECT_EQ(ValidateBaseURL(" /api ").error().Message(), "invalid base URL \"/api\"");
  EXPECT_EQ(ValidateBaseURL("https://").error().Message(), "invalid base URL \"https://\"");
  EXPECT_TRUE(ValidateBaseURL(" http://[::1]:8080/api ").has_value());
  // The host keeps its upper case and its port, while the scheme and path are dropped.
  EXPECT_EQ(*DeriveServerNameFromURL(" https://Svc.example.test:8443/api "),
            "Svc.example.test:8443");
  // An IPv6 host keeps its brackets, which separate the address from the port.
  EXPECT_EQ(*DeriveServerNameFromURL("http://[::1]:8080"), "[::1]:8080");
  // Here the message quotes the input with its blanks, unlike the one from ValidateBaseURL.
  EXPECT_EQ(DeriveServerNameFromURL(" svc ").error().Message(), "url missing host: \" svc \"");
}

}  // namespace
}  // namespace vrelconfig
