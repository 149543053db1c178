// The support bundle: secrets planted in every place it collects from never reach the encoded
// bytes; the key and string rules; the summary; and the leak scan that stops a write.
#include "diagnostics/support_bundle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/fs.h"
#include "base/strings.h"
#include "diagnostics/test_worktree.h"
#include "tests/support/scoped_env.h"

namespace {

using namespace diagnostics;
using nlohmann::ordered_json;

std::vector<std::string> reasonsAt(const ordered_json& report, const std::string& field) {
  std::vector<std::string> out;
  for (const auto& r : report["redactions"]) {
    if (r["field"] == field) out.push_back(r["reason"]);
  }
  return out;
}

TEST(SupportBundle, PlantedSecretsNeverReachTheBundle) {
  diagtest::TestWorktree w;
  w.telvo_url = "https://svcuser:svc-password@svc.example:8443/api?token=query-secret#frag-secret";
  w.WriteGood();
  std::string ws = w.dir.Read(".vrel/workspace.yaml");
  w.dir.Write(".vrel/workspace.yaml",
              ws + "api_key: vrel_key_PLANTEDapiKEY0123456789\nhostname: build-host\n");
  w.WriteIdentity(w.MemberDID(), diagtest::kAddress, "persistent",
                  "https://reguser:reg-password@registry.example/v1?sig=reg-query#reg-frag");
  testsupport::ScopedEnv env("VRELID_REGISTRY_URL",
                             "https://envuser:env-password@registry.example/?k=env-query");

  DoctorOptions o;
  o.categories = AllDoctorCategories();
  o.mode = "offline";
  o.working_dir = w.dir.path();
  auto bundle = BuildDoctorSupportBundle(o);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().Message();
  std::string bytes = MarshalDoctorJSON(bundle->report);

  std::string key_file = base::ReadFile(w.Path(".vrel/signing.key")).value();
  std::string cert_file =
      base::ReadFile(w.Path(std::string(".vrel/") + diagtest::kCertRel)).value();
  auto cert = vrelid::LoadTeamCertificate(w.Path(std::string(".vrel/") + diagtest::kCertRel));
  ASSERT_TRUE(cert.has_value());
  const std::vector<std::string> planted = {
      "vrel_key_PLANTEDapiKEY0123456789",
      "svc-password",
      "query-secret",
      "frag-secret",
      "reg-password",
      "reg-query",
      "reg-frag",
      "env-password",
      "env-query",
      cert->signature,
      base::Trimmed(key_file).substr(40, 20),  // a piece of the key's base64 body
  };
  for (const auto& s : planted) {
    EXPECT_EQ(bytes.find(s), std::string::npos) << "leaked: " << s;
  }
  EXPECT_TRUE(ScanDoctorSupportBundleBytes(bytes, bundle->secrets).has_value());

  // What was collected, in order.
  std::vector<std::string> reasons;
  for (const auto& s : bundle->secrets) reasons.push_back(s.reason);
  EXPECT_EQ(reasons,
            (std::vector<std::string>{"api_key", "url_userinfo", "url_query", "url_fragment",
                                      "url_with_credentials", "raw_team_certificate",
                                      "certificate_signature", "url_userinfo", "url_query",
                                      "url_fragment", "url_with_credentials", "url_userinfo",
                                      "url_query", "url_with_credentials", "secret_key_material"}));
  EXPECT_EQ(bundle->secrets[5].value, base::Trimmed(cert_file));

  // The bundle's own record.
  const ordered_json& sb = bundle->report["support_bundle"];
  EXPECT_EQ(sb["schema"], "support_bundle.v1");
  EXPECT_EQ(sb["generated_by"], "vrel doctor support-bundle");
  EXPECT_EQ(sb["safe_to_share"], true);
  const ordered_json& meta = sb["local_metadata"];
  EXPECT_EQ(meta["telvo_url"], "https://svc.example:8443/api");
  EXPECT_EQ(meta["registry_url"], "https://registry.example/v1");
  EXPECT_EQ(meta["team_id"], diagtest::kTeamID);
  EXPECT_EQ(meta["identity_scope"], "global");
  EXPECT_EQ(meta["signing_key_present"], true);
  EXPECT_EQ(meta["hostname"], "build-host");
  EXPECT_EQ(meta["certificate"]["member_did_vrel"], diagtest::kStableID);
  EXPECT_EQ(sb["redaction_summary"]["count"], bundle->report["redactions"].size());
  // The member order of the report: the bundle record after the redactions.
  std::vector<std::string> keys;
  for (auto it = bundle->report.begin(); it != bundle->report.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "generated_at", "status", "mode", "subject",
                                            "checks", "redactions", "support_bundle"}));
}

TEST(SupportBundle, KeyAndStringRules) {
  ordered_json report = {
      {"redactions",
       ordered_json::array({{{"field", "signing_key"}, {"reason", "secret_key_material"}}})},
      {"detail",
       {{"token", ""},
        {"access_token", "abc"},
        {"client_secret", "x"},
        {"secret_token", "y"},
        {"private_key_path", "/k"},
        {"signing_key_present", true},
        {"Set-Cookie", "c=1"},
        {"url", "https://u:p@h.example:8080/path/x?q=1"},
        {"plain_url", "https://h.example:8080/path"},
        {"header", "Authorization: Bearer zzz"},
        {"pem", "-----BEGIN ED25519 PRIVATE KEY-----\nAAAA\n-----END ED25519 PRIVATE KEY-----"},
        {"nested", ordered_json::array({"the LONGSECRETVALUE-1234567890 and SHORT1"})}}}};
  std::vector<DoctorKnownSecret> secrets = {
      {"SHORT1", "short"}, {"LONGSECRETVALUE-1234567890", "long"}, {"abc", "three"}};
  RedactDoctorSupportBundle(secrets, report);
  const ordered_json& d = report["detail"];
  EXPECT_EQ(d["token"], "[REDACTED]");
  EXPECT_TRUE(reasonsAt(report, "$.detail.token").empty());
  EXPECT_EQ(reasonsAt(report, "$.detail.access_token"), std::vector<std::string>{"credential"});
  EXPECT_EQ(reasonsAt(report, "$.detail.client_secret"), std::vector<std::string>{"secret"});
  EXPECT_EQ(reasonsAt(report, "$.detail.secret_token"), std::vector<std::string>{"credential"});
  EXPECT_EQ(reasonsAt(report, "$.detail.private_key_path"), std::vector<std::string>{"secret"});
  EXPECT_EQ(reasonsAt(report, "$.detail.Set-Cookie"), std::vector<std::string>{"cookie"});
  EXPECT_EQ(d["signing_key_present"], true);
  EXPECT_EQ(d["url"], "https://h.example:8080/path/x");
  EXPECT_EQ(reasonsAt(report, "$.detail.url"), std::vector<std::string>{"url_credentials"});
  EXPECT_EQ(d["plain_url"], "https://h.example:8080/path");
  EXPECT_EQ(d["header"], "[REDACTED]");
  EXPECT_EQ(d["pem"], "[REDACTED]");
  EXPECT_EQ(reasonsAt(report, "$.detail.pem"), std::vector<std::string>{"credential_pattern"});
  // Longest first: the long secret goes whole, then the short one.
  EXPECT_EQ(d["nested"][0], "the [REDACTED] and [REDACTED]");
  EXPECT_EQ(reasonsAt(report, "$.detail.nested[0]"), (std::vector<std::string>{"long", "short"}));
  EXPECT_EQ(report["redactions"][0]["field"], "signing_key");
}

// Credentials written inside longer text: error messages, logs, lists of URLs.
TEST(SupportBundle, CredentialsInsideLongerStrings) {
  struct Case {
    std::string in, want;
    bool redacted;
  };
  const std::vector<Case> cases = {
      {"dial postgres://admin:hunter2@db.internal:5432/app failed",
       "dial postgres://[REDACTED]@db.internal:5432/app failed", true},
      {"connect user:pw@host.example refused", "connect [REDACTED]@host.example refused", true},
      {"GET \"https://tok@svc.example/api\": 401",
       "GET \"https://[REDACTED]@svc.example/api\": 401", true},
      {"tried [https://a:b@x.example, http://c:d@y.example]",
       "tried [https://[REDACTED]@x.example, http://[REDACTED]@y.example]", true},
      {"see http://user:pw@host/x for details", "see http://[REDACTED]@host/x for details", true},
      {"http://user:pw@host/x", "http://host/x", true},
      {"(at https://u:p@h.example:8080/p)", "(at https://[REDACTED]@h.example:8080/p)", true},
      {"fetch=https://u:p@h.example/x failed", "fetch=https://[REDACTED]@h.example/x failed", true},
      {"url:http://u:p@h.example", "url:http://[REDACTED]@h.example", true},
      {"redirect https://svc.example/login/http://u:p@h.example/x",
       "redirect https://svc.example/login/http://[REDACTED]@h.example/x", true},
      {"both http://a:b@x.example|ftp://c:d@y.example/",
       "both http://[REDACTED]@x.example|ftp://[REDACTED]@y.example/", true},
      // A password may hold any sub-delimiter (! $ & ' ( ) * + , ; =), and a raw "@".
      {"GET https://admin:pa;ss123@svc.example/x failed",
       "GET https://[REDACTED]@svc.example/x failed", true},
      {"GET https://admin:pa,ss@svc.example/x failed",
       "GET https://[REDACTED]@svc.example/x failed", true},
      {"GET https://admin:pa(ss)123@svc.example/x failed",
       "GET https://[REDACTED]@svc.example/x failed", true},
      {"GET https://admin:pa'ss123@svc.example/x failed",
       "GET https://[REDACTED]@svc.example/x failed", true},
      {"GET https://u:!$&'()*+,;=%41~@svc.example/x", "GET https://[REDACTED]@svc.example/x", true},
      {"GET https://u:p@ss@svc.example/x", "GET https://[REDACTED]@svc.example/x", true},
      {"connect admin:pa;ss(1)@db.example refused", "connect [REDACTED]@db.example refused", true},
      {"token tok@svc in https://svc.example", "token tok@svc in https://svc.example", false},
      {"mail alice@example.test about https://svc.example/a@b",
       "mail alice@example.test about https://svc.example/a@b", false},
      {"did:vrel:abc and example.test/alice", "did:vrel:abc and example.test/alice", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    ordered_json report = {{"detail", {{"message", c.in}}}};
    RedactDoctorSupportBundle({}, report);
    EXPECT_EQ(report["detail"]["message"], c.want);
    EXPECT_EQ(
        reasonsAt(report, "$.detail.message"),
        c.redacted ? std::vector<std::string>{"url_credentials"} : std::vector<std::string>{});
  }
}

// A known secret is removed whole before any URL is rewritten, whatever characters it holds.
TEST(SupportBundle, KnownSecretsWithDelimitersAreRemovedWhole) {
  const std::vector<DoctorKnownSecret> secrets = {{"s3cr;et(1)'x,y", "api_key"}};
  struct Case {
    std::string in, want;
  } cases[] = {
      {"token s3cr;et(1)'x,y rejected", "token [REDACTED] rejected"},
      {"GET https://admin:s3cr;et(1)'x,y@svc.example/x failed",
       "GET https://[REDACTED]@svc.example/x failed"},
      {"GET https://svc.example/x?k=s3cr;et(1)'x,y failed",
       "GET https://svc.example/x?k=[REDACTED] failed"},
      {"see (s3cr;et(1)'x,y)", "see ([REDACTED])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    ordered_json report = {{"detail", {{"message", c.in}}}};
    RedactDoctorSupportBundle(secrets, report);
    std::string out = report["detail"]["message"];
    EXPECT_EQ(out, c.want);
    for (std::string_view piece : {"s3cr", "et(1)", "'x", ",y"}) {
      EXPECT_EQ(out.find(piece), std::string::npos) << piece;
    }
    auto reasons = reasonsAt(report, "$.detail.message");
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), "api_key"), reasons.end());
  }
}

// URLs inside free text keep their query and fragment keys; every value is replaced, whatever
// the key is called.
TEST(SupportBundle, URLParameterValuesInText) {
  struct Case {
    std::string in, want;
    std::vector<std::string> reasons;
  };
  const std::vector<std::string> query{"url_query"};
  const std::vector<Case> cases = {
      {"GET https://h.example/x?token=QTOKEN1&a=b failed",
       "GET https://h.example/x?token=[REDACTED]&a=[REDACTED] failed", query},
      {"back to https://h.example/cb#access_token=FTOKEN2&state=s",
       "back to https://h.example/cb#access_token=[REDACTED]&state=[REDACTED]", query},
      {"call http://127.0.0.1:9/v1?api_key=AKEY3", "call http://127.0.0.1:9/v1?api_key=[REDACTED]",
       query},
      {"both https://h.example/?t=1#f=2 and https://i.example/?u=3",
       "both https://h.example/?t=[REDACTED]#f=[REDACTED] and https://i.example/?u=[REDACTED]",
       query},
      {"bare https://h.example/x?OPAQUE#FRAG", "bare https://h.example/x?[REDACTED]#[REDACTED]",
       query},
      {"empty https://h.example/x?k=&j#", "empty https://h.example/x?k=&[REDACTED]#", query},
      {"(see https://h.example/x?sig=S1,S2)", "(see https://h.example/x?sig=[REDACTED])", query},
      {"GET \"https://h.example/x?token=Q\": 401",
       "GET \"https://h.example/x?token=[REDACTED]\": 401", query},
      {"redirect https://svc.example/login?next=http://u:p@h.example/x?t=1",
       "redirect https://svc.example/login?next=[REDACTED]",
       {"url_credentials", "url_query"}},
      {"https://u:p@h.example/x?token=Q", "https://h.example/x", {"url_credentials"}},
      {"plain https://h.example/x and a?b=c", "plain https://h.example/x and a?b=c", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    ordered_json report = {{"detail", {{"message", c.in}}}};
    RedactDoctorSupportBundle({}, report);
    EXPECT_EQ(report["detail"]["message"], c.want);
    EXPECT_EQ(reasonsAt(report, "$.detail.message"), c.reasons);
  }
}

// A URL the environment sets for the commands is a known secret of the bundle too, and the
// bundle file is private whatever mode a file already at its path had.
TEST(SupportBundle, EnvironmentURLAndFileMode) {
  diagtest::TestWorktree w;
  w.WriteGood();
  testsupport::ScopedEnv telvo("TELVO_URL", "http://127.0.0.1:9/api?token=ENVTOKEN9#frag=ENVFRAG9");
  auto secrets = CollectDoctorKnownSecrets(w.dir.path());
  auto has = [&](const std::string& v) {
    return std::any_of(secrets.begin(), secrets.end(), [&](const auto& s) { return s.value == v; });
  };
  EXPECT_TRUE(has("token=ENVTOKEN9"));
  EXPECT_TRUE(has("frag=ENVFRAG9"));

  DoctorOptions o;
  o.categories = AllDoctorCategories();
  o.mode = "offline";
  o.working_dir = w.dir.path();
  auto bundle = BuildDoctorSupportBundle(o);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().Message();
  testsupport::TempDir out("vrel-bundle");
  out.Write("bundle.json", "old, readable by all");
  std::filesystem::permissions(out.Join("bundle.json"), std::filesystem::perms(0644));
  auto wrote = WriteDoctorSupportBundleFile(out.Join("bundle.json"), *bundle);
  ASSERT_TRUE(wrote.has_value()) << wrote.error().Message();
  EXPECT_EQ(out.Mode("bundle.json"), 0600u);
  std::string bytes = out.Read("bundle.json");
  EXPECT_EQ(bytes.find("ENVTOKEN9"), std::string::npos);
  EXPECT_EQ(bytes.find("ENVFRAG9"), std::string::npos);
  EXPECT_EQ(bytes.find("old, readable"), std::string::npos);
}

// A cert_path naming a file outside .vrel/ (state that came with a clone) is not read at all.
TEST(SupportBundle, CertificateOutsideVrelIsNotRead) {
  diagtest::TestWorktree w;
  w.WriteGood();
  std::string inside = w.Path(std::string(".vrel/") + diagtest::kCertRel);
  std::string outside = w.Path("elsewhere.pem");
  std::filesystem::rename(inside, outside);
  w.dir.Write(".vrel/workspace.yaml", "telvo_url: " + w.telvo_url +
                                          "\nmemberships:\n    - team_id: " + diagtest::kTeamID +
                                          "\n      alias: alice\n      workspace_id: ws-1\n"
                                          "      cert_path: " +
                                          outside + "\n");
  ordered_json meta = CollectDoctorSupportBundleLocalMetadata(w.dir.path());
  EXPECT_EQ(meta["team_certificate_present"], false) << meta.dump(2);
  EXPECT_FALSE(meta.contains("certificate"));
  std::string text = base::ReadFile(outside).value();
  for (const auto& s : CollectDoctorKnownSecrets(w.dir.path())) {
    EXPECT_NE(s.value, text) << s.reason;
  }
}

TEST(SupportBundle, ShortValuesAreNeverCollected) {
  diagtest::TestWorktree w;
  w.WriteGood();
  w.dir.Write(".vrel/workspace.yaml", w.dir.Read(".vrel/workspace.yaml") + "api_key: abc\n");
  for (const auto& s : CollectDoctorKnownSecrets(w.dir.path())) EXPECT_NE(s.value, "abc");
}

TEST(SupportBundle, DuplicatesAreListedOnceAndCounted) {
  ordered_json report = {
      {"redactions",
       ordered_json::array({{{"field", "signing_key"}, {"reason", "secret_key_material"}},
                            {{"field", " signing_key "}, {"reason", "secret_key_material"}},
                            {{"field", ""}, {"reason", "x"}}})},
      {"a", {{"token", "t1"}}}};
  RedactDoctorSupportBundle({}, report);
  EXPECT_EQ(report["redactions"].size(), 2u);
}

TEST(SupportBundle, LeakScanStopsTheWrite) {
  testsupport::TempDir dir("vrel-bundle");
  DoctorSupportBundle b;
  b.report = {{"checks", ordered_json::array({{{"note", "leaked vrel_key_ABCDEFGH here"}}})}};
  b.secrets = {{"vrel_key_ABCDEFGH", "api_key"}};
  auto r = WriteDoctorSupportBundleFile(dir.Join("bundle.json"), b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "support bundle redaction failed for api_key");
  EXPECT_FALSE(dir.Exists("bundle.json"));

  // A secret of several lines is found in its JSON-escaped form too.
  std::string pem = "-----BEGIN X-----\nAAAABBBB\n-----END X-----";
  b.report = {{"v", pem}};
  b.secrets = {{pem, "secret_key_material"}};
  r = WriteDoctorSupportBundleFile(dir.Join("bundle.json"), b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "support bundle redaction failed for secret_key_material");

  b.report = {{"v", "clean"}};
  ASSERT_TRUE(WriteDoctorSupportBundleFile(dir.Join("bundle.json"), b).has_value());
  EXPECT_EQ(dir.Read("bundle.json"), "{\n  \"v\": \"clean\"\n}\n");
  EXPECT_EQ(dir.Mode("bundle.json"), 0600u);
}

// A service URL with a user name or a fragment: the short pieces it hides ("user", "team") are
// also words of the report's own member names; the bundle is still redacted and written.
TEST(SupportBundle, ServiceURLWithUserInfoOrFragmentIsWritten) {
  for (std::string url : {"http://user@127.0.0.1:9", "http://127.0.0.1:9/#team",
                          "http://user:hunter2@127.0.0.1:9/?team=1#team"}) {
    SCOPED_TRACE(url);
    diagtest::TestWorktree w;
    w.telvo_url = url;
    w.WriteGood();
    DoctorOptions o;
    o.categories = AllDoctorCategories();
    o.mode = "offline";
    o.working_dir = w.dir.path();
    auto bundle = BuildDoctorSupportBundle(o);
    ASSERT_TRUE(bundle.has_value()) << bundle.error().Message();
    testsupport::TempDir out("vrel-bundle");
    auto wrote = WriteDoctorSupportBundleFile(out.Join("bundle.json"), *bundle);
    ASSERT_TRUE(wrote.has_value()) << wrote.error().Message();
    std::string bytes = out.Read("bundle.json");
    EXPECT_EQ(bytes.find("user@"), std::string::npos);
    EXPECT_EQ(bytes.find("hunter2"), std::string::npos);
    EXPECT_EQ(bytes.find("#team"), std::string::npos);
    std::string shown = bundle->report["support_bundle"]["local_metadata"]["telvo_url"];
    EXPECT_TRUE(shown == "http://127.0.0.1:9" || shown == "http://127.0.0.1:9/") << shown;
  }

  // A known secret in a value is still found, whatever the member is called.
  DoctorSupportBundle b;
  b.report = {{"removed_userinfo", true}, {"note", "sent as user"}};
  b.secrets = {{"user", "url_userinfo"}};
  testsupport::TempDir out("vrel-bundle");
  auto r = WriteDoctorSupportBundleFile(out.Join("bundle.json"), b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "support bundle redaction failed for url_userinfo");
  b.report = {{"removed_userinfo", true},
              {"redactions", ordered_json::array({{{"field", "$.user"}, {"reason", "x"}}})}};
  EXPECT_TRUE(WriteDoctorSupportBundleFile(out.Join("bundle.json"), b).has_value());
}

}  // namespace
