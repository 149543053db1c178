/*
 * Turns command options into one new mail or one reply. SendMail resolves the body and target,
 * picks a client, tries to thread the request onto an existing conversation, then sets up
 * encryption, sends and logs; ReplyToMail fetches the answered message and takes the conversation
 * from it instead. The threading helpers report back by changing the request and the target in
 * place: once a conversation is found it becomes the target, which alters the error wording, the
 * log entries and the returned result. The logs are written only after the send call has
 * succeeded.
 */
#include "workspace/mail_send.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <optional>
#include <utility>

#include "base/cli_error.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/time.h"
#include "clientsetup/client.h"
#include "telvo/client.h"
#include "telvo/inbound.h"
#include "vrelid/identity/identifiers.h"
#include "workspace/mail_comm_log.h"
#include "workspace/mail_e2ee.h"
#include "workspace/mail_errors.h"
#include "workspace/mail_identity_label.h"
#include "workspace/mail_inbox.h"
#include "workspace/mail_interaction_log.h"
#include "workspace/mail_threading.h"

namespace workspace {

namespace {

using clientsetup::ClientSelection;

// In SendMail one such limit spans the threading lookups, key setup and send together. ReplyToMail
// starts it twice, once for reading the answered mail and once for sending.
constexpr auto kMailSendTimeout = std::chrono::seconds(10);

std::string nowUTC() { return base::FormatRFC3339(base::SystemNow()); }

// The caller has already worked out the conflict and picks the moment to report it: ReplyToMail
// before choosing a client, SendMail only after threading.
base::Result<void> checkEncryptionFlags(bool conflict) {
  if (conflict) {
    return base::Fail(base::UsageErrorf("--e2ee and --plaintext are mutually exclusive"));
  }
  return {};
}

// Records one sent mail twice, in the log named after the selection and in the interaction log of
// the working directory. It returns nothing, so logging can't turn a sent mail into a failed
// command.
void logSentMail(Report& report, const ClientSelection& cs, const telvo::SendMessageResponse& resp,
                 const std::string& to, const std::string& subject, const std::string& body) {
  CommLogEntry e;
  e.ts = nowUTC();
  e.dir = "send";
  e.ch = "mail";
  e.msg_id = resp.message_id;
  e.conversation_id = resp.conversation_id;
  e.from = SelfLogLabel(cs);
  e.to = to;
  e.subject = subject;
  e.body = body;
  AppendCommLog(&report, DefaultLogsDir(), CommLogNameForSelection(&cs.selection), e);
  InteractionEntry i;
  i.ts = nowUTC();
  i.kind = "mail_out";
  i.message_id = resp.message_id;
  i.conversation_id = resp.conversation_id;
  i.to = to;
  i.subject = subject;
  i.text = body;
  AppendInteractionLogForCWD(&report, &i);
}

// The roster entry of a team alias, or nullopt (a lookup failure skips threading).
std::optional<vrelid::AgentView> agentForAlias(Report& report, const base::Context& ctx,
                                               telvo::Client& client, std::string_view alias) {
  auto agents = client->ListAgents(ctx);
  if (!agents) {
    report.Debug(fmt::format("list agents for mail auto-threading: {}", agents.error()));
    return std::nullopt;
  }
  // The roster alias is trimmed too, and the first match wins: " Bob " finds an entry "bob".
  std::string a = base::Trimmed(alias);
  for (const auto& agent : agents->agents) {
    if (base::EqualFoldASCII(base::Trimmed(agent.alias), a)) return agent;  // in any case
  }
  return std::nullopt;
}

// A "did" or "address" target continues the one conversation already held with it.
base::Result<void> threadToIdentity(const base::Context& ctx, ClientSelection& cs,
                                    const MailSendOptions& o, MailTarget& target,
                                    telvo::SendMessageRequest& req) {
  // An ambiguous target, with verified conversations whose participants differ, comes back as an
  // error here and ends the send instead of picking one.
  MailConversationTarget found =
      TRY(FindUniqueMailConversationForTarget(ctx, &cs.client, target.kind, target.value));
  if (found.Found()) {
    req.conversation_id = found.conversation_id;
    if (target.kind == "did") {
      ApplyMailRecipientTarget(&req, found.kind, found.value);
      // The conversation may be known only by the other side's address. That fills to_address
      // alone, so the DID that was asked for is added and the request carries both.
      if (req.to_did.empty() && req.to_stable_id.empty()) {
        ApplyMailRecipientTarget(&req, "did", target.value);
      }
    } else if (o.e2ee) {
      // With --e2ee the recipient stays the address that was asked for, not the participant found
      // through the conversation.
      req.to_address = target.value;
    } else {
      ApplyMailRecipientTarget(&req, found.kind, found.value);
    }
    // Must come after the branches above, which still read the original kind and value.
    target = {"conversation", found.conversation_id};
  } else if (target.kind == "did") {
    // The value goes to to_did whatever its form, while ApplyMailRecipientTarget would put a
    // "did:vrel:" value in to_stable_id.
    req.to_did = target.value;
  } else {
    req.to_address = target.value;
  }
  return {};
}

// A team alias continues the one conversation already held with that agent (never with the
// sender itself); returns whether the mail goes out by alias.
base::Result<bool> threadToAlias(const base::Context& ctx, ClientSelection& cs,
                                 const MailSendOptions& o, MailTarget& target,
                                 telvo::SendMessageRequest& req, Report& report) {
  MailConversationTarget found;
  std::optional<vrelid::AgentView> agent = agentForAlias(report, ctx, cs.client, target.value);
  if (agent && !AgentMatchesSelection(&cs.selection, *agent)) {
    found = TRY(FindUniqueMailConversationForAgent(ctx, &cs.client, *agent));
  }
  // Nothing is found when the roster can't be listed, lacks the alias or gives the sender itself,
  // or when no conversation fits. In each case the alias alone names the recipient, and true makes
  // SendMail call SendMessage.
  if (!found.Found()) {
    req.to_alias = target.value;
    return true;
  }
  req.conversation_id = found.conversation_id;
  if (o.e2ee) {
    // The alias is kept as recipient beside the conversation id, yet the function returns false,
    // so this request goes through SendMessageByIdentity.
    req.to_alias = target.value;
  } else {
    ApplyMailRecipientTarget(&req, found.kind, found.value);
    // agent has a value here, since found is filled only in the branch that tested it. The order
    // prefers DIDs, then the address, then the alias.
    const std::pair<const char*, const std::string*> fallbacks[] = {{"did", &agent->did_vrel},
                                                                    {"did", &agent->did_key},
                                                                    {"address", &agent->address},
                                                                    {"alias", &agent->alias}};
    for (const auto& [kind, value] : fallbacks) {
      // A recipient set from found ends the loop at once. Otherwise blank values set nothing and
      // the next is tried: with did_vrel blank and did_key filled, the second pass sets the
      // recipient and the third stops.
      if (RequestHasRecipient(req)) break;
      ApplyMailRecipientTarget(&req, kind, base::Trimmed(*value));
    }
  }
  target = {"conversation", found.conversation_id};
  return false;
}

}  // namespace

base::Result<std::string> ResolveMailBody(std::string_view body, std::string_view body_file) {
  if (!body.empty() && !body_file.empty()) {
    return base::Fail(base::UsageErrorf("--body and --body-file are mutually exclusive"));
  }
  // Flag text is used as given, trailing newline included. An empty --body counts as absent, so
  // without a file it ends in the missing-flag error below.
  if (!body.empty()) return std::string(body);
  if (body_file.empty()) {
    return base::Fail(base::UsageErrorf("missing required flag: --body or --body-file"));
  }
  std::string path(body_file);
  auto text = base::ReadFile(path, kMaxMessageBodyBytes);
  if (!text) {
    // The stat only explains a read that has already failed. A regular file of 4194305 bytes, one
    // over the limit, gets the usage error; a missing file or a directory gets the general read
    // error.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<unsigned long long>(st.st_size) > kMaxMessageBodyBytes) {
      return base::Fail(base::UsageErrorf(
          "body file {} is larger than {} bytes, the most the service takes in one message",
          base::Quote(path), kMaxMessageBodyBytes));
    }
    return base::Fail(base::Errorf("read body file {}: {}", base::Quote(path), text.error()));
  }
  std::string content = std::move(*text);
  // Only one newline goes: "hi\n\n" becomes "hi\n". A file holding just "\n" becomes empty and is
  // refused below, so the emptiness test has to follow this step.
  if (!content.empty() && content.back() == '\n') content.pop_back();
  if (content.empty()) {
    return base::Fail(base::UsageErrorf("body file {} is empty", base::Quote(path)));
  }
  return content;
}

base::Result<MailTarget> ResolveMailTarget(std::string_view to_in, std::string_view to_did_in,
                                           std::string_view to_address_in,
                                           std::string_view conversation_in) {
  // Trimming comes first so that a flag holding only blanks counts as not given in the tests
  // below.
  std::string to = base::Trimmed(to_in), to_did = base::Trimmed(to_did_in),
              to_address = base::Trimmed(to_address_in),
              conversation = base::Trimmed(conversation_in);
  // A recipient is named in the sender's logs and in what the service stores: a control
  // character there is refused before anything is looked up.
  TRY(base::RefuseControlCharacters("--to", to));
  TRY(base::RefuseControlCharacters("--to-did", to_did));
  TRY(base::RefuseControlCharacters("--to-address", to_address));
  TRY(base::RefuseControlCharacters("--conversation-id", conversation));
  // Each non-empty flag adds one: --to "bob" with --to-did " " gives 1 and is accepted.
  int count = !to.empty() + !to_did.empty() + !to_address.empty();
  if (!conversation.empty()) {
    if (count != 0) {
      return base::Fail(
          base::UsageErrorf("--conversation-id cannot be combined with recipient flags"));
    }
    return MailTarget{"conversation", conversation};
  }
  if (count == 0) {
    return base::Fail(base::UsageErrorf(
        "missing required recipient flag: one of --to, --to-did, or --to-address"));
  }
  if (count > 1) {
    return base::Fail(
        base::UsageErrorf("recipient flags are mutually exclusive: use only one of --to, "
                          "--to-did, or --to-address"));
  }
  if (!to.empty()) {
    std::string v = vrelid::NormalizeHostedHandleAddress(to);
    // The prefix is tested before the slash, so a DID that contains "/" is still a "did". A value
    // with neither is taken as an alias.
    if (v.rfind("did:", 0) == 0) return MailTarget{"did", v};
    if (v.find('/') != std::string::npos) return MailTarget{"address", v};
    return MailTarget{"alias", v};
  }
  // Passed on as typed apart from trimming; its form is not checked here.
  if (!to_did.empty()) return MailTarget{"did", to_did};
  return MailTarget{"address", vrelid::NormalizeHostedHandleAddress(to_address)};
}

base::Result<ClientSelection> ResolveMailMessagingClientSelection(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection) {
  // With a team named, a failure is returned as it is, so the mail can't go out under the
  // identity-level client instead.
  if (!selection.team.empty()) return clientsetup::ResolveClientSelectionForDir(ctx, selection, "");
  auto cert = clientsetup::ResolveClientSelectionForDir(ctx, selection, "");
  if (cert) return cert;
  // If the fallback fails too, the caller sees only the fallback's error; the certificate error
  // survives just in this debug line.
  selection.debug("resolve certificate messaging client for mail: {}", cert.error());
  return clientsetup::ResolveIdentityMessagingClientSelectionForDir(ctx, selection, "");
}

std::string SelfLogLabel(const ClientSelection& cs) {
  return PreferredIdentityDisplayLabel("", clientsetup::SelectionAddress(&cs.selection),
                                       cs.selection.stable_id, cs.selection.did, "");
}

base::Result<MailSent> SendMail(const base::Context& command_ctx,
                                const clientsetup::SelectionOptions& selection,
                                const MailSendOptions& o, Report& report) {
  std::string body = TRY(ResolveMailBody(o.body, o.body_file));
  MailTarget target = TRY(ResolveMailTarget(o.to, o.to_did, o.to_address, o.conversation_id));
  // Starts after the body has been read, so a slow body file takes nothing from the time for
  // requests.
  base::Context ctx = command_ctx.WithTimeout(kMailSendTimeout);

  telvo::SendMessageRequest req;
  req.subject = o.subject;
  req.body = body;
  req.priority = o.priority;
  // Empty unless --conversation-id was given. In that case neither threading helper runs and the
  // request names no recipient besides the conversation.
  req.conversation_id = base::Trimmed(o.conversation_id);

  std::optional<ClientSelection> chosen;
  bool by_alias = false;
  // An alias takes part in choosing the client, so it has its own resolver; other targets use the
  // shared mail rule.
  if (target.kind == "alias") {
    chosen = TRY(clientsetup::ResolveClientSelectionForAliasTarget(command_ctx, selection, ctx,
                                                                   target.value));
  } else {
    chosen = TRY(ResolveMailMessagingClientSelection(command_ctx, selection));
  }
  ClientSelection& cs = *chosen;
  if (target.kind == "did" || target.kind == "address") {
    TRY(threadToIdentity(ctx, cs, o, target, req));
  } else if (target.kind == "alias") {
    by_alias = TRY(threadToAlias(ctx, cs, o, target, req, report));
  }

  TRY(checkEncryptionFlags(o.encryption_flags_conflict));
  req.encrypt_e2ee = o.e2ee;
  // A failed key setup ends the command here; the mail is not sent unencrypted instead.
  if (o.e2ee) TRY(ConfigureClientE2EE(ctx, &cs, true));

  auto resp =
      by_alias ? cs.client.SendMessage(ctx, &req) : cs.client.SendMessageByIdentity(ctx, &req);
  if (!resp) {
    // Also true for a did, address or alias that was threaded, as its target is now the
    // conversation.
    if (target.kind == "conversation") return base::Fail(resp.error());
    return base::Fail(NetworkError(resp.error(), target.value));
  }
  // Must precede the moves in the return, which empty the response and target read here.
  logSentMail(report, cs, *resp, target.value, req.subject, body);
  return MailSent{std::move(*resp), std::move(target)};
}

base::Result<MailSent> ReplyToMail(const base::Context& command_ctx,
                                   const clientsetup::SelectionOptions& selection,
                                   const MailReplyOptions& o, Report& report) {
  std::string body = TRY(ResolveMailBody(o.body, o.body_file));
  std::string message_id = base::Trimmed(o.message_id);
  base::Context ctx = command_ctx.WithTimeout(kMailSendTimeout);
  TRY(checkEncryptionFlags(o.encryption_flags_conflict));
  ClientSelection cs = TRY(ResolveMailMessagingClientSelection(command_ctx, selection));
  // The mail answered is opened like any mail read here, to be logged as received.
  if (auto keys = ConfigureClientE2EE(ctx, &cs, false); !keys) {
    // Not fatal: the mail is still fetched, and an encrypted reply sets up its keys again below.
    report.Debug(fmt::format("open replied mail {}: {}", message_id, keys.error()));
  }
  auto found = cs.client.Inbox(ctx, false, 1, message_id);
  if (!found) return base::Fail(NetworkError(found.error(), message_id));
  if (found->messages.empty()) {
    return base::Fail(fmt::format("mail message not found: {}", message_id));
  }
  // Refers into found, which has to stay alive and unchanged until the acknowledgement after the
  // send.
  const telvo::InboxMessage& answered = found->messages.front();
  std::string conversation = base::Trimmed(answered.conversation_id);
  if (conversation.empty()) {
    return base::Fail(
        fmt::format("message {} is legacy mail without a conversation; send a new message instead",
                    message_id));
  }
  // What was said in confidence is answered in confidence.
  bool answered_encrypted = telvo::IsEncryptedInbound(
      answered.content_mode, answered.message_version, answered.encrypted.has_value());
  // An encrypted mail gets an encrypted reply by default and a readable one with --plaintext;
  // --e2ee encrypts in either case.
  bool encrypt = o.e2ee || (answered_encrypted && !o.plaintext);

  // The send has its own time, not what reading the answered mail left of it: a large mail
  // read on a busy machine must not leave the reply none.
  ctx = command_ctx.WithTimeout(kMailSendTimeout);
  telvo::SendMessageRequest req;
  req.conversation_id = conversation;
  req.subject = base::IsBlank(o.subject) ? "Re" : o.subject;
  req.body = body;
  req.priority = o.priority;
  req.encrypt_e2ee = encrypt;
  if (encrypt) {
    if (auto keys = ConfigureClientE2EE(ctx, &cs, true); !keys) {
      // Someone who passed --e2ee gets the bare key error. Otherwise encryption was inherited from
      // the answered mail, so the message explains that and names the way out.
      if (o.e2ee) return base::Fail(keys.error());
      return base::Fail(base::Errorf(
          "mail {} was end-to-end encrypted, and so is its reply (pass --plaintext to send one "
          "the service can read): {}",
          message_id, keys.error()));
    }
  }
  telvo::SendMessageResponse resp = TRY(cs.client.SendMessageByIdentity(ctx, &req));
  // Runs only once the reply is sent, so a failed send leaves the mail unacknowledged. It takes
  // the command's context, not the time left over from the send.
  AcknowledgeReadMail(command_ctx, cs, answered, report);
  // The request names no recipient, so the conversation id is logged as the "to" value.
  logSentMail(report, cs, resp, conversation, req.subject, body);
  return MailSent{std::move(resp), MailTarget{"conversation", conversation}};
}

}  // namespace workspace
