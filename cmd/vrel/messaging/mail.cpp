// `vrel mail`: send, reply, inbox, show and ack. The service client builds, signs or encrypts
// and verifies the messages; these commands decide the flags, the target and client, the
// threading onto an existing conversation, the logging and what is printed.
#include "cmd/vrel/messaging/mail.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/messaging/comm_log.h"
#include "cmd/vrel/messaging/commands.h"
#include "cmd/vrel/messaging/format_messages.h"
#include "cmd/vrel/messaging/interaction_log.h"
#include "cmd/vrel/messaging/mail_e2ee.h"
#include "cmd/vrel/messaging/mail_threading.h"
#include "telvo/client.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifiers.h"

namespace vrelcli {

namespace {

constexpr auto kMailTimeout = std::chrono::seconds(10);
// Acknowledgements of one inbox read in flight at once: as many as the idle connections the
// HTTP client keeps per host, so that each thread finds a connection of its own open again.
constexpr size_t kAckConcurrency = 4;

std::string nowUTC() { return base::FormatRFC3339(base::SystemNow()); }

struct sendOptions {
  std::string to, to_did, to_address, subject, body, body_file, priority = "normal",
                                                                conversation_id;
  bool plaintext = false, e2ee = false, legacy_plaintext = false;
};

struct replyOptions {
  std::string subject, body, body_file, priority = "normal";
  bool plaintext = false, e2ee = false, legacy_plaintext = false;
};

struct inboxOptions {
  bool show_all = false;
  int limit = 50;
};

struct showOptions {
  std::string conversation_id, message_id;
  int limit = 200;
};

base::Result<void> checkEncryptionFlags(Command* cmd, bool plaintext, bool legacy_plaintext) {
  if (cmd->Changed("e2ee") && (plaintext || legacy_plaintext)) {
    return base::Fail(UsageErrorf("--e2ee and --plaintext are mutually exclusive"));
  }
  return {};
}

void logSentMail(App& app, const ClientSelection& cs, const telvo::SendMessageResponse& resp,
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
  AppendCommLog(&app, DefaultLogsDir(), CommLogNameForSelection(&cs.selection), e);
  InteractionEntry i;
  i.ts = nowUTC();
  i.kind = "mail_out";
  i.message_id = resp.message_id;
  i.conversation_id = resp.conversation_id;
  i.to = to;
  i.subject = subject;
  i.text = body;
  AppendInteractionLogForCWD(&app, &i);
}

// The communication-log and interaction-log records of a mail read from the inbox.
struct ReceivedMailLog {
  CommLogEntry comm;
  InteractionEntry interaction;
};

ReceivedMailLog receivedMailLog(const telvo::InboxMessage& m) {
  std::string from =
      PreferredIdentityDisplayLabel(m.from_alias, m.from_address, m.from_stable_id, m.from_did, "");
  std::string to =
      PreferredIdentityDisplayLabel(m.to_alias, m.to_address, m.to_stable_id, m.to_did, "");
  CommLogEntry e;
  e.ts = m.created_at;
  e.dir = "recv";
  e.ch = "mail";
  e.msg_id = m.message_id;
  e.conversation_id = m.conversation_id;
  e.from = from;
  e.to = to;
  e.subject = m.subject;
  e.body = m.body;
  e.from_did = m.from_did;
  e.to_did = m.to_did;
  e.from_stable_id = m.from_stable_id;
  e.to_stable_id = m.to_stable_id;
  e.signature = m.signature;
  e.signing_key_id = m.signing_key_id;
  e.verification = m.verification_status;
  InteractionEntry i;
  i.ts = m.created_at;
  i.kind = "mail_in";
  i.message_id = m.message_id;
  i.conversation_id = m.conversation_id;
  i.from = from;
  i.to = to;
  i.subject = m.subject;
  i.text = m.body;
  return {std::move(e), std::move(i)};
}

// Appends the records of received mails, in order, with one write to each log.
void logReceivedMails(App& app, const ClientSelection& cs,
                      const std::vector<const telvo::InboxMessage*>& mails) {
  if (mails.empty()) return;
  std::vector<CommLogEntry> comm;
  std::vector<InteractionEntry> interactions;
  comm.reserve(mails.size());
  interactions.reserve(mails.size());
  for (const auto* m : mails) {
    ReceivedMailLog log = receivedMailLog(*m);
    comm.push_back(std::move(log.comm));
    interactions.push_back(std::move(log.interaction));
  }
  AppendCommLogEntries(&app, DefaultLogsDir(), CommLogNameForSelection(&cs.selection), comm);
  std::vector<InteractionEntry*> pointers;
  for (auto& i : interactions) pointers.push_back(&i);
  AppendInteractionLogEntriesForCWD(&app, pointers);
}

void printSent(App& app, const telvo::SendMessageResponse& resp, const MailTarget& target) {
  PrintOutput(app, telvo::ToJSON(resp), [&] {
    if (target.kind == "conversation") {
      return fmt::format("Sent mail in conversation {} (message_id={})\n",
                         SafeTerminalLine(target.value), SafeTerminalLine(resp.message_id));
    }
    return fmt::format("Sent mail to {} (message_id={})\n", SafeTerminalLine(target.value),
                       SafeTerminalLine(resp.message_id));
  });
}

// The roster entry of a team alias, or nullopt (a lookup failure skips threading).
std::optional<vrelid::AgentView> agentForAlias(App& app, const base::Context& ctx,
                                               telvo::Client& client, std::string_view alias) {
  auto agents = client->ListAgents(ctx);
  if (!agents) {
    app.Debugf("list agents for mail auto-threading: {}", agents.error());
    return std::nullopt;
  }
  std::string a = base::Trimmed(alias);
  for (const auto& agent : agents->agents) {
    if (base::Trimmed(agent.alias) == a) return agent;
  }
  return std::nullopt;
}

base::Result<void> runMailSend(App& app, Command* cmd, const sendOptions& o) {
  std::string body = TRY(ResolveMailBody(o.body, o.body_file));
  MailTarget target = TRY(ResolveMailTarget(o.to, o.to_did, o.to_address, o.conversation_id));
  base::Context ctx = app.Ctx().WithTimeout(kMailTimeout);

  telvo::SendMessageRequest req;
  req.subject = o.subject;
  req.body = body;
  req.priority = o.priority;
  req.conversation_id = base::Trimmed(o.conversation_id);

  std::optional<ClientSelection> chosen;
  bool by_alias = false;
  if (target.kind == "alias") {
    chosen = TRY(ResolveClientSelectionForAliasTarget(app, ctx, target.value));
  } else {
    chosen = TRY(ResolveMailMessagingClientSelection(app));
  }
  ClientSelection& cs = *chosen;
  if (target.kind == "did" || target.kind == "address") {
    MailConversationTarget found =
        TRY(FindUniqueMailConversationForTarget(ctx, &cs.client, target.kind, target.value));
    if (found.Found()) {
      req.conversation_id = found.conversation_id;
      if (target.kind == "did") {
        ApplyMailRecipientTarget(&req, found.kind, found.value);
        if (req.to_did.empty() && req.to_stable_id.empty()) {
          ApplyMailRecipientTarget(&req, "did", target.value);
        }
      } else if (o.e2ee) {
        req.to_address = target.value;
      } else {
        ApplyMailRecipientTarget(&req, found.kind, found.value);
      }
      target = {"conversation", found.conversation_id};
    } else if (target.kind == "did") {
      req.to_did = target.value;
    } else {
      req.to_address = target.value;
    }
  } else if (target.kind == "alias") {
    MailConversationTarget found;
    std::optional<vrelid::AgentView> agent = agentForAlias(app, ctx, cs.client, target.value);
    if (agent && !AgentMatchesSelection(&cs.selection, *agent)) {
      found = TRY(FindUniqueMailConversationForAgent(ctx, &cs.client, *agent));
    }
    if (found.Found()) {
      req.conversation_id = found.conversation_id;
      if (o.e2ee) {
        req.to_alias = target.value;
      } else {
        ApplyMailRecipientTarget(&req, found.kind, found.value);
        const std::pair<const char*, const std::string*> fallbacks[] = {
            {"did", &agent->did_vrel},
            {"did", &agent->did_key},
            {"address", &agent->address},
            {"alias", &agent->alias}};
        for (const auto& [kind, value] : fallbacks) {
          if (RequestHasRecipient(req)) break;
          ApplyMailRecipientTarget(&req, kind, base::Trimmed(*value));
        }
      }
      target = {"conversation", found.conversation_id};
    } else {
      req.to_alias = target.value;
      by_alias = true;
    }
  }

  TRY(checkEncryptionFlags(cmd, o.plaintext, o.legacy_plaintext));
  req.encrypt_e2ee = o.e2ee;
  if (o.e2ee) TRY(ConfigureClientE2EE(ctx, &cs, true));

  auto resp =
      by_alias ? cs.client.SendMessage(ctx, &req) : cs.client.SendMessageByIdentity(ctx, &req);
  if (!resp) {
    if (target.kind == "conversation") return base::Fail(resp.error());
    return base::Fail(NetworkError(resp.error(), target.value));
  }
  logSentMail(app, cs, *resp, target.value, req.subject, body);
  printSent(app, *resp, target);
  return {};
}

base::Result<void> runMailReply(App& app, Invocation& inv, const replyOptions& o) {
  if (inv.args.size() != 1) return base::Fail(UsageErrorf("usage: vrel mail reply <message-id>"));
  if (base::IsBlank(inv.args[0])) return base::Fail(UsageErrorf("message-id is required"));
  std::string body = TRY(ResolveMailBody(o.body, o.body_file));
  std::string message_id = base::Trimmed(inv.args[0]);
  base::Context ctx = app.Ctx().WithTimeout(kMailTimeout);
  ClientSelection cs = TRY(ResolveMailMessagingClientSelection(app));
  auto found = cs.client.Inbox(ctx, false, 1, message_id);
  if (!found) return base::Fail(NetworkError(found.error(), message_id));
  if (found->messages.empty()) {
    return base::Fail(fmt::format("mail message not found: {}", message_id));
  }
  std::string conversation = base::Trimmed(found->messages.front().conversation_id);
  if (conversation.empty()) {
    return base::Fail(
        fmt::format("message {} is legacy mail without a conversation; send a new message instead",
                    message_id));
  }
  TRY(checkEncryptionFlags(inv.command, o.plaintext, o.legacy_plaintext));

  telvo::SendMessageRequest req;
  req.conversation_id = conversation;
  req.subject = base::IsBlank(o.subject) ? "Re" : o.subject;
  req.body = body;
  req.priority = o.priority;
  req.encrypt_e2ee = o.e2ee;
  if (o.e2ee) TRY(ConfigureClientE2EE(ctx, &cs, true));
  telvo::SendMessageResponse resp = TRY(cs.client.SendMessageByIdentity(ctx, &req));
  if (auto acked = cs.client.AckMessage(ctx, message_id); !acked) {
    app.Debugf("ack replied mail {}: {}", message_id, acked.error());
  }
  logSentMail(app, cs, resp, conversation, req.subject, body);
  printSent(app, resp, {"conversation", conversation});
  return {};
}

// Acknowledges the unread messages just listed, each with a time limit of its own, and logs
// each acknowledged one; returns how many could not be acknowledged. A message that stays
// unacknowledged is listed (and logged) again next time, so it is logged only once it is
// acknowledged. Once the service stops answering at all, the rest are not tried.
//
// The acknowledgements go out in the order of the list from a few threads at once, each
// finding its own kept connection; the records of the acknowledged messages are then written
// in the order of the list, with one write to each log.
size_t acknowledgeListed(App& app, ClientSelection& cs, const telvo::InboxResponse& inbox) {
  const auto& messages = inbox.messages;
  std::vector<size_t> to_ack;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (!messages[i].read_at.has_value() && !messages[i].message_id.empty()) to_ack.push_back(i);
  }
  std::vector<char> acked(messages.size(), 0);
  std::vector<std::optional<base::Error>> errors(messages.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> unreachable{false};
  const base::Context parent = app.Ctx();
  auto work = [&] {
    for (size_t k; (k = next.fetch_add(1)) < to_ack.size();) {
      size_t i = to_ack[k];
      if (unreachable.load()) continue;
      base::Context ctx = parent.WithTimeout(kMailTimeout);
      auto done = cs.client.AckMessage(ctx, messages[i].message_id);
      if (done) {
        acked[i] = 1;
        continue;
      }
      // A refusal concerns this message; no answer at all (or cancellation) concerns them all.
      if (done.error().As<vrelid::APIError>() == nullptr) unreachable.store(true);
      errors[i] = std::move(done.error());
    }
  };
  size_t workers = std::min(kAckConcurrency, to_ack.size());
  if (workers <= 1) {
    work();
  } else {
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < workers; ++t) threads.emplace_back(work);
  }

  size_t failed = 0;
  std::vector<const telvo::InboxMessage*> logged;
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (m.read_at.has_value()) continue;
    if (m.message_id.empty() || acked[i] != 0) {
      logged.push_back(&m);  // (a message without an id has nothing to acknowledge it by)
      continue;
    }
    ++failed;
    if (errors[i]) app.Debugf("ack mail {}: {}", m.message_id, *errors[i]);
  }
  logReceivedMails(app, cs, logged);
  return failed;
}

base::Result<void> runMailInbox(App& app, const inboxOptions& o) {
  base::Context ctx = app.Ctx().WithTimeout(kMailTimeout);
  ClientSelection cs = TRY(ResolveClientSelection(app));
  TRY(ConfigureClientE2EE(ctx, &cs, false));
  // Reading verifies every message and saves the trust decisions before anything is
  // acknowledged below.
  telvo::InboxResponse inbox = TRY(cs.client.Inbox(ctx, !o.show_all, o.limit, ""));
  PrintOutput(app, telvo::ToJSON(inbox), [&] { return FormatMailInbox(inbox); });
  size_t unread = 0;
  for (const auto& m : inbox.messages) unread += m.read_at.has_value() ? 0 : 1;
  if (size_t failed = acknowledgeListed(app, cs, inbox); failed > 0) {
    app.Err().Write(fmt::format(
        "Warning: {} of {} unread messages could not be acknowledged; they will be listed again\n",
        failed, unread));
  }
  return {};
}

base::Result<void> runMailShow(App& app, const showOptions& o) {
  std::string conversation = base::Trimmed(o.conversation_id);
  std::string message = base::Trimmed(o.message_id);
  if (conversation.empty() && message.empty()) {
    return base::Fail(UsageErrorf("missing required flag: --conversation-id or --message-id"));
  }
  if (!conversation.empty() && !message.empty()) {
    return base::Fail(UsageErrorf("--conversation-id and --message-id are mutually exclusive"));
  }
  base::Context ctx = app.Ctx().WithTimeout(kMailTimeout);
  std::optional<ClientSelection> chosen;
  if (base::IsBlank(app.team)) {
    chosen = TRY(ResolveIdentityMessagingClientSelection(app));
  } else {
    chosen = TRY(ResolveClientSelection(app));
  }
  ClientSelection& cs = *chosen;
  TRY(ConfigureClientE2EE(ctx, &cs, false));
  telvo::InboxResponse shown;
  if (!message.empty()) {
    auto r = cs.client.Inbox(ctx, false, o.limit, message);
    if (!r) return base::Fail(NetworkError(r.error(), message));
    shown = std::move(*r);
  } else {
    auto r = cs.client.MailConversation(ctx, conversation, o.limit);
    if (!r) return base::Fail(MailShowConversationError(r.error(), conversation));
    shown = std::move(*r);
  }
  PrintOutput(app, telvo::ToJSON(shown), [&] { return FormatMailConversation(shown); });
  return {};
}

std::string formatMailAck(const telvo::AckResponse& r) {
  if (!r.acknowledged_at.empty()) {
    return fmt::format("Acknowledged mail {} at {}\n", SafeTerminalLine(r.message_id),
                       SafeTerminalLine(r.acknowledged_at));
  }
  return fmt::format("Acknowledged mail {}\n", SafeTerminalLine(r.message_id));
}

base::Result<void> runMailAck(App& app, Invocation& inv) {
  std::string id = base::Trimmed(inv.args[0]);
  if (id.empty()) return base::Fail(UsageErrorf("message id is required"));
  base::Context ctx = app.Ctx().WithTimeout(kMailTimeout);
  ClientSelection cs = TRY(ResolveClientSelection(app));
  telvo::AckResponse resp = TRY(cs.client.AckMessage(ctx, id));
  PrintOutput(app, telvo::ToJSON(resp), [&] { return formatMailAck(resp); });
  return {};
}

void addEncryptionFlags(Command& cmd, bool* plaintext, bool* e2ee, bool* legacy) {
  cmd.Flags().Bool("plaintext", plaintext,
                   "Send explicit server-readable plaintext mail (currently the default)");
  cmd.Flags().Bool("e2ee", e2ee,
                   "Send E2E encrypted mail; fails closed if encryption keys are missing");
  cmd.Flags().Bool("legacy-plaintext", legacy, "Deprecated alias for --plaintext").hidden = true;
}

}  // namespace

// ---- shared with chat ---------------------------------------------------------------------------

base::Result<std::string> ResolveMailBody(std::string_view body, std::string_view body_file) {
  if (!body.empty() && !body_file.empty()) {
    return base::Fail(UsageErrorf("--body and --body-file are mutually exclusive"));
  }
  if (!body.empty()) return std::string(body);
  if (body_file.empty()) {
    return base::Fail(UsageErrorf("missing required flag: --body or --body-file"));
  }
  std::string path(body_file);
  auto text = base::ReadFile(path);
  if (!text)
    return base::Fail(base::Errorf("read body file {}: {}", base::Quote(path), text.error()));
  std::string content = std::move(*text);
  if (!content.empty() && content.back() == '\n') content.pop_back();
  if (content.empty()) return base::Fail(UsageErrorf("body file {} is empty", base::Quote(path)));
  return content;
}

base::Result<MailTarget> ResolveMailTarget(std::string_view to_in, std::string_view to_did_in,
                                           std::string_view to_address_in,
                                           std::string_view conversation_in) {
  std::string to = base::Trimmed(to_in), to_did = base::Trimmed(to_did_in),
              to_address = base::Trimmed(to_address_in),
              conversation = base::Trimmed(conversation_in);
  int count = !to.empty() + !to_did.empty() + !to_address.empty();
  if (!conversation.empty()) {
    if (count != 0) {
      return base::Fail(UsageErrorf("--conversation-id cannot be combined with recipient flags"));
    }
    return MailTarget{"conversation", conversation};
  }
  if (count == 0) {
    return base::Fail(
        UsageErrorf("missing required recipient flag: one of --to, --to-did, or --to-address"));
  }
  if (count > 1) {
    return base::Fail(
        UsageErrorf("recipient flags are mutually exclusive: use only one of --to, --to-did, or "
                    "--to-address"));
  }
  if (!to.empty()) {
    std::string v = vrelid::NormalizeHostedHandleAddress(to);
    if (v.rfind("did:", 0) == 0) return MailTarget{"did", v};
    if (v.find('/') != std::string::npos) return MailTarget{"address", v};
    return MailTarget{"alias", v};
  }
  if (!to_did.empty()) return MailTarget{"did", to_did};
  return MailTarget{"address", vrelid::NormalizeHostedHandleAddress(to_address)};
}

base::Result<ClientSelection> ResolveMailMessagingClientSelection(App& app) {
  if (!base::IsBlank(app.team)) return ResolveClientSelection(app);
  auto cert = ResolveClientSelection(app);
  if (cert) return cert;
  app.Debugf("resolve certificate messaging client for mail: {}", cert.error());
  return ResolveIdentityMessagingClientSelection(app);
}

std::string SelfLogLabel(const ClientSelection& cs) {
  return PreferredIdentityDisplayLabel("", SelectionAddress(&cs.selection), cs.selection.stable_id,
                                       cs.selection.did, "");
}

// ---- the command tree ---------------------------------------------------------------------------

void AddMailCommands(Command& root, App& app) {
  auto& mail = root.AddCommand("mail", "Agent messaging");
  mail.group_id = "network";

  auto& send = mail.AddCommand("send", "Send a message to another agent");
  auto* so = send.Make<sendOptions>();
  send.Flags().String("to", &so->to, "Recipient alias within the active team");
  send.Flags().String("to-did", &so->to_did, "Recipient stable identity (did:vrel:...)");
  send.Flags().String("to-address", &so->to_address, "Recipient address (domain/name)");
  send.Flags().String("subject", &so->subject, "Subject");
  send.Flags().String("body", &so->body, "Body (mutually exclusive with --body-file)");
  send.Flags().String("body-file", &so->body_file,
                      "Read body from file (use this for markdown with backticks; bypasses shell "
                      "interpolation)");
  send.Flags().String("priority", &so->priority, "Priority: low|normal|high|urgent");
  send.Flags().String("conversation-id", &so->conversation_id,
                      "Existing mail conversation to continue");
  addEncryptionFlags(send, &so->plaintext, &so->e2ee, &so->legacy_plaintext);
  send.run = [&app, so](Invocation& inv) { return runMailSend(app, inv.command, *so); };

  auto& reply = mail.AddCommand("reply <message-id>", "Reply to an existing mail conversation");
  auto* ro = reply.Make<replyOptions>();
  reply.Flags().String("subject", &ro->subject, "Subject");
  reply.Flags().String("body", &ro->body, "Body (mutually exclusive with --body-file)");
  reply.Flags().String("body-file", &ro->body_file, "Read body from file");
  reply.Flags().String("priority", &ro->priority, "Priority: low|normal|high|urgent");
  addEncryptionFlags(reply, &ro->plaintext, &ro->e2ee, &ro->legacy_plaintext);
  reply.run = [&app, ro](Invocation& inv) { return runMailReply(app, inv, *ro); };

  auto& inbox = mail.AddCommand("inbox", "List inbox messages (unread only by default)");
  auto* io = inbox.Make<inboxOptions>();
  inbox.Flags().Bool("show-all", &io->show_all, "Show all messages including already-read");
  inbox.Flags().Int("limit", &io->limit, "Max messages");
  inbox.run = [&app, io](Invocation&) { return runMailInbox(app, *io); };

  auto& show = mail.AddCommand("show", "Show a mail conversation");
  auto* wo = show.Make<showOptions>();
  show.Flags().String("conversation-id", &wo->conversation_id, "Mail conversation to inspect");
  show.Flags().String("message-id", &wo->message_id, "Legacy mail message to inspect");
  show.Flags().Int("limit", &wo->limit, "Max messages");
  show.run = [&app, wo](Invocation&) { return runMailShow(app, *wo); };

  auto& ack = mail.AddCommand("ack <message-id>", "Acknowledge one mail message as read");
  ack.args = ExactArgs(1);
  ack.run = [&app](Invocation& inv) { return runMailAck(app, inv); };
}

}  // namespace vrelcli
