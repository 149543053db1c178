// Writes the seeds that need keys: certificates, audit logs, assertions and envelopes signed or
// encrypted with the fixed parties of fuzz_parties.h, and the state files in the writers' own
// form. Run once when these formats change: fuzz_make_seeds <fuzz/corpus>.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/base64.h"
#include "base/json.h"
#include "base/time.h"
#include "fuzz/fuzz_parties.h"
#include "vrelconfig/encryption_state.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/invites.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/workspace.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/e2ee/e2ee.h"
#include "vrelid/e2ee/e2ee_envelope.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/identity/did_log.h"
#include "vrelid/identity/message_signature.h"
#include "vrelid/identity/pin_store.h"
#include "vrelid/identity/team_certificate.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds each seed by calling the library's own signers, encrypters and encoders, then stores the
// result under g_root in a directory named after the fuzz target. main sets g_root before it calls
// the generator functions, and they share nothing else that changes, so their order does not
// matter. Results that can fail pass through must, which ends the program at the first error and
// leaves the seeds already written in place. Times are offsets from one issue time instead of
// clock readings.
fs::path g_root;

// Creates the target's directory on demand and replaces a seed of the same name. Binary mode keeps
// the bytes exactly as encoded, with no newline translation on platforms that do it.
void write(const std::string& target, const std::string& name, std::string_view text) {
  fs::create_directories(g_root / target);
  std::ofstream(g_root / target / name, std::ios::binary | std::ios::trunc)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Unwraps a result or exits with status 1, naming the failed step on stderr. Where a call sits in
// the arguments of write, it runs before write is entered, so a failed encoding does not truncate
// the existing seed.
template <class T>
T must(base::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}
// Result<void> holds no value to move out, so it needs this overload; saves that write their own
// file use it.
void must(base::Result<void> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().Message().c_str());
    std::exit(1);
  }
}

// Signed times have to keep their order, and offsets make that easy to see: the rotation at(60)
// comes one minute after the registration at(0).
base::SysTime at(int64_t seconds_after_issue) {
  return fuzz::IssueTime() + std::chrono::seconds(seconds_after_issue);
}

void certificates() {
  const auto& team = fuzz::Team();
  const auto& member = fuzz::Sender();
  auto cert = must(vrelid::SignTeamCertificateAt(team.signing_key, "backend:example.com",
                                                 member.did, member.stable_id, member.address,
                                                 "sender", "global", "", at(0)),
                   "sign certificate");
  write("certificate", "current.json", vrelid::TeamCertificateJSON(cert, true));
  write("certificate", "current.header",
        must(vrelid::EncodeTeamCertificateHeader(cert), "certificate header"));

  // The legacy form: `lifetime` in the payload, no stable id or address.
  vrelid::TeamCertificate legacy = cert;
  // These fields are cleared before signing because the payload below passes empty strings in
  // their place; the JSON and the signed text must describe the same certificate.
  legacy.member_did_vrel.clear();
  legacy.member_address.clear();
  legacy.identity_scope.clear();
  legacy.lifetime = "ephemeral";
  legacy.scope_wire_key = "lifetime";
  // "ephemeral" appears here and in legacy.lifetime, and the two must stay equal, or the signature
  // would cover a scope other than the one written out.
  std::string payload = vrelid::canonicalCertificatePayload(
      legacy.certificate_id, legacy.team_id, legacy.team_did_key, legacy.member_did_key, "", "",
      legacy.alias, "ephemeral", legacy.issued_at, true);
  // The signature copied from cert covers the current payload, so it is replaced by one over the
  // legacy payload, made with the same team key.
  legacy.signature = base::Base64Encode(
      must(vrelid::Ed25519Sign(team.signing_key, payload), "sign legacy"), base::Base64::kStdRaw);
  write("certificate", "legacy.json", vrelid::TeamCertificateJSON(legacy, false));
}

void auditLogs() {
  const auto& first = fuzz::Sender();
  const auto& second = fuzz::Recipient();
  std::string did_vrel = first.stable_id;
  // The registration is signed by the first party's key. The rotation names the second party's key
  // but is still signed by the first, and it takes e1 as the entry it follows.
  auto e1 = must(vrelid::NewRegistrationEntry(did_vrel, first.signing_key, at(0)), "register");
  auto e2 =
      must(vrelid::NewRotationEntry(did_vrel, first.signing_key, second.did, e1, at(60)), "rotate");
  write("did_log", "entry.json", vrelid::wire::Dump(vrelid::DidKeyEvidenceToJSON(e2)));

  vrelid::DidKeyResolution res;
  res.did_vrel = did_vrel;
  res.current_did_key = first.did;
  res.log_head = e1;
  write("did_log", "resolution_first.json",
        vrelid::wire::Dump(vrelid::DidKeyResolutionToJSON(res)));
  // The same object now describes the state after the rotation. Key and log head change together,
  // since e2 is the entry that makes second.did current; only this second resolution carries an
  // encryption key.
  res.current_did_key = second.did;
  res.log_head = e2;
  res.encryption_key = second.assertion;
  write("did_log", "resolution_rotated.json",
        vrelid::wire::Dump(vrelid::DidKeyResolutionToJSON(res)));

  // Entries go in oldest first, because a replay has to meet the registration before the rotation
  // that builds on it.
  json log = {{"did_vrel", did_vrel},
              {"entries",
               json::array({vrelid::DidKeyEvidenceToJSON(e1), vrelid::DidKeyEvidenceToJSON(e2)})}};
  write("did_log", "replay.json", vrelid::wire::Dump(log));
}

void assertions() {
  write("encryption_key", "sender.json",
        vrelid::wire::Dump(vrelid::EncryptionKeyAssertionToJSON(fuzz::Sender().assertion)));
  // A local identity (no stable id) that replaces an earlier key.
  const auto& p = fuzz::Recipient();
  // The DID stands alone here, with an empty stable id, and the sender's key id serves as the id
  // of the key being replaced.
  auto local =
      must(vrelid::BuildEncryptionKeyAssertion(p.signing_key, p.did, "", p.enc.public_key,
                                               fuzz::Sender().assertion.encryption_key_id, at(0)),
           "local assertion");
  write("encryption_key", "local_rotated.json",
        vrelid::wire::Dump(vrelid::EncryptionKeyAssertionToJSON(local)));
}

// Gathers the public side of a party, including its signed encryption key; no private key is
// copied.
vrelid::E2EERecipientKey recipientKey(const fuzz::Party& p) {
  vrelid::E2EERecipientKey k;
  k.address = p.address;
  k.did = p.did;
  k.stable_id = p.stable_id;
  k.encryption_key = p.assertion;
  return k;
}

void envelopes() {
  const auto& from = fuzz::Sender();
  vrelid::E2EEMessageInput in;
  in.sender_address = from.address;
  in.sender_did = from.did;
  in.sender_stable_id = from.stable_id;
  in.sender_team_id = "backend:example.com";
  in.sender_encryption_key = from.assertion;
  in.sender_signing_key = from.signing_key;
  in.recipients = {recipientKey(fuzz::Recipient())};
  in.subject = "Status";
  in.body = "The build is green.\n";
  in.message_id = "msg-1";
  in.conversation_id = "conv-1";
  in.created_at = at(3600);
  // Fixed bytes in place of the random source keep the seeds the same from run to run.
  int counter = 0;
  // Each call returns n copies of one byte, and the byte goes up by one per call: the first draw
  // is all 'A', the second all 'B'. The counter is captured by reference and runs on from the mail
  // into the chat, so swapping the two or adding a draw changes the later bytes.
  in.random = [&counter](size_t n) -> base::Result<std::string> {
    return std::string(n, static_cast<char>(0x41 + counter++));
  };
  auto mail = must(vrelid::EncryptE2EEMail(in), "encrypt mail");
  write("e2ee", "mail.json", vrelid::wire::Dump(vrelid::E2EEMessageEnvelopeToJSON(mail)));
  // The same envelope goes through ToJSON as well, the form that the records target decodes.
  write("records", "envelope.json", vrelid::wire::Dump(vrelid::ToJSON(mail)));

  // The input is reused, so sender, body, conversation and time carry over from the mail. The chat
  // replies to msg-1, has no subject and goes to two recipients instead of one.
  in.kind = "chat";
  in.subject.clear();
  in.reply_to_message_id = "msg-1";
  in.message_id = "msg-2";
  in.recipients.push_back(recipientKey(fuzz::Team()));
  auto chat = must(vrelid::EncryptE2EEChat(in), "encrypt chat");
  write("e2ee", "chat.json", vrelid::wire::Dump(vrelid::E2EEMessageEnvelopeToJSON(chat)));
}

void inviteTokens() {
  vrelconfig::TeamInvite invite;
  invite.invite_id = "inv-0123";
  invite.domain = "example.com";
  invite.team_name = "backend";
  invite.secret = "c2EddtL6XYLjU8TcgZ2eGWOoOEEyf7Ti";
  // Encoded before the URLs are set, so the two seeds cover a token without them and a token with
  // both.
  write("invite_token", "minimal", must(vrelconfig::EncodeInviteToken(invite), "token"));
  invite.registry_url = "https://registry.example.com";
  invite.telvo_url = "https://telvo.example.com";
  write("invite_token", "full", must(vrelconfig::EncodeInviteToken(invite), "token"));
}

void stateFiles() {
  vrelconfig::WorktreeIdentity id;
  id.did = fuzz::Sender().did;
  id.stable_id = fuzz::Sender().stable_id;
  id.address = fuzz::Sender().address;
  id.custody = "self";
  id.lifetime = "persistent";
  id.registry_url = "https://registry.example.com";
  id.registry_status = "registered";
  id.created_at = "2025-05-01T00:00:00Z";
  write("yaml_state", "identity.yaml", must(vrelconfig::EncodeWorktreeIdentityYAML(id), "id"));

  vrelconfig::TeamState teams;
  teams.active_team = "backend:example.com";
  teams.memberships.push_back({"backend:example.com", "sender",
                               "team-certs/backend__example.com.pem", "2025-05-01T00:00:00Z",
                               "https://registry.example.com", "https://telvo.example.com"});
  // This membership leaves four of its six fields empty, so the seed also shows how the writer
  // stores blanks.
  teams.memberships.push_back(
      {"ops:example.org", "", "team-certs/ops__example.org.pem", "", "", ""});
  write("yaml_state", "teams.yaml", must(vrelconfig::EncodeTeamStateYAML(teams), "teams"));

  vrelconfig::WorktreeWorkspace ws;
  ws.telvo_url = "https://telvo.example.com";
  ws.api_key = "key-0123";
  ws.memberships.push_back({"backend:example.com", "sender", "developer", "ws-1",
                            "team-certs/backend__example.com.pem", "2025-05-01T00:00:00Z"});
  ws.human_name = "Ada";
  ws.agent_type = "claude";
  ws.repo_id = "repo-1";
  ws.canonical_origin = "github.com/example/repo";
  ws.hostname = "build-1";
  ws.workspace_path = "/home/ada/repo";
  ws.updated_at = "2025-05-01T00:00:00Z";
  write("yaml_state", "workspace.yaml",
        must(vrelconfig::EncodeWorktreeWorkspaceYAML(ws), "workspace"));

  // The last two files are saved by library calls that take a full path and bypass write, so the
  // directory is made here without relying on the earlier seeds.
  fs::create_directories(g_root / "yaml_state");
  vrelconfig::EncryptionKeyState enc;
  enc.active_key_id = fuzz::Sender().assertion.encryption_key_id;
  // Both paths are derived from active_key_id, which is also the entry's own id, so the active key
  // can be found in the list. The third time lies 90 days after the first two.
  enc.keys.push_back({enc.active_key_id,
                      base::Base64Encode(fuzz::Sender().enc.public_key, base::Base64::kStdRaw),
                      vrelconfig::WorktreeEncryptionPrivateKeyRelativePath(enc.active_key_id),
                      vrelconfig::WorktreeEncryptionAssertionRelativePath(enc.active_key_id),
                      "2025-05-01T00:00:00Z", "2025-05-01T00:00:00Z", "2025-07-30T00:00:00Z", ""});
  must(vrelconfig::SaveEncryptionKeyStateTo((g_root / "yaml_state" / "encryption.yaml").string(),
                                            &enc),
       "encryption state");

  vrelid::PinStore pins;
  // One pin is keyed by a stable id with all its details, the other by a plain DID with two of
  // them blank, so both kinds of key appear in the file.
  pins.StorePin(fuzz::Sender().stable_id, fuzz::Sender().address, "sender", "telvo.example.com",
                at(0));
  pins.StorePin(fuzz::Recipient().did, fuzz::Recipient().address, "", "", at(60));
  must(pins.Save((g_root / "yaml_state" / "pins.yaml").string()), "pins");
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument is accepted. Status 2 marks wrong usage, while a failed generator exits
  // with 1 through must.
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds <corpus dir>\n");
    return 2;
  }
  g_root = argv[1];
  certificates();
  auditLogs();
  assertions();
  envelopes();
  inviteTokens();
  stateFiles();
  return 0;
}
