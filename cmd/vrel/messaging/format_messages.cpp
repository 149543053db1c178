/*
 * Builds the text that the mail and chat commands print. Each formatter takes a finished result
 * and returns one string, keeping nothing between calls. Names, ids and message text pass through
 * line() or body() on their way into the output, and the marks from SenderMarks are appended
 * straight after a sender's label. For pending chats, three parallel lists are first joined into
 * rows, which are then ranked by PendingIdentityStrength to choose a label and a name to open the
 * chat by. FormatChatSend ties most of this together: it picks one event to describe, branches on
 * the status, and puts other unread messages in front.
 */
#include "cmd/vrel/messaging/format_messages.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/shell_quote.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "vrelconfig/selection.h"
#include "vrelid/identity/identity_resolver.h"
#include "vrelid/identity/message_signature.h"
#include "workspace/mail_identity_label.h"

namespace vrelcli {

using workspace::PreferredIdentityDisplayLabel;

namespace {

constexpr std::string_view kDIDVrelPrefix = "did:vrel:";

// substr clamps its count, so a text shorter than the prefix compares unequal and does not throw.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// An empty text counts as not numeric, so a missing field is refused before num() could turn it
// into 0.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Expects digits only and checks neither that nor overflow. The callers run allDigits first and
// pass fields of two or four digits, so "07" gives 7 and "2024" gives 2024.
int num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// The wall-clock part "HH:MM:SS" of an RFC 3339 timestamp as written, i.e. in the timestamp's
// own offset; nullopt when the text is not a valid RFC 3339 timestamp.
std::optional<std::string> clockInOwnOffset(std::string_view ts) {
  // YYYY-MM-DDTHH:MM:SS
  if (ts.size() < 20) return std::nullopt;
  // The length check above makes these fixed indexes valid: 19 characters of date and time plus at
  // least one for the zone.
  if (ts[4] != '-' || ts[7] != '-' || ts[10] != 'T' || ts[13] != ':' || ts[16] != ':') {
    return std::nullopt;
  }
  std::string_view y = ts.substr(0, 4), mo = ts.substr(5, 2), d = ts.substr(8, 2),
                   h = ts.substr(11, 2), mi = ts.substr(14, 2), s = ts.substr(17, 2);
  for (auto part : {y, mo, d, h, mi, s}) {
    if (!allDigits(part)) return std::nullopt;
  }
  int year = num(y), month = num(mo), day = num(d);
  // The month has to be in range before it indexes kDays below. Seconds stop at 59, so a leap
  // second written as :60 makes the whole timestamp unparsable.
  if (month < 1 || month > 12 || day < 1 || num(h) > 23 || num(mi) > 59 || num(s) > 59) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max_day = kDays[month - 1];
  // Gregorian leap rule: 2024 and 2000 give 29 days, 1900 keeps 28.
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) max_day = 29;
  if (day > max_day) return std::nullopt;
  // What follows the seconds is an optional fraction and then a mandatory zone. For ".250+02:00"
  // the scan stops at i = 4 and leaves "+02:00"; a dot without digits is refused.
  std::string_view rest = ts.substr(19);
  if (!rest.empty() && rest[0] == '.') {
    size_t i = 1;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    if (i == 1) return std::nullopt;
    rest = rest.substr(i);
  }
  if (rest == "Z") return std::string(ts.substr(11, 8));
  // The offset is checked but never applied: "2024-05-01T09:30:00+02:00" yields "09:30:00". The
  // size test comes first so that the indexes and substr calls after it stay in range, and
  // allDigits runs before num for the same reason.
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':' ||
      !allDigits(rest.substr(1, 2)) || !allDigits(rest.substr(4, 2)) ||
      num(rest.substr(1, 2)) > 23 || num(rest.substr(4, 2)) > 59) {
    return std::nullopt;
  }
  return std::string(ts.substr(11, 8));
}

// Continuation lines of a message body start with this, so that no line of a body can pass for
// the next item of a listing.
constexpr std::string_view kBodyIndent = "  ";

std::string line(std::string_view text) { return SafeTerminalLine(text); }
std::string body(std::string_view text) { return SafeTerminalBlock(text, kBodyIndent); }

// A non-blank from_label wins outright; the other identity fields and the fallback are consulted
// only without one. FormatChatSend passes the target as fallback, the listings pass none.
std::string eventLabel(const chat::Event& e, std::string_view fallback = "") {
  if (!base::IsBlank(e.from_label)) return line(base::Trimmed(e.from_label));
  return line(PreferredIdentityDisplayLabel(e.from_agent, e.from_address, e.from_stable_id,
                                            e.from_did, fallback));
}

// Whom a reply goes to: the sender derived from the key that signed the message the reply
// answers, never the name the service put beside it; `fallback` (what the user typed) only when
// no reader derived one.
std::string replyTarget(const chat::Event* e, std::string_view fallback) {
  if (e != nullptr && e->sender_label && !base::IsBlank(*e->sender_label)) {
    return line(base::Trimmed(*e->sender_label));
  }
  return line(fallback);
}

// Each mark brings its own leading space, so the result is joined to a label without a separator
// and is empty when there is nothing to flag.
std::string eventMarks(const chat::Event& e) {
  return SenderMarks(e.verification_status, e.is_contact, e.key_retired_at, e.key_retired_how) +
         (e.shown_before ? " [shown before]" : "");
}

// Lays out one mail as "- label — subject marks: reason body". The dash is dropped together with a
// subject that is blank after trimming.
std::string mailLine(const telvo::InboxMessage& m) {
  std::string label = workspace::MailSenderLabel(m);
  std::string subject = base::Trimmed(m.subject);
  std::string subject_part = subject.empty() ? "" : " — " + line(subject);
  // A message that failed its checks says which one and why, before whatever text it kept.
  std::string reason;
  if (!m.verification_error.empty()) {
    reason = fmt::format("[message {}: {}]", line(m.message_id), line(m.verification_error));
    // The space is added only when a body follows, so a message without text does not end in a
    // stray blank.
    if (!m.body.empty()) reason += " ";
  }
  return fmt::format(
      "- {}{}{}{}: {}{}\n", line(label), subject_part,
      SenderMarks(m.verification_status, m.is_contact, m.key_retired_at, m.key_retired_how),
      m.shown_before ? " [shown before]" : "", reason, body(m.body));
}

std::string chatHeader(std::string_view kind, std::string_view who, std::string_view timestamp,
                       base::SysTime now) {
  // Without a timestamp the header leaves out the age part altogether, so FormatTimeAgo is never
  // handed an empty text.
  if (!timestamp.empty()) {
    return fmt::format("{}: {} — {}\n", kind, who, line(FormatTimeAgo(timestamp, now)));
  }
  return fmt::format("{}: {}\n", kind, who);
}

bool containsFold(const std::vector<std::string>& list, std::string_view v) {
  for (const auto& x : list) {
    if (base::EqualFoldASCII(x, v)) return true;
  }
  return false;
}

// Reads past the end as "", which lets PendingIdentityRows join lists of different lengths.
std::string at(const std::vector<std::string>& v, size_t i) { return i < v.size() ? v[i] : ""; }

// Uses the same order as PendingIdentityStrength, so the label shown is the very field that earned
// the row its rank. It returns raw text; FormatChatPending passes the final choice through line().
std::string rowLabel(const PendingIdentityRow& r) {
  if (!r.address.empty()) return r.address;
  if (!r.stable_id.empty()) return r.stable_id;
  if (!r.did.empty()) return r.did;
  return r.alias;
}

// Gives a row only when exactly one matches. With two participants answering to the same alias the
// result is nullopt, because picking either could name the wrong person.
std::optional<PendingIdentityRow> rowByAlias(const std::vector<PendingIdentityRow>& rows,
                                             std::string_view alias) {
  std::string a = base::Trimmed(alias);
  if (a.empty()) return std::nullopt;
  std::optional<PendingIdentityRow> found;
  int matches = 0;
  for (const auto& r : rows) {
    if (r.MatchesAlias(a)) {
      ++matches;
      found = r;
    }
  }
  if (matches != 1) return std::nullopt;
  return found;
}

}  // namespace

// A status not listed here, including an empty one, adds no status mark. The contact mark is
// independent of it, so both can appear, as in " [unverified] [not in contacts]".
std::string SenderMarks(std::string_view verification_status, std::optional<bool> is_contact,
                        std::string_view key_retired_at, std::string_view key_retired_how) {
  std::string marks;
  if (verification_status == "failed") {
    marks = " [VERIFICATION FAILED]";
  } else if (verification_status == "unverified") {
    marks = " [unverified]";
  } else if (verification_status == "identity_mismatch") {
    marks = " [IDENTITY MISMATCH]";
  } else if (verification_status == vrelid::kStatusKeyRetired) {
    // Only the exact texts "revoked" and "rotated out" get their own wording; any other value, or
    // none, reads as KEY RETIRED. The time is appended when it is not blank.
    std::string how = key_retired_how == "revoked"       ? "KEY REVOKED"
                      : key_retired_how == "rotated out" ? "KEY ROTATED OUT"
                                                         : "KEY RETIRED";
    marks = base::IsBlank(key_retired_at)
                ? fmt::format(" [{}]", how)
                : fmt::format(" [{} at {}]", how, line(base::TrimSpace(key_retired_at)));
  }
  // An unknown contact state (nullopt) is not reported; only a known false adds the mark.
  if (is_contact.has_value() && !*is_contact) marks += " [not in contacts]";
  return marks;
}

PendingIdentityRow NewPendingIdentityRow(std::string_view alias, std::string_view address,
                                         std::string_view did) {
  // The initializer is positional and must follow the field order alias, address, did, stable_id.
  // Trimming happens before the prefix test, so a DID with leading blanks still sets stable_id.
  PendingIdentityRow r{base::Trimmed(alias), base::Trimmed(address), base::Trimmed(did), ""};
  if (startsWith(r.did, kDIDVrelPrefix)) r.stable_id = r.did;
  return r;
}

// Compares without regard to ASCII case against the alias, the handle taken from the address, and
// the text after "did:vrel:". A blank name matches nothing, so it cannot pair up with a row whose
// alias is empty.
bool PendingIdentityRow::MatchesAlias(std::string_view a) const {
  std::string want = base::Trimmed(a);
  if (want.empty()) return false;
  if (base::EqualFoldASCII(want, alias)) return true;
  std::string handle = vrelid::HandleFromAddress(address);
  if (!handle.empty() && base::EqualFoldASCII(want, handle)) return true;
  std::string stable = PendingStableAlias(did);
  return !stable.empty() && base::EqualFoldASCII(want, stable);
}

// Entry i of each list describes the same participant. The longest list sets the row count and
// gaps become empty fields: two participants with one address give a second row without an
// address.
std::vector<PendingIdentityRow> PendingIdentityRows(const std::vector<std::string>& participants,
                                                    const std::vector<std::string>& addresses,
                                                    const std::vector<std::string>& dids) {
  size_t n = std::max({participants.size(), addresses.size(), dids.size()});
  std::vector<PendingIdentityRow> rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    rows.push_back(NewPendingIdentityRow(at(participants, i), at(addresses, i), at(dids, i)));
  }
  return rows;
}

// "did:vrel:abc" gives "abc", while another DID method gives "". The prefix test is
// case-sensitive.
std::string PendingStableAlias(std::string_view text) {
  std::string t = base::Trimmed(text);
  if (!startsWith(t, kDIDVrelPrefix)) return "";
  return base::Trimmed(std::string_view(t).substr(kDIDVrelPrefix.size()));
}

// Takes its arguments as address, DID, alias, whereas NewPendingIdentityRow takes the alias first;
// all are string views, so a swap would still compile. Going through a row applies the same
// trimming, so an address of blanks earns no rank.
int PendingIdentityStrength(std::string_view address, std::string_view did,
                            std::string_view alias) {
  PendingIdentityRow r = NewPendingIdentityRow(alias, address, did);
  if (!r.address.empty()) return 4;
  if (!r.stable_id.empty()) return 3;
  if (!r.did.empty()) return 2;
  if (!r.alias.empty()) return 1;
  return 0;
}

std::string PendingDirectOpenTarget(const std::vector<std::string>& participants,
                                    const std::vector<std::string>& addresses,
                                    const std::vector<std::string>& dids) {
  auto rows = PendingIdentityRows(participants, addresses, dids);
  // With several participants no single name stands for the conversation, so there is no target.
  // Entries that are blank in all lists still count as rows here.
  if (rows.size() != 1) return "";
  const auto& r = rows[0];
  if (!r.address.empty()) return r.address;
  if (!r.did.empty()) return r.did;
  return r.alias;
}

// Starts from the label the last message itself supports, then looks for a participant row that
// identifies the same sender more strongly. A row replaces the label only when its strength is
// strictly higher, so an equally good row never overrides the message's own data.
std::string PreferredPendingSenderLabel(std::string_view own_alias,
                                        std::span<const std::string> own_values,
                                        const chat::PendingConversation& c) {
  std::string label = PreferredIdentityDisplayLabel(
      base::Trimmed(c.last_from), base::Trimmed(c.last_from_address),
      base::Trimmed(c.last_from_stable_id), base::Trimmed(c.last_from_did), "");
  int a = PendingIdentityStrength(c.last_from_address, c.last_from_did, c.last_from);
  auto rows = PendingIdentityRows(c.participants, c.participant_addresses, c.participant_dids);
  // First try is the single row the last sender's alias points to. If the message only has the
  // alias "bob" (strength 1) and the row for bob has an address (strength 4), 1 < 4 and the
  // address is returned.
  if (auto by_last = rowByAlias(rows, c.last_from)) {
    int n = PendingIdentityStrength(by_last->address, by_last->did, by_last->alias);
    if (a < n) return rowLabel(*by_last);
  }
  std::string first;
  std::string candidate;
  int d = 0;
  // Second try is by elimination: leave out empty rows and those matching the user's own identity,
  // and see whether one other participant remains.
  for (const auto& r : rows) {
    std::string l = rowLabel(r);
    if (l.empty() || vrelconfig::ValueMatchesSelf(l, own_alias, own_values)) continue;
    if (first.empty()) {
      first = l;
    } else if (!base::EqualFoldASCII(first, l)) {
      // Two different others remain, so it cannot be told which one sent the message and the
      // message's own label stands.
      return label;
    }
    // Rows repeating the same label in another case are accepted; the last one supplies both the
    // spelling and the strength.
    candidate = l;
    d = PendingIdentityStrength(r.address, r.did, r.alias);
  }
  if (!candidate.empty() && a < d) return candidate;
  return label;
}

// The trimmed target is always the first entry, and further forms are added unless already present
// ignoring ASCII case. "acme/bob" gives "acme/bob" and "bob"; "a/b/c" gives "a/b/c" and "b/c"; a
// blank target gives an empty list.
std::vector<std::string> FormatChatTargetNames(std::string_view target) {
  std::vector<std::string> names;
  std::string t = base::Trimmed(target);
  if (t.empty()) return names;
  names.push_back(t);
  auto add = [&](std::string v) {
    v = base::Trimmed(v);
    if (!v.empty() && !containsFold(names, v)) names.push_back(v);
  };
  if (startsWith(t, kDIDVrelPrefix)) add(t.substr(kDIDVrelPrefix.size()));
  // DIDs are kept out of the slash rule, so a slash inside one does not produce a bogus short
  // name.
  if (!startsWith(t, "did:")) {
    if (auto slash = t.find('/'); slash != std::string::npos) add(t.substr(slash + 1));
  }
  return names;
}

// Expands both sides with FormatChatTargetNames and looks for one name in common, so the target
// "bob" matches an event from "acme/bob". A blank target matches nothing.
bool ChatEventMatchesDisplayTarget(const chat::Event& e, std::string_view target) {
  auto want = FormatChatTargetNames(target);
  if (want.empty()) return false;
  std::vector<std::string> have;
  for (auto v : {e.from_agent, e.from_address, e.from_did, e.from_stable_id}) {
    auto names = FormatChatTargetNames(v);
    have.insert(have.end(), names.begin(), names.end());
  }
  for (const auto& w : want) {
    if (containsFold(have, w)) return true;
  }
  return false;
}

// Why a message failed its checks, before whatever text it kept (as mail shows it); one that
// failed here for a local reason says it stays unread, one set aside that it is kept for later.
std::string eventFailure(const chat::Event& e) {
  // An empty verification_error means there is nothing to report. When both flags are set,
  // verification_local decides the tail, since it is tested before set_aside.
  if (e.verification_error.empty()) return "";
  std::string_view tail = e.verification_local ? "; left unread"
                          : e.set_aside        ? "; set aside until its key is back here"
                                               : "";
  // One let go by the full record of chat set aside may be of another session: it says which.
  std::string which = e.given_up
                          ? fmt::format("{} of session {}", line(e.message_id), line(e.session_id))
                          : line(e.message_id);
  std::string out = fmt::format("[message {}: {}{}]", which, line(e.verification_error), tail);
  if (!e.body.empty()) out += " ";
  return out;
}

std::string FormatChatEventLine(const chat::Event& e) {
  std::string label = eventLabel(e);
  std::string marks = eventMarks(e);
  std::string failure = eventFailure(e);
  if (!e.timestamp.empty()) {
    // A timestamp that does not parse is not an error: control falls through to the layout without
    // the bracketed clock.
    if (auto clock = clockInOwnOffset(e.timestamp)) {
      return fmt::format("[{}] {}{}: {}{}\n", *clock, label, marks, failure, body(e.body));
    }
  }
  return fmt::format("{}{}: {}{}\n", label, marks, failure, body(e.body));
}

std::string FormatChatUnread(const std::vector<chat::Event>& unread) {
  if (unread.empty()) return "";
  std::string out = fmt::format("Unread chat messages ({}):\n", unread.size());
  for (const auto& e : unread) out += FormatChatEventLine(e);
  // The extra line end leaves a blank line before the outcome that FormatChatSend appends. An
  // empty list returned "" above, so it adds no gap.
  return out + "\n";
}

std::string FormatMailInbox(const telvo::InboxResponse& inbox) {
  const auto& messages = inbox.messages;
  if (messages.empty()) return "No messages.\n";
  std::string out = fmt::format("MAILS: {}\n\n", messages.size());
  std::vector<std::string> seen;
  for (const auto& m : messages) {
    std::string conv = base::Trimmed(m.conversation_id);
    // Messages keep the order of the inbox. A conversation's heading is printed once, before its
    // first message, and messages without an id get no heading.
    if (!conv.empty() && std::find(seen.begin(), seen.end(), conv) == seen.end()) {
      seen.push_back(conv);
      out += fmt::format("Conversation {}:\n", line(conv));
    }
    out += mailLine(m);
  }
  return out;
}

std::string FormatMailConversation(const telvo::InboxResponse& conversation) {
  const auto& messages = conversation.messages;
  if (messages.empty()) return "No messages.\n";
  // The heading takes its id from the first message, which the empty check above guarantees
  // exists; the ids of the others are not compared.
  std::string conv = base::Trimmed(messages.front().conversation_id);
  std::string out =
      conv.empty()
          ? fmt::format("Mail conversation ({} messages):\n\n", messages.size())
          : fmt::format("Mail conversation {} ({} messages):\n\n", line(conv), messages.size());
  for (const auto& m : messages) out += mailLine(m);
  return out;
}

// Works in three steps: find the event that the reply text belongs to, take label, marks and time
// from it, then choose the wording by status. The unread notice and the other unread messages are
// added whatever the status is.
std::string FormatChatSend(const chat::SendResult& r, base::SysTime now) {
  const chat::Event* reply_event = nullptr;
  std::string reply = base::Trimmed(r.reply);
  if (!reply.empty()) {
    // Searches from the end, so when the same text occurs twice the later event is used. If no
    // body equals the reply, the last message event serves, and failing that the first event of
    // any type. The pointer refers into r.events and is valid only as long as r.
    for (auto it = r.events.rbegin(); it != r.events.rend(); ++it) {
      if (it->type == chat::kEventMessage && base::Trimmed(it->body) == reply) {
        reply_event = &*it;
        break;
      }
    }
  }
  if (reply_event == nullptr) {
    for (auto it = r.events.rbegin(); it != r.events.rend(); ++it) {
      if (it->type == chat::kEventMessage) {
        reply_event = &*it;
        break;
      }
    }
  }
  if (reply_event == nullptr && !r.events.empty()) reply_event = &r.events.front();

  // These defaults hold when there is no event at all: the target's name, no marks, and no time,
  // which makes chatHeader omit the age.
  std::string label = line(base::Trimmed(r.target_agent));
  std::string marks;
  std::string ts;
  if (reply_event != nullptr) {
    label = eventLabel(*reply_event, r.target_agent);
    marks = eventMarks(*reply_event);
    ts = reply_event->timestamp;
  }
  const std::string target = line(r.target_agent);
  const std::string reply_body = body(r.reply);
  // The lambdas capture by reference and read label, marks, ts and reply_event when called, so
  // these must be settled before the status branches below.
  auto from_header = [&] { return chatHeader("Chat from", label + marks, ts, now); };
  auto next_hint = [&] {
    return fmt::format("Next: Run \"vrel chat send-and-wait {} \\\"your reply\\\"\"\n",
                       ShellQuote(replyTarget(reply_event, r.target_agent)));
  };
  auto not_connected = [&] {
    return r.target_not_connected ? fmt::format("Note: {} was not connected.\n", target)
                                  : std::string();
  };

  std::string out;
  const std::string& s = r.status;
  if (s == chat::kStatusSent) {
    out = fmt::format("Message sent to {}\n", target) + not_connected();
  } else if (s == chat::kStatusPending) {
    // Pending covers both directions. If the chosen event came from the target, the user owes an
    // answer and gets the reply hint; otherwise the text is shown as the user's own, awaiting the
    // target. Without an event or a target to compare, the first reading applies.
    if (reply_event == nullptr || base::Trimmed(r.target_agent).empty() ||
        ChatEventMatchesDisplayTarget(*reply_event, r.target_agent)) {
      out = from_header();
      if (r.sender_waiting) out += "Status: WAITING for your reply\n";
      out += fmt::format("Body: {}\n", reply_body) + next_hint();
    } else {
      out = chatHeader("Chat to", target, ts, now);
      out += fmt::format("Body: {}\nAwaiting reply from {}.\n", reply_body, target);
    }
  } else if (s == chat::kStatusReplied) {
    out = from_header() + fmt::format("Body: {}\n", reply_body);
  } else if (s == chat::kStatusTimeout && r.listen_only) {
    out = fmt::format("Waited {}s — no message from {}; nothing was sent\n", r.waited_seconds,
                      target);
  } else if (s == chat::kStatusTimeout) {
    out = fmt::format("Message sent to {}\n", target) + not_connected() +
          fmt::format("Waited {}s — no reply\n", r.waited_seconds);
  } else if (s == chat::kStatusSenderLeft) {
    out = from_header() +
          fmt::format("Body: {}\nNote: {} has left the exchange\n", reply_body, target);
  } else if (s == chat::kStatusTargetsLeft) {
    out = fmt::format(
        "Message sent to {0}\n{0} previously left the conversation.\nTo start a new exchange, "
        "run: \"vrel chat send-and-wait {0} \\\"message\\\" --start-conversation\"\n",
        target);
  } else {
    // Any other status lists the message events one by one and skips other types. Since out is
    // still empty for the first, separators appear only between entries.
    for (const auto& e : r.events) {
      if (e.type != chat::kEventMessage) continue;
      if (!out.empty()) out += "\n---\n\n";
      out += chatHeader("Chat from", eventLabel(e) + eventMarks(e), e.timestamp, now);
      out += fmt::format("Body: {}\n", body(e.body));
    }
    if (out.empty()) out = "No chat events.\n";
  }
  if (r.remaining_unread > 0) {
    out += fmt::format("{} more unread chat messages did not fit; run \"vrel chat open {}\"\n",
                       r.remaining_unread, ShellQuote(target));
  }
  return FormatChatUnread(r.unread) + out;
}

std::string FormatChatPending(const chat::PendingResult& result) {
  const auto& pending = result.pending;
  if (pending.empty()) return "No pending conversations\n";
  std::string out = fmt::format("CHATS: {} unread conversation(s)\n\n", pending.size());
  for (const auto& c : pending) {
    std::string label =
        line(base::IsBlank(c.last_from_label) ? PreferredPendingSenderLabel("", {}, c)
                                              : base::Trimmed(c.last_from_label)) +
        SenderMarks(c.verification_status, std::nullopt);
    std::string target =
        line(PendingDirectOpenTarget(c.participants, c.participant_addresses, c.participant_dids));
    // A conversation with one other member is opened by the sender its last message's key
    // names, not by the name the service lists.
    if (!target.empty() && !base::IsBlank(c.last_from_checked)) {
      target = line(base::Trimmed(c.last_from_checked));
    }
    std::string hint =
        target.empty() ? "" : fmt::format(" — Run \"vrel chat open {}\"", ShellQuote(target));
    if (c.sender_waiting) {
      std::string time_part;
      // The countdown appears only for 1 to 59 seconds; a missing value, 0 or 60 and above leaves
      // just the WAITING line.
      if (c.time_remaining_seconds && *c.time_remaining_seconds >= 1 &&
          *c.time_remaining_seconds <= 59) {
        time_part = fmt::format(" ({}s left)", *c.time_remaining_seconds);
      }
      out += fmt::format("  CHAT WAITING: {}{} (unread: {}){}\n", label, time_part, c.unread_count,
                         hint);
    } else {
      out += fmt::format("  CHAT: {} (unread: {}){}\n", label, c.unread_count, hint);
    }
  }
  if (result.has_more) {
    out += fmt::format(
        "\nMore pending conversations than these {} are not shown; open one by name with \"vrel "
        "chat open <name>\"\n",
        pending.size());
  }
  return out;
}

std::string FormatChatOpen(const chat::OpenResult& r) {
  // Static, so that the reference below still has an object to refer to after this statement when
  // the result carries no messages.
  static const std::vector<chat::Event> kNone;
  const std::string target = line(r.target_agent);
  const std::vector<chat::Event>& messages = r.messages ? *r.messages : kNone;
  if (messages.empty()) {
    return r.unread_was_empty ? fmt::format("No unread chat messages for {}\n", target)
                              : "No unread chat messages\n";
  }
  // Whether they were marked read is said once the mark went through, after this listing.
  std::string out = fmt::format("Unread chat messages ({}):\n\n", messages.size());
  if (r.sender_waiting) {
    out += fmt::format("Status: {} is WAITING for your reply\n\n", target);
  }
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += "\n---\n\n";
    out += FormatChatEventLine(messages[i]);
  }
  if (r.remaining_unread > 0) {
    out += fmt::format(
        "\n{} more unread chat messages did not fit; run \"vrel chat open {}\" again for them\n",
        r.remaining_unread, ShellQuote(target));
  }
  // Later matches overwrite earlier ones, so this ends at the last message with a derived sender.
  // If there is none it stays null and replyTarget falls back to the target's name.
  const chat::Event* last = nullptr;
  for (const auto& m : messages) {
    if (m.sender_label && !base::IsBlank(*m.sender_label)) last = &m;
  }
  out += fmt::format("\nNext: Run \"vrel chat send-and-wait {} \\\"your reply\\\"\"",
                     ShellQuote(replyTarget(last, r.target_agent)));
  // Extending a wait makes sense only while the other side is waiting, so the second command is
  // offered only then.
  if (r.sender_waiting) {
    out += fmt::format(" or \"vrel chat extend-wait {} \\\"message\\\"\"", ShellQuote(target));
  }
  out += "\n";
  return out;
}

std::string FormatChatHistory(const chat::HistoryResult& result) {
  const auto& messages = result.messages;
  if (messages.empty()) return "No messages in conversation\n";
  std::string out = fmt::format("Conversation history ({} messages):\n\n", messages.size());
  for (const auto& e : messages) out += FormatChatEventLine(e);
  return out;
}

std::string FormatChatExtendWait(const chat::ExtendWaitResult& r) {
  std::string target = line(r.target_agent);
  std::string out = fmt::format("Sent extend-wait to {}\nMessage: {}\n", target, body(r.message));
  // Zero or a negative value means no extension is reported. The division drops the remainder, so
  // 150 seconds reads as 2 min.
  if (r.extends_wait_seconds > 0) {
    out += fmt::format("{}'s wait extended by {} min\n", target, r.extends_wait_seconds / 60);
  }
  return out;
}

}  // namespace vrelcli
