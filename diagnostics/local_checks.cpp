// The "local" category: the worktree's files under .vrel/ (workspace binding, team state,
// active membership, team certificate, signing key, identity file) checked against each other,
// offline and read-only. A failed input makes the checks that need it "blocked" with the failed
// check as prerequisite, so the report always lists the same checks for the same shape of state.
#include <sys/stat.h>

#include <cerrno>

#include "base/fs.h"
#include "base/strings.h"
#include "diagnostics/runner.h"
#include "diagnostics/state.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_certs.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"

namespace diagnostics {

namespace {

using nlohmann::json;

// What the local checks have learned so far. The optional members and the empty strings double as
// signals: a value is stored only once its source has been read, and later checks report "blocked"
// when the value they need is still unset.
struct DoctorLocalState {
  std::string working_dir;
  // Starts as the default location and is replaced by the path the loader reports once the binding
  // has parsed.
  std::string workspace_path;
  std::optional<vrelconfig::WorktreeWorkspace> workspace;
  // Unset when the team state could not be loaded; the checks then treat it like a blank
  // active_team.
  std::optional<vrelconfig::TeamState> team_state;
  // A copy of the active team's entry, set only when both the binding and the team state loaded
  // and the two agree on a team.
  std::optional<vrelconfig::WorktreeMembership> membership;
  // Resolved path of the certificate. Empty means there is no active membership or its cert_path
  // is blank.
  std::string cert_path;
  // Set as soon as the file parses. A wrong team, alias or signature does not clear it, so the
  // signing-key and identity comparisons still run against it.
  std::optional<vrelid::TeamCertificate> cert;
  std::string signing_key_path;
  // Empty until the key file has parsed; signingKeyChecks uses that emptiness to block the
  // comparison with the certificate.
  std::string signing_key;
  // The did:key derived from signing_key, filled together with it.
  std::string signing_key_did;
  std::string identity_path;
  // Set before identityCoherenceChecks, which dereferences it without a test.
  std::optional<vrelconfig::WorktreeIdentity> identity;
};

// stat(2) as an error value: nothing for a present file, the not-exist error or another one.
std::optional<base::Error> statError(const std::string& path) {
  struct stat sb;
  // stat follows symbolic links, so a dangling link counts as not existing. It also needs no read
  // permission on the file itself: an unreadable file passes here and fails later, when it is
  // loaded.
  if (::stat(path.c_str(), &sb) == 0) return std::nullopt;
  return base::PathErrorOf("stat", path, errno);
}

// Maps a lifetime to the scope word shown in reports. It ignores case and outer blanks, and
// anything other than "persistent" or "global", the empty string included, becomes "local". The
// result is for display only; the checks compare the trimmed lifetimes themselves.
std::string scopeWord(std::string_view lifetime) {
  std::string l = base::ToLowerASCII(base::TrimSpace(lifetime));
  return (l == "persistent" || l == "global") ? "global" : "local";
}

}  // namespace

// Fills in the report when the workspace binding exists but does not parse. The signing key's
// exists and parse checks and the parse check of identity.yaml are left out on purpose, because
// RunLocalChecks still runs those from their files; listing them here would report them twice.
void DoctorRunner::AddWorkspaceDependentBlockedChecks(std::string_view path,
                                                      std::string_view prerequisite) {
  // The order is that of a normal run. Both identity_yaml entries at the end are listed because,
  // without a certificate, it is unknown whether the identity is local or global and so which of
  // the two would apply.
  static const char* const kIDs[] = {
      "local.workspace.telvo_url_syntax",
      "local.teams.active_team",
      "local.workspace.active_membership",
      "local.workspace.active_membership.workspace_id",
      "local.workspace.membership_cert_path",
      "local.team_certificate.exists",
      "local.team_certificate.parse",
      "local.team_certificate.team_matches_workspace",
      "local.team_certificate.alias_matches_workspace",
      "local.team_certificate.identity_scope_valid",
      "local.team_certificate.team_did_key_valid",
      "local.team_certificate.signature_valid",
      "local.signing_key.matches_certificate",
      "local.identity_yaml.local_not_required",
      "local.identity_yaml.global_exists",
  };
  for (const char* id : kIDs) {
    Add(BlockedLocalCheck(id, "This check requires a parsed workspace binding.", prerequisite,
                          LocalPathTarget(path)));
  }
  // The identity comparisons come last here too, with the same prerequisite but without a path as
  // target.
  AddIdentityDependentBlockedChecks(prerequisite);
}

// Called from each early exit of certificateChecks, so that the checks on the certificate's
// contents still appear. The prerequisite may itself be one of the ids below.
void DoctorRunner::AddCertificateDependentBlockedChecks(std::string_view prerequisite) {
  static const char* const kIDs[] = {
      "local.team_certificate.parse",
      "local.team_certificate.team_matches_workspace",
      "local.team_certificate.alias_matches_workspace",
      "local.team_certificate.identity_scope_valid",
      "local.team_certificate.team_did_key_valid",
      "local.team_certificate.signature_valid",
  };
  for (const char* id : kIDs) {
    // A failed check must not also be listed as blocked by itself. With
    // "local.team_certificate.parse" as prerequisite, its failure is already in the report and the
    // other five are added; with "local.team_certificate.exists", all six are.
    if (prerequisite == id) continue;
    Add(BlockedLocalCheck(id, "This check requires a parsed active team certificate.", prerequisite,
                          std::nullopt));
  }
}

// Stands in for identityCoherenceChecks and identityRegistryChecks when no identity can be
// compared with a certificate.
void DoctorRunner::AddIdentityDependentBlockedChecks(std::string_view prerequisite) {
  // The stable_id and custody entries are listed whatever the certificate's lifetime is, while
  // identityCoherenceChecks reports them only for a persistent one.
  static const char* const kIDs[] = {
      "local.identity_yaml.identity_scope_matches_certificate",
      "local.identity_yaml.did_matches_certificate",
      "local.identity_yaml.address_matches_certificate",
      "local.identity_yaml.stable_id_present",
      "local.identity_yaml.custody_present",
      "local.identity_yaml.registry_url_syntax",
      "local.registry_url.local_coherence",
  };
  for (const char* id : kIDs) {
    Add(BlockedLocalCheck(id, "This check requires parsed prerequisite local identity state.",
                          prerequisite, std::nullopt));
  }
}

namespace {

// Runs the checks that share one DoctorLocalState. The methods depend on call order:
// workspaceChecks finds the certificate path, certificateChecks loads the certificate, and the
// signing-key and identity checks read it. Runner and state are held by reference and must outlive
// the object.
class LocalChecks {
 public:
  LocalChecks(DoctorRunner& r, DoctorLocalState& st) : r_(r), st_(st) {}

  void workspaceChecks();
  void certificateChecks();
  void certificateContentChecks();
  void signingKeyFileChecks();
  void signingKeyChecks();
  void identityFileOnlyChecks();
  void identityChecks();

 private:
  void identityCoherenceChecks(const std::string& lifetime);
  void identityRegistryChecks();
  // False as long as no certificate has parsed. The match is exact after trimming, so "Persistent"
  // does not count. signingKeyFileChecks uses it to decide whether a key problem also gets a
  // review handoff.
  bool persistentCert() const {
    return st_.cert && base::TrimSpace(st_.cert->lifetime) == "persistent";
  }

  DoctorRunner& r_;
  DoctorLocalState& st_;
};

// Needs st_.workspace to be set. The URL and active-team steps are independent of each other; the
// workspace id and certificate path both need the membership. The lasting result is st_.cert_path,
// which certificateChecks reads.
void LocalChecks::workspaceChecks() {
  const vrelconfig::WorktreeWorkspace& ws = *st_.workspace;
  DoctorTarget ws_target{"workspace", st_.workspace_path, DoctorAbbreviateHome(st_.workspace_path)};

  // 1. The service URL.
  if (auto n = NormalizeLocalURLForDoctor(ws.telvo_url); !n) {
    // A bad URL does not end the method, since nothing below depends on it.
    r_.Add(WithTarget(
        LocalCheck("local.workspace.telvo_url_syntax", kStatusFail,
                   "Workspace telvo_url is not a valid local URL value.",
                   "Update " + vrelconfig::WorktreeDisplayPath(vrelconfig::kWorkspaceFileName) +
                       " with a valid http(s) telvo_url.",
                   {{"error", n.error().Message()}}),
        ws_target));
  } else {
    DoctorCheck c = LocalCheck("local.workspace.telvo_url_syntax", kStatusOK,
                               "Workspace telvo_url is present and syntactically valid.", "",
                               DoctorURLDetail("telvo_url", *n));
    c.target = ws_target;
    // A URL can be valid and still not be in its normalized form. The check stays ok then, and
    // only carries the offer of a rewrite.
    if (n->NeedsRewrite()) c.fix = SafeDoctorFixInfo(c.id);
    r_.Add(std::move(c));
  }

  // 2. The active team.
  std::string active = st_.team_state ? base::Trimmed(st_.team_state->active_team) : "";
  // active is empty both when the team state did not load and when active_team is blank, so the
  // two cases give the same failure.
  if (!active.empty()) {
    r_.Add(WithTarget(LocalCheck("local.teams.active_team", kStatusOK,
                                 "teams.yaml active_team is present.", "", {{"team_id", active}}),
                      TypedTarget("team", active)));
  } else {
    DoctorCheck c = LocalPathCheck(
        "local.teams.active_team", kStatusFail, vrelconfig::TeamStatePath(st_.working_dir),
        "teams.yaml active_team is missing.",
        "Recreate or repair " + vrelconfig::WorktreeDisplayPath(vrelconfig::kTeamsFileName) + ".");
    c.fix = SafeDoctorFixInfo(c.id);
    r_.Add(std::move(c));
  }

  // 3. The active membership.
  if (!st_.membership) {
    // Reached when the active team has no entry in the workspace memberships, and also when there
    // is no active team to look up.
    DoctorCheck c =
        LocalCheck("local.workspace.active_membership", kStatusFail,
                   "teams.yaml active_team is not present in workspace memberships.",
                   "Run `vrel id team switch <team>` or reinitialize the workspace binding.");
    c.target = DoctorTarget{"team", active, ""};
    // The fix is offered only when there is a team name to work from. Without one, the active-team
    // failure above already carries its own.
    if (!active.empty()) c.fix = SafeDoctorFixInfo(c.id);
    r_.Add(std::move(c));
    // Both remaining steps read fields of the membership. They are reported as blocked so that
    // their ids stay in the report.
    for (const char* id : {"local.workspace.active_membership.workspace_id",
                           "local.workspace.membership_cert_path"}) {
      r_.Add(BlockedLocalCheck(id, "Active membership could not be selected.",
                               "local.workspace.active_membership", std::nullopt));
    }
    // st_.cert_path stays empty, but certificateChecks tests the membership first and names that
    // as the cause.
    return;
  }
  const vrelconfig::WorktreeMembership& m = *st_.membership;
  std::string team = base::Trimmed(m.team_id);
  r_.Add(WithTarget(LocalCheck("local.workspace.active_membership", kStatusOK,
                               "Workspace active membership is present.", "",
                               {{"team_id", team}, {"alias", base::Trimmed(m.alias)}}),
                    TypedTarget("team", team)));

  // 4. The workspace id.
  std::string wid = base::Trimmed(m.workspace_id);
  // Only the form of the id is judged. The server_existence_checked detail tells the reader that
  // ok does not mean the server knows this workspace.
  if (ValidLocalWorkspaceID(wid)) {
    r_.Add(
        WithTarget(LocalCheck("local.workspace.active_membership.workspace_id", kStatusOK,
                              "Active membership workspace_id is present and locally well formed.",
                              "", {{"workspace_id", wid}, {"server_existence_checked", false}}),
                   TypedTarget("workspace", wid)));
  } else {
    // The method goes on after this failure, because the certificate path does not depend on the
    // workspace id.
    r_.Add(WithTarget(
        LocalCheck("local.workspace.active_membership.workspace_id", kStatusFail,
                   "Active membership workspace_id is missing or malformed locally.",
                   "Reinitialize the workspace binding or restore the server-issued workspace_id.",
                   {{"workspace_id", wid}}),
        TypedTarget("workspace", wid)));
  }

  // 5. The certificate path.
  std::string cert_path = base::Trimmed(m.cert_path);
  if (cert_path.empty()) {
    r_.Add(WithTarget(
        LocalCheck("local.workspace.membership_cert_path", kStatusFail,
                   "Active membership cert_path is missing.",
                   "Reinitialize the workspace binding or restore the team certificate path."),
        TypedTarget("team", team)));
    // Leaving st_.cert_path empty is what makes certificateChecks block with this check as
    // prerequisite.
    return;
  }
  st_.cert_path = ResolveWorkspaceCertificatePath(st_.working_dir, cert_path);
  // Here ok means only that a path is configured; its location and the file itself are examined in
  // certificateChecks. The target shows the resolved path, the detail the value as written in the
  // binding.
  r_.Add(LocalPathCheck("local.workspace.membership_cert_path", kStatusOK, st_.cert_path,
                        "Active membership cert_path is present.", "", {{"cert_path", cert_path}}));
}

// A chain of gates: membership, configured path, location, presence, parsing. The first one that
// fails is reported, the rest are added as blocked, and the method returns. st_.cert is therefore
// set only when all of them pass.
void LocalChecks::certificateChecks() {
  if (!st_.membership) {
    r_.Add(BlockedLocalCheck("local.team_certificate.exists",
                             "Certificate path depends on the active membership.",
                             "local.workspace.active_membership", std::nullopt));
    // The content checks name the exists check, which in turn names the active membership, so a
    // reader follows the prerequisites back to the cause.
    r_.AddCertificateDependentBlockedChecks("local.team_certificate.exists");
    return;
  }
  if (st_.cert_path.empty()) {
    r_.Add(BlockedLocalCheck("local.team_certificate.exists",
                             "Certificate path is missing from the active membership.",
                             "local.workspace.membership_cert_path", std::nullopt));
    // Here the content checks point straight at the missing cert_path. That id is not in the
    // helper's own list, so all six entries are added.
    r_.AddCertificateDependentBlockedChecks("local.workspace.membership_cert_path");
    return;
  }
  // The location is tested before the file is touched, so a cert_path that leads out of the state
  // directory is neither inspected nor loaded.
  if (auto in_vrel = vrelconfig::TeamCertificateFile(st_.working_dir, st_.membership->cert_path);
      !in_vrel) {
    r_.Add(LocalPathCheck("local.team_certificate.exists", kStatusFail, st_.cert_path,
                          "Active team certificate path leads outside " +
                              std::string(vrelconfig::kStateDirName) + "/.",
                          "Point the active membership's cert_path at its file under " +
                              vrelconfig::WorktreeDisplayPath(vrelconfig::kTeamCertsDirName) + "/.",
                          {{"error", in_vrel.error().Message()}}));
    r_.AddCertificateDependentBlockedChecks("local.team_certificate.exists");
    return;
  }
  if (auto err = statError(st_.cert_path)) {
    // Absence and other stat errors need different advice. A directory that may not be searched,
    // for example, gives the permission hint and the system's error text instead of the state
    // "missing".
    if (base::IsNotExist(*err)) {
      r_.Add(LocalPathCheck("local.team_certificate.exists", kStatusFail, st_.cert_path,
                            "Active team certificate file is missing.",
                            "Restore the certificate file or reconnect this worktree to the team.",
                            {{"state", "missing"}}));
    } else {
      r_.Add(LocalPathCheck("local.team_certificate.exists", kStatusFail, st_.cert_path,
                            "Active team certificate file could not be inspected.",
                            "Check file permissions for the team certificate.",
                            {{"error", err->Message()}}));
    }
    r_.AddCertificateDependentBlockedChecks("local.team_certificate.exists");
    return;
  }
  r_.Add(LocalPathCheck("local.team_certificate.exists", kStatusOK, st_.cert_path,
                        "Active team certificate file is present.", "", {{"state", "present"}}));
  // Loading comes after the presence test so that an absent file is reported under exists, and a
  // malformed or unreadable one under parse.
  auto loaded = vrelid::LoadTeamCertificate(st_.cert_path);
  if (!loaded) {
    r_.Add(LocalPathCheck("local.team_certificate.parse", kStatusFail, st_.cert_path,
                          "Active team certificate could not be parsed.",
                          "Restore a valid team certificate for the active membership.",
                          {{"error", loaded.error().Message()}}));
    // Passing the parse check itself makes the helper skip it, which leaves five blocked entries
    // after the failure above.
    r_.AddCertificateDependentBlockedChecks("local.team_certificate.parse");
    return;
  }
  // Stored before the contents are judged, because certificateContentChecks and the later key and
  // identity checks all read it from here.
  st_.cert = *loaded;
  r_.Add(LocalPathCheck("local.team_certificate.parse", kStatusOK, st_.cert_path,
                        "Active team certificate parsed successfully."));
  certificateContentChecks();
}

// The parsed certificate against the active membership, and its signature.
void LocalChecks::certificateContentChecks() {
  // certificateChecks guarantees that both the certificate and the membership are set before it
  // calls this method.
  const vrelid::TeamCertificate& cert = *st_.cert;
  const vrelconfig::WorktreeMembership& m = *st_.membership;
  std::string team = base::Trimmed(m.team_id);
  auto team_target = TypedTarget("team", team);

  std::string cert_team = base::Trimmed(cert.team_id);
  // Values are compared after trimming outer blanks, and case counts. The team, alias and scope
  // checks do not stop one another, so a certificate with several mismatches shows them all in one
  // run.
  if (team == cert_team) {
    r_.Add(
        WithTarget(LocalCheck("local.team_certificate.team_matches_workspace", kStatusOK,
                              "Team certificate team_id matches the active workspace membership.",
                              "", {{"team_id", team}}),
                   team_target));
  } else {
    r_.Add(WithTarget(
        LocalCheck("local.team_certificate.team_matches_workspace", kStatusFail,
                   "Team certificate team_id does not match the active workspace membership.",
                   "Restore the certificate for the active team or switch to the matching team.",
                   {{"workspace_team_id", team}, {"certificate_team_id", cert_team}}),
        team_target));
  }

  std::string alias = base::Trimmed(m.alias);
  std::string cert_alias = base::Trimmed(cert.alias);
  // Two blank aliases count as equal, since only the trimmed values are compared.
  if (alias == cert_alias) {
    r_.Add(WithTarget(LocalCheck("local.team_certificate.alias_matches_workspace", kStatusOK,
                                 "Team certificate alias matches the active workspace membership.",
                                 "", {{"alias", alias}}),
                      team_target));
  } else {
    r_.Add(WithTarget(
        LocalCheck("local.team_certificate.alias_matches_workspace", kStatusFail,
                   "Team certificate alias does not match the active workspace membership.",
                   "Restore the certificate for this workspace alias or reinitialize the binding.",
                   {{"workspace_alias", alias}, {"certificate_alias", cert_alias}}),
        team_target));
  }

  std::string lifetime = base::Trimmed(cert.lifetime);
  // Only these two lowercase words are accepted: "persistent" is reported as global and
  // "ephemeral" as local. identityChecks applies the same test, so a value refused here also
  // blocks the identity comparisons, with this check as their prerequisite.
  if (lifetime == "ephemeral" || lifetime == "persistent") {
    r_.Add(WithTarget(LocalCheck("local.team_certificate.identity_scope_valid", kStatusOK,
                                 "Team certificate identity scope is recognized.", "",
                                 {{"identity_scope", lifetime == "persistent" ? "global" : "local"},
                                  {"legacy_lifetime", lifetime}}),
                      team_target));
  } else {
    r_.Add(WithTarget(
        LocalCheck("local.team_certificate.identity_scope_valid", kStatusFail,
                   "Team certificate identity scope is unknown.",
                   "Replace the team certificate with one using a supported identity scope.",
                   {{"legacy_lifetime", lifetime}}),
        team_target));
  }

  std::string team_did = base::Trimmed(cert.team_did_key);
  auto did_target = TypedTarget("did", team_did);
  // The did:key is decoded before the signature is looked at, because the public key it yields is
  // the one the signature is verified with.
  auto team_key = vrelid::ExtractPublicKey(team_did);
  if (!team_key) {
    r_.Add(
        WithTarget(LocalCheck("local.team_certificate.team_did_key_valid", kStatusFail,
                              "Team certificate team_did_key is not a valid did:key.",
                              "Replace the team certificate with a valid team-signed certificate.",
                              {{"error", team_key.error().Message()}}),
                   did_target));
    // The signature is the last content check, so this single entry completes the list before the
    // early return.
    r_.Add(BlockedLocalCheck("local.team_certificate.signature_valid",
                             "Certificate signature verification requires a valid team_did_key.",
                             "local.team_certificate.team_did_key_valid", did_target));
    return;
  }
  r_.Add(WithTarget(LocalCheck("local.team_certificate.team_did_key_valid", kStatusOK,
                               "Team certificate team_did_key is valid."),
                    did_target));
  // Verification takes a pointer to a mutable certificate. Working on a copy keeps st_.cert
  // exactly as it was loaded for the checks that follow.
  vrelid::TeamCertificate copy = cert;
  // The key comes from the certificate's own team_did_key, so ok means that the certificate is
  // signed by the key it names. Being offline, the check does not look up which key the team uses.
  if (auto v = vrelid::VerifyTeamCertificate(&copy, *team_key); !v) {
    r_.Add(WithTarget(LocalCheck("local.team_certificate.signature_valid", kStatusFail,
                                 "Team certificate signature is invalid.",
                                 "Restore a certificate signed by the team controller key.",
                                 {{"error", v.error().Message()}}),
                      did_target));
  } else {
    r_.Add(WithTarget(LocalCheck("local.team_certificate.signature_valid", kStatusOK,
                                 "Team certificate signature verifies with its team_did_key."),
                      did_target));
  }
}

// Reports whether the key file is there and parses, and on success fills signing_key and
// signing_key_did. It needs no certificate, which lets RunLocalChecks call it alone when the
// workspace binding does not parse; a known persistent certificate only adds a handoff.
void LocalChecks::signingKeyFileChecks() {
  const std::string& path = st_.signing_key_path;
  if (auto err = statError(path)) {
    DoctorCheck c =
        base::IsNotExist(*err)
            ? LocalPathCheck(
                  "local.signing_key.exists", kStatusFail, path, "Signing key file is missing.",
                  "Restore " + vrelconfig::WorktreeDisplayPath(vrelconfig::kSigningKeyFileName) +
                      " or reconnect this worktree.",
                  {{"state", "missing"}})
            : LocalPathCheck("local.signing_key.exists", kStatusFail, path,
                             "Signing key file could not be inspected.",
                             "Check file permissions for " +
                                 vrelconfig::WorktreeDisplayPath(vrelconfig::kSigningKeyFileName) +
                                 ".",
                             {{"error", err->Message()}});
    // With a persistent certificate the key belongs to a global identity, so the failure also
    // carries a review handoff and not just the suggested next step. This covers a missing file
    // and one that could not be inspected.
    if (persistentCert()) c.handoff = GlobalIdentityReplacementReviewHandoff();
    r_.Add(std::move(c));
    // Keeps the parse check in the report even though there was nothing to parse.
    r_.Add(BlockedLocalCheck("local.signing_key.parse",
                             "Signing key parsing requires the key file to be readable.",
                             "local.signing_key.exists", LocalPathTarget(path)));
    return;
  }
  r_.Add(LocalPathCheck("local.signing_key.exists", kStatusOK, path, "Signing key file is present.",
                        "", {{"state", "present"}}));
  auto key = vrelid::LoadSigningKey(path);
  if (!key) {
    DoctorCheck c = LocalPathCheck("local.signing_key.parse", kStatusFail, path,
                                   "Signing key could not be parsed.",
                                   "Restore a valid Ed25519 signing key for this worktree.",
                                   {{"error", key.error().Message()}});
    // The file exists but is no usable key, so the handoff here is the one for a suspected key
    // mismatch, unlike the replacement review used for a missing file.
    if (persistentCert()) c.handoff = SuspectedKeyMismatchReviewHandoff();
    r_.Add(std::move(c));
    // signing_key stays empty, and signingKeyChecks turns that into a blocked comparison.
    return;
  }
  st_.signing_key = *key;
  // The public key is stored from byte 32 on, after the 32-byte seed, so a 64-byte key contributes
  // bytes 32 to 63. substr throws if the string is shorter than 32 bytes, so this relies on the
  // loader returning the full form.
  st_.signing_key_did = vrelid::ComputeDIDKey(std::string_view(*key).substr(32));
  r_.Add(LocalPathCheck("local.signing_key.parse", kStatusOK, path,
                        "Signing key parsed successfully.", "",
                        {{"did_key", st_.signing_key_did}}));
}

// Must run after certificateChecks. The file checks run in every case; only the comparison needs
// both the certificate and the key.
void LocalChecks::signingKeyChecks() {
  signingKeyFileChecks();
  // The certificate is tested first, so when both are unavailable the entry names the certificate
  // as prerequisite.
  if (!st_.cert) {
    r_.Add(BlockedLocalCheck("local.signing_key.matches_certificate",
                             "Signing key comparison requires a parsed team certificate.",
                             "local.team_certificate.parse",
                             LocalPathTarget(st_.signing_key_path)));
    return;
  }
  if (st_.signing_key.empty()) {
    r_.Add(BlockedLocalCheck("local.signing_key.matches_certificate",
                             "Signing key comparison requires a parsed signing key.",
                             "local.signing_key.parse", LocalPathTarget(st_.signing_key_path)));
    return;
  }
  std::string member = base::Trimmed(st_.cert->member_did_key);
  auto target = TypedTarget("did", st_.signing_key_did);
  // Only the certificate's value is trimmed, because the other side was computed from the key
  // file. The comparison is between did:key strings, so the private key never enters the report.
  if (st_.signing_key_did == member) {
    r_.Add(WithTarget(LocalCheck("local.signing_key.matches_certificate", kStatusOK,
                                 "Signing key did:key matches the team certificate member_did_key.",
                                 "", {{"did_key", st_.signing_key_did}}),
                      target));
  } else {
    // The handoff is attached whatever the certificate's lifetime is, while the file checks attach
    // theirs only for a persistent one.
    r_.Add(WithHandoff(
        WithTarget(
            LocalCheck(
                "local.signing_key.matches_certificate", kStatusFail,
                "Signing key did:key does not match the team certificate member_did_key.",
                "Restore the signing key that belongs to this certificate or reconnect "
                "the worktree.",
                {{"signing_key_did", st_.signing_key_did}, {"certificate_member_did_key", member}}),
            target),
        SuspectedKeyMismatchReviewHandoff()));
  }
}

// Builds the failure of the identity parse check. With inspect set, the file could not be examined
// and the advice concerns permissions; otherwise it was found but did not load, and the advice is
// to repair it. A handoff, where one is wanted, is left to the caller.
DoctorCheck identityParseFail(const std::string& path, bool inspect, const base::Error& err) {
  return inspect ? LocalPathCheck(
                       "local.identity_yaml.parse", kStatusFail, path,
                       "Identity file could not be inspected.",
                       "Check file permissions for " +
                           vrelconfig::WorktreeDisplayPath(vrelconfig::kIdentityFileName) + ".",
                       {{"error", err.Message()}})
                 : LocalPathCheck(
                       "local.identity_yaml.parse", kStatusFail, path,
                       "Identity file could not be parsed.",
                       "Repair " + vrelconfig::WorktreeDisplayPath(vrelconfig::kIdentityFileName) +
                           " before relying on local identity "
                           "state.",
                       {{"error", err.Message()}});
}

// Used when the workspace binding does not parse. No certificate is known then, so the file can be
// tested only for being readable; the comparisons have already been added as blocked.
void LocalChecks::identityFileOnlyChecks() {
  const std::string& path = st_.identity_path;
  if (auto err = statError(path)) {
    // A missing file is passed over in silence, because without a certificate it cannot be said
    // whether one is required.
    if (!base::IsNotExist(*err)) r_.Add(identityParseFail(path, true, *err));
    return;
  }
  auto id = vrelconfig::LoadWorktreeIdentityFrom(path);
  if (!id) {
    r_.Add(identityParseFail(path, false, id.error()));
    return;
  }
  st_.identity = *id;
  r_.Add(LocalPathCheck("local.identity_yaml.parse", kStatusOK, path,
                        "Identity file parsed successfully."));
}

// The certificate's lifetime decides what is expected of identity.yaml: required for "persistent",
// optional for "ephemeral". Only after that is the file loaded and compared with the certificate.
// Each early return first reports what could not be checked.
void LocalChecks::identityChecks() {
  const std::string& path = st_.identity_path;
  auto id_target = LocalPathTarget(path);
  if (!st_.cert) {
    // Both expectations are blocked, since the certificate that would choose between them is not
    // available.
    for (const char* id :
         {"local.identity_yaml.local_not_required", "local.identity_yaml.global_exists"}) {
      r_.Add(BlockedLocalCheck(id, "Identity class expectation requires a parsed team certificate.",
                               "local.team_certificate.parse", id_target));
    }
    r_.AddIdentityDependentBlockedChecks("local.team_certificate.parse");
    return;
  }
  std::string L = base::Trimmed(st_.cert->lifetime);
  // An unknown lifetime gives no expectation either, so the result resembles that of a missing
  // certificate, but the scope check is named as the cause.
  if (L != "ephemeral" && L != "persistent") {
    for (const char* id :
         {"local.identity_yaml.local_not_required", "local.identity_yaml.global_exists"}) {
      r_.Add(BlockedLocalCheck(
          id, "Identity class expectation requires a supported certificate identity scope.",
          "local.team_certificate.identity_scope_valid", id_target));
    }
    r_.AddIdentityDependentBlockedChecks("local.team_certificate.identity_scope_valid");
    return;
  }
  bool persistent = L == "persistent";
  // Presence is tested before loading, because a missing file means different things for the two
  // lifetimes, whereas a load error is a failure for both.
  if (auto err = statError(path)) {
    if (!base::IsNotExist(*err)) {
      r_.Add(identityParseFail(path, true, *err));
      r_.AddIdentityDependentBlockedChecks("local.identity_yaml.parse");
      return;
    }
    if (!persistent) {
      r_.Add(LocalPathCheck(
          "local.identity_yaml.local_not_required", kStatusOK, path,
          "Local workspace does not require identity.yaml.", "",
          {{"state", "absent"}, {"identity_scope", "local"}, {"legacy_lifetime", L}}));
      // For a local workspace without the file there is nothing to compare, so the run ends with
      // this single ok entry and no blocked ones.
      return;
    }
    r_.Add(WithHandoff(
        LocalPathCheck(
            "local.identity_yaml.global_exists", kStatusFail, path,
            "Global workspace requires identity.yaml, but it is missing.",
            "Restore " + vrelconfig::WorktreeDisplayPath(vrelconfig::kIdentityFileName) +
                " or reconnect this global identity.",
            {{"state", "missing"}, {"identity_scope", "global"}, {"legacy_lifetime", L}}),
        GlobalIdentityLifecycleReviewHandoff()));
    // The parse check is added by hand because the helper's list does not include it.
    r_.Add(BlockedLocalCheck("local.identity_yaml.parse",
                             "Identity parsing requires identity.yaml to exist.",
                             "local.identity_yaml.global_exists", id_target));
    // The comparisons name the missing file directly as their prerequisite, not the blocked parse
    // check.
    r_.AddIdentityDependentBlockedChecks("local.identity_yaml.global_exists");
    return;
  }
  if (persistent) {
    r_.Add(LocalPathCheck(
        "local.identity_yaml.global_exists", kStatusOK, path,
        "Global workspace identity.yaml is present.", "",
        {{"state", "present"}, {"identity_scope", "global"}, {"legacy_lifetime", L}}));
  } else {
    // An optional file that is present is information, not a failure. The method still goes on to
    // parse it and compare it with the certificate, so a stale one can produce failures below.
    r_.Add(LocalPathCheck(
        "local.identity_yaml.local_not_required", kStatusInfo, path,
        "Local workspace has an optional identity.yaml file.",
        "Keep it only if you understand how identity commands use this reserved path.",
        {{"state", "present"}, {"identity_scope", "local"}, {"legacy_lifetime", L}}));
  }
  auto id = vrelconfig::LoadWorktreeIdentityFrom(path);
  if (!id) {
    DoctorCheck c = identityParseFail(path, false, id.error());
    // Only a global identity gets the handoff; for a local one the repair advice is enough, as the
    // file is optional.
    if (persistent) c.handoff = GlobalIdentityLifecycleReviewHandoff();
    r_.Add(std::move(c));
    r_.AddIdentityDependentBlockedChecks("local.identity_yaml.parse");
    return;
  }
  st_.identity = *id;
  r_.Add(LocalPathCheck("local.identity_yaml.parse", kStatusOK, path,
                        "Identity file parsed successfully."));
  identityCoherenceChecks(L);
}

// Both st_.identity and st_.cert must be set, and L is the certificate's trimmed lifetime, already
// known to be "ephemeral" or "persistent". Each comparison is reported on its own, and a mismatch
// does not stop the next one.
void LocalChecks::identityCoherenceChecks(const std::string& L) {
  const vrelconfig::WorktreeIdentity& id = *st_.identity;
  const vrelid::TeamCertificate& cert = *st_.cert;
  const std::string& path = st_.identity_path;

  std::string lifetime = base::Trimmed(id.lifetime);
  // The comparison is exact after trimming. An identity with "Persistent" and a certificate with
  // "persistent" fail, although scopeWord gives "global" for both; the legacy lifetimes in the
  // failure's details show where they differ.
  if (lifetime == L) {
    r_.Add(LocalPathCheck("local.identity_yaml.identity_scope_matches_certificate", kStatusOK, path,
                          "Identity scope matches the team certificate identity scope.", "",
                          {{"identity_scope", scopeWord(L)}, {"legacy_lifetime", L}}));
  } else {
    r_.Add(LocalPathCheck(
        "local.identity_yaml.identity_scope_matches_certificate", kStatusFail, path,
        "Identity scope does not match the team certificate identity scope.",
        "Repair identity.yaml or reconnect this worktree so identity scope metadata agrees.",
        {{"identity_scope", scopeWord(lifetime)},
         {"certificate_identity_scope", scopeWord(L)},
         {"identity_legacy_lifetime", lifetime},
         {"certificate_legacy_lifetime", L}}));
  }

  std::string did = base::Trimmed(id.did);
  std::string member = base::Trimmed(cert.member_did_key);
  auto did_target = TypedTarget("did", did);
  // identity.yaml has to name the same did:key that the certificate was issued to. This compares
  // the two files only; whether the signing key fits is settled in signingKeyChecks.
  if (did == member) {
    r_.Add(WithTarget(
        LocalCheck("local.identity_yaml.did_matches_certificate", kStatusOK,
                   "Identity did matches the team certificate member_did_key.", "", {{"did", did}}),
        did_target));
  } else {
    r_.Add(WithHandoff(
        WithTarget(LocalCheck("local.identity_yaml.did_matches_certificate", kStatusFail,
                              "Identity did does not match the team certificate member_did_key.",
                              "Repair identity.yaml or restore the matching team certificate.",
                              {{"identity_did", did}, {"certificate_member_did_key", member}}),
                   did_target),
        SuspectedKeyMismatchReviewHandoff()));
  }

  std::string A = base::Trimmed(id.address);
  std::string M = base::Trimmed(cert.member_address);
  std::string S = base::Trimmed(id.stable_id);
  std::string V = base::Trimmed(cert.member_did_vrel);
  // There are three outcomes: equal addresses, two empty ones included, are ok; a certificate that
  // names the member only by did:vrel gives info; anything else fails. With A "team/ann", M empty,
  // and S and V both "did:vrel:abc", the result is info; with S empty it is a failure, as S no
  // longer equals V.
  if (A == M) {
    r_.Add(LocalPathCheck("local.identity_yaml.address_matches_certificate", kStatusOK, path,
                          "Identity address matches the team certificate member_address.", "",
                          {{"address", A}}));
  } else if (M.empty() && !V.empty() && S == V) {
    // The test that V is not empty matters: without it, an identity lacking a stable_id and a
    // certificate lacking a did:vrel would pass as bound to each other.
    r_.Add(LocalPathCheck(
        "local.identity_yaml.address_matches_certificate", kStatusInfo, path,
        "Team certificate is bound to the identity did:vrel; no member_address is recorded.", "",
        {{"identity_address", A}, {"certificate_member_did_vrel", V}}));
  } else {
    r_.Add(LocalPathCheck("local.identity_yaml.address_matches_certificate", kStatusFail, path,
                          "Identity address does not match the team certificate member_address.",
                          "Repair identity.yaml or restore the matching team certificate.",
                          {{"identity_address", A}, {"certificate_member_address", M}}));
  }

  // A stable_id and a custody value are required of global identities only, so a local one gets
  // neither entry.
  if (L == "persistent") {
    if (S.empty()) {
      r_.Add(LocalPathCheck("local.identity_yaml.stable_id_present", kStatusFail, path,
                            "Global identity stable_id is missing.",
                            "Restore the global identity stable_id."));
    } else if (!V.empty() && S != V) {
      // The values are compared only when the certificate records a did:vrel. With V empty, a
      // stable_id that is present is accepted, as there is nothing local to hold it against.
      r_.Add(LocalPathCheck(
          "local.identity_yaml.stable_id_present", kStatusFail, path,
          "Global identity stable_id does not match the team certificate did:vrel value.",
          "Repair identity.yaml or restore the matching team certificate.",
          {{"identity_stable_id", S}, {"certificate_member_did_vrel", V}}));
    } else {
      r_.Add(LocalPathCheck("local.identity_yaml.stable_id_present", kStatusOK, path,
                            "Global identity stable_id is present and locally coherent.", "",
                            {{"stable_id", S}}));
    }
    std::string custody = base::Trimmed(id.custody);
    // These two words are matched exactly after trimming; an empty or differently cased value
    // takes the failure branch.
    if (custody == "self" || custody == "custodial") {
      r_.Add(LocalPathCheck("local.identity_yaml.custody_present", kStatusOK, path,
                            "Global identity custody is present and recognized.", "",
                            {{"custody", custody}}));
    } else {
      r_.Add(LocalPathCheck("local.identity_yaml.custody_present", kStatusFail, path,
                            "Global identity custody is missing or unknown.",
                            "Repair identity.yaml with a supported custody value.",
                            {{"custody", custody}}));
    }
  }
  // Runs for both lifetimes, because a registry_url can stand in a local identity file too.
  identityRegistryChecks();
}

// Reports the syntax of registry_url and its agreement with the other local URL. Every path
// through the method adds both entries, so the pair is complete even when the URL is absent or
// invalid.
void LocalChecks::identityRegistryChecks() {
  const std::string& path = st_.identity_path;
  if (!st_.identity) {
    r_.Add(BlockedLocalCheck("local.identity_yaml.registry_url_syntax",
                             "Registry URL syntax requires a parsed identity.yaml.",
                             "local.identity_yaml.parse", LocalPathTarget(path)));
    r_.Add(BlockedLocalCheck("local.registry_url.local_coherence",
                             "Registry URL coherence requires a parsed identity.yaml.",
                             "local.identity_yaml.parse", LocalPathTarget(path)));
    return;
  }
  std::string raw = base::Trimmed(st_.identity->registry_url);
  // A blank registry_url is information, not a failure, and the empty sources list shows that
  // nothing was compared.
  if (raw.empty()) {
    r_.Add(LocalPathCheck("local.identity_yaml.registry_url_syntax", kStatusInfo, path,
                          "Identity registry_url is not set.",
                          "Registry authority checks are reserved for a later doctor slice.",
                          {{"state", "missing"}}));
    r_.Add(LocalCheck("local.registry_url.local_coherence", kStatusInfo,
                      "No local registry_url value is available to compare.",
                      "Registry authority checks are reserved for a later doctor slice.",
                      {{"sources", json::array()}}));
    return;
  }
  auto n = NormalizeLocalURLForDoctor(raw);
  if (!n) {
    r_.Add(LocalPathCheck("local.identity_yaml.registry_url_syntax", kStatusFail, path,
                          "Identity registry_url is not syntactically valid.",
                          "Repair identity.yaml with a valid http(s) registry_url.",
                          {{"error", n.error().Message()}}));
    // Coherence is judged on normalized URLs, so one that cannot be normalized blocks it.
    r_.Add(BlockedLocalCheck(
        "local.registry_url.local_coherence",
        "Registry URL coherence requires a syntactically valid identity registry_url.",
        "local.identity_yaml.registry_url_syntax", std::nullopt));
    return;
  }
  DoctorCheck c = LocalPathCheck("local.identity_yaml.registry_url_syntax", kStatusOK, path,
                                 "Identity registry_url is syntactically valid.", "",
                                 DoctorURLDetail("registry_url", *n));
  // As with telvo_url, a valid URL that is not in normalized form stays ok and carries a fix.
  if (n->NeedsRewrite()) c.fix = SafeDoctorFixInfo(c.id);
  r_.Add(std::move(c));
  json detail = {
      {"registry_url", n->url},
      {"sources", json::array({vrelconfig::WorktreeDisplayPath(vrelconfig::kIdentityFileName)})}};
  if (st_.workspace) {
    // Normalized forms are compared, so two spellings that normalize to the same URL count as
    // equal. A telvo_url that does not normalize is skipped here, since workspaceChecks has
    // already reported it.
    if (auto t = NormalizeLocalURLForDoctor(st_.workspace->telvo_url); t && t->url == n->url) {
      // Added only when the URLs are equal; a reader must take its absence as "not the same or not
      // comparable".
      detail["same_as_telvo_url"] = true;
    }
  }
  // The status is ok whether or not the two URLs agree: a registry at another address than the
  // service is not an error, and the comparison only adds a detail.
  r_.Add(LocalCheck("local.registry_url.local_coherence", kStatusOK,
                    "Local registry_url values are coherent where present.", "",
                    std::move(detail)));
}

}  // namespace

// Entry point of the category, with three outcomes. Without a binding there is one info entry;
// with one that does not parse, its dependents are blocked and only the key and identity files are
// examined; with a parsed one, the four groups of checks run in turn and pass their findings on
// through st.
void DoctorRunner::RunLocalChecks() {
  DoctorLocalState st;
  st.working_dir = WorkingDir();
  st.workspace_path = vrelconfig::WorkspaceFile(st.working_dir);
  st.signing_key_path = vrelconfig::WorktreeSigningKeyPath(st.working_dir);
  st.identity_path = vrelconfig::IdentityFile(st.working_dir);
  // The object refers to st, so what is stored in st below is visible to the checks when they run.
  LocalChecks checks(*this, st);

  auto loaded = LoadDoctorWorkspaceFromDir(st.working_dir);
  // Only a not-exist error means that the directory is not connected. Any other error is handled
  // below as a binding that is there but cannot be used.
  if (!loaded && base::IsNotExist(loaded.error())) {
    Add(LocalPathCheck("local.workspace_yaml.exists", kStatusInfo, st.workspace_path,
                       "No local workspace binding was found.",
                       "Run `vrel init` when you are ready to connect this directory.",
                       {{"state", "missing"}}));
    // The signing key and identity files are not looked at in an unconnected directory, even if
    // they exist.
    return;
  }
  Add(LocalPathCheck("local.workspace_yaml.exists", kStatusOK, st.workspace_path,
                     "Local workspace binding file is present.", "", {{"state", "present"}}));
  if (!loaded) {
    Add(LocalPathCheck("local.workspace_yaml.parse", kStatusFail, st.workspace_path,
                       "Local workspace binding could not be parsed.",
                       "Repair or recreate " +
                           vrelconfig::WorktreeDisplayPath(vrelconfig::kWorkspaceFileName) +
                           " before relying on local "
                           "coordination state.",
                       {{"error", loaded.error().Message()}}));
    AddWorkspaceDependentBlockedChecks(st.workspace_path, "local.workspace_yaml.parse");
    // These two read only their own files and need nothing from the binding. Their ids are the
    // ones that the blocked list above leaves out.
    checks.signingKeyFileChecks();
    checks.identityFileOnlyChecks();
    return;
  }
  st.workspace = loaded->workspace;
  // Later entries must point at the file that was really read, so the default path set above is
  // replaced.
  st.workspace_path = loaded->path;
  // A load error is not reported at this point. It leaves team_state unset, and workspaceChecks
  // then reports the active team as missing.
  if (auto ts = LoadDoctorTeamStateFromDir(st.working_dir)) {
    st.team_state = *ts;
    // A null result means that no membership fits the active team. The entry is copied into st, so
    // it does not depend on the lifetime of what the pointer refers to.
    if (const auto* m = vrelconfig::ActiveMembershipFor(&*st.workspace, &*st.team_state)) {
      st.membership = *m;
    }
  }
  Add(LocalPathCheck("local.workspace_yaml.parse", kStatusOK, st.workspace_path,
                     "Local workspace binding parsed successfully."));
  // The order is required: this call sets cert_path, the next one loads the certificate from it,
  // and the last two compare the signing key and identity.yaml with that certificate. Called
  // earlier, they would report blocked checks for a healthy worktree.
  checks.workspaceChecks();
  checks.certificateChecks();
  checks.signingKeyChecks();
  checks.identityChecks();
}

}  // namespace diagnostics
