#include "chat/reading.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <set>

#include "base/json.h"
#include "base/strings.h"
#include "chat/delivered.h"
#include "chat/internal/lookup.h"
#include "chat/internal/reading.h"
#include "chat/internal/workflow.h"
#include "chat/set_aside.h"
#include "chat/workflow.h"
#include "telvo/bounded_read.h"
#include "telvo/client.h"
#include "telvo/inbound.h"
#include "vrelid/service/pages.h"
#include "vrelid/service/service_client.h"

namespace chat {

namespace {

constexpr int kDefaultLimit = 1000;
using ojson = nlohmann::ordered_json;

}  // namespace

ojson ToJSON(const OpenResult& r) {
  ojson out{{"session_id", r.session_id}, {"target_agent", r.target_agent}};
  out["messages"] = r.messages ? ToJSON(*r.messages) : ojson(nullptr);
  out["marked_read"] = r.marked_read;
  out["sender_waiting"] = r.sender_waiting;
  if (r.unread_was_empty) out["unread_was_empty"] = true;
  if (r.remaining_unread > 0) out["remaining_unread"] = r.remaining_unread;
  return out;
}

ojson ToJSON(const HistoryResult& r) {
  return ojson{{"session_id", r.session_id}, {"messages", ToJSON(r.messages)}};
}

ojson ToJSON(const PendingConversation& r) {
  ojson out{{"session_id", r.session_id}, {"participants", r.participants}};
  if (!r.participant_dids.empty()) out["participant_dids"] = r.participant_dids;
  if (!r.participant_addresses.empty()) out["participant_addresses"] = r.participant_addresses;
  out["last_message"] = r.last_message;
  out["last_from"] = r.last_from;
  if (!r.last_from_stable_id.empty()) out["last_from_stable_id"] = r.last_from_stable_id;
  if (!r.last_from_did.empty()) out["last_from_did"] = r.last_from_did;
  if (!r.last_from_address.empty()) out["last_from_address"] = r.last_from_address;
  if (!r.last_from_checked.empty()) out["last_from_label"] = r.last_from_checked;
  if (!r.verification_status.empty()) out["verification_status"] = r.verification_status;
  if (!r.verification_error.empty()) out["verification_error"] = r.verification_error;
  out["unread_count"] = r.unread_count;
  out["last_activity"] = r.last_activity;
  out["sender_waiting"] = r.sender_waiting;
  out["time_remaining_seconds"] =
      r.time_remaining_seconds ? ojson(*r.time_remaining_seconds) : ojson(nullptr);
  return out;
}

ojson ToJSON(const PendingResult& r) {
  ojson list = ojson::array();
  for (const auto& p : r.pending) list.push_back(ToJSON(p));
  ojson out{{"pending", std::move(list)}, {"messages_waiting", r.messages_waiting}};
  if (r.has_more) out["has_more"] = true;
  return out;
}

ojson ToJSON(const ExtendWaitResult& r) {
  return ojson{{"session_id", r.session_id},
               {"target_agent", r.target_agent},
               {"message", r.message},
               {"extends_wait_seconds", r.extends_wait_seconds}};
}

std::vector<Event> buildMessages(const std::vector<telvo::ChatMessage>& messages) {
  std::vector<Event> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    Event e;
    e.type = kEventMessage;
    e.message_id = m.message_id;
    e.from_agent = m.from_agent;
    e.from_address = m.from_address;
    e.to_address = m.to_address;
    e.body = m.body;
    e.content_mode = m.content_mode;
    e.message_version = m.message_version;
    e.encrypted = m.encrypted;
    e.timestamp = m.timestamp;
    e.sender_leaving = m.sender_leaving;
    e.reply_to_message_id = m.reply_to_message_id;
    e.from_did = m.from_did;
    e.to_did = m.to_did;
    e.from_stable_id = m.from_stable_id;
    e.to_stable_id = m.to_stable_id;
    e.signature = m.signature;
    e.signing_key_id = m.signing_key_id;
    e.rotation_announcement = m.rotation_announcement;
    e.replacement_announcement = m.replacement_announcement;
    e.verification_status = m.verification_status;
    e.verification_error = m.verification_error;
    e.verification_local = m.verification_local;
    e.is_contact = m.is_contact;
    e.sender_label = m.sender_label;
    e.sender_unchecked_at = m.sender_unchecked_at;
    e.sender_unchecked_why = m.sender_unchecked_why;
    e.key_retired_at = m.key_retired_at;
    e.key_retired_how = m.key_retired_how;
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// The last `limit` messages (with `unread_only` the oldest `limit` unread ones), or when they do
// not fit in one reply the most of the latest ones that do (`cut` is then set): a large
// conversation is read in part rather than not at all. A service that answers fewer than asked
// with a cursor to the rest (its own bound on a reply) is asked for the pages that follow (the
// older messages, or the later unread ones) until `limit` are read; `more` tells whether any
// were left beyond them.
base::Result<telvo::ChatHistoryResponse> boundedHistory(const base::Context& ctx,
                                                        telvo::Client& client,
                                                        std::string_view session_id,
                                                        std::string_view message_id,
                                                        bool unread_only, int limit,
                                                        bool* cut = nullptr, bool* more = nullptr) {
  constexpr size_t kMaxPages = 1000;
  const int want = limit > 0 ? limit : kDefaultLimit;
  bool was_cut = false;
  auto read = TRY(telvo::ReadNewestWithinBound<telvo::ChatHistoryResponse>(
      want, /*largest=*/true, &was_cut, "chat history", [&](int page) {
        return client.ChatHistory(ctx, session_id, message_id, unread_only, page);
      }));
  if (cut != nullptr) *cut = was_cut;
  std::set<std::string> seen;
  while (!was_cut && base::IsBlank(message_id) && read.has_more && !read.next_cursor.empty() &&
         read.messages.size() < static_cast<size_t>(want)) {
    // A cursor seen before, or a history longer than any page count could be: stop here.
    if (!seen.insert(read.next_cursor).second || seen.size() > kMaxPages) break;
    const int rest = want - static_cast<int>(read.messages.size());
    auto page =
        TRY(client.ChatHistoryPage(ctx, session_id, "", unread_only, rest, read.next_cursor));
    if (page.messages.empty()) break;
    auto& list = page.messages;
    if (list.size() > static_cast<size_t>(rest)) {
      // Of a page longer than asked, the messages next to those read are kept.
      if (unread_only)
        list.resize(rest);
      else
        list.erase(list.begin(), list.end() - rest);
    }
    // Unread pages follow the ones read; history pages come before them.
    auto& front = unread_only ? read.messages : list;
    auto& back = unread_only ? list : read.messages;
    front.insert(front.end(), std::make_move_iterator(back.begin()),
                 std::make_move_iterator(back.end()));
    if (!unread_only) read.messages = std::move(list);
    read.has_more = page.has_more;
    read.next_cursor = page.next_cursor;
  }
  if (more != nullptr) *more = read.has_more;
  return read;
}

}  // namespace

Acknowledgement acknowledgementFor(std::string_view session_id, const std::vector<Event>& shown,
                                   int64_t* marked) {
  Acknowledgement ack;
  ack.session_id = std::string(session_id);
  int64_t count = 0;
  for (const auto& e : shown) {
    std::string id = base::Trimmed(e.message_id);
    // The read mark passed a message set aside before; it leaves the record instead.
    if (e.released) {
      if (!id.empty()) ack.released_ids.push_back(id);
      continue;
    }
    // A message that failed here for a cause that clears by itself (its sender's registry gave
    // no answer) stays unread, and so does everything after it: the read mark only moves
    // forward, and what is past it is what was handed.
    if (e.verification_local) break;
    if (id.empty()) continue;
    // One set aside is not handed: it is recorded, and the read mark passes it.
    if (!e.set_aside) ack.delivered_ids.push_back(id);
    ack.read_up_to = id;
    ++count;
  }
  if (marked != nullptr) *marked = count;
  return ack;
}

namespace {

// Whether the unread messages read (`page`, in the service's order, more unread left beyond
// them) are the oldest ones. The service's first unread message alone must be the page's first;
// a page of one needs a read of two that begins with it (the newest two would end with it). Any
// other answer leaves it unsure.
bool pageBeginsAtOldest(const base::Context& ctx, telvo::Client& client,
                        std::string_view session_id, const std::vector<telvo::ChatMessage>& page) {
  const size_t want = page.size() == 1 ? 2 : 1;
  auto probe = client.ChatHistory(ctx, session_id, "", true, static_cast<int>(want));
  if (!probe || probe->messages.size() != want) return false;
  return base::TrimSpace(probe->messages.front().message_id) ==
         base::TrimSpace(page.front().message_id);
}

}  // namespace

namespace {

constexpr std::string_view kCannotOpenHere =
    "it cannot be opened with the keys this worktree holds now";

// The messages of the session set aside earlier, tried again when the keys held have changed
// since: those that open now come back (to be shown), the others have their keys updated in
// `change`, and those the session no longer holds leave the record.
std::vector<telvo::ChatMessage> trySetAside(const base::Context& ctx, telvo::Client& client,
                                            const std::string& session_id,
                                            const std::vector<SetAsideChat>& recorded,
                                            const std::string& keys, SetAsideChange* change) {
  std::vector<telvo::ChatMessage> opened;
  for (const auto& e : recorded) {
    if (e.session_id != session_id || e.keys == keys) continue;
    auto again = client.ChatHistory(ctx, session_id, e.message_id, false, 1);
    if (!again) continue;  // tried again at a later read
    const telvo::ChatMessage* m = nullptr;
    for (const auto& x : again->messages) {
      if (base::TrimSpace(x.message_id) == e.message_id) m = &x;
    }
    if (m == nullptr) {
      change->released.push_back(e);
      continue;
    }
    if (m->key_missing_here) {
      SetAsideChat tried = e;
      tried.keys = keys;
      change->retried.push_back(std::move(tried));
      continue;
    }
    opened.push_back(*m);
  }
  return opened;
}

// Who posted a message, as the service names its sender: what the record's bound is shared by.
std::string senderOf(const telvo::ChatMessage& m) {
  for (const std::string* name : {&m.from_stable_id, &m.from_did, &m.from_agent}) {
    if (!base::IsBlank(*name)) return base::Trimmed(*name);
  }
  return "";
}

// A message set aside earlier that the full record let go.
Event givenUp(const SetAsideChat& g) {
  Event e;
  e.type = kEventMessage;
  e.session_id = g.session_id;
  e.given_up = true;
  e.message_id = g.message_id;
  e.verification_status = vrelid::kStatusFailed;
  e.verification_error = fmt::format(
      "it was set aside ({}) and is given up: the record of chat set aside is full and its "
      "sender holds the most of it, and it will not be tried again",
      g.reason.empty() ? std::string(kCannotOpenHere) : g.reason);
  return e;
}

}  // namespace

base::Result<UnreadPage> ReadUnreadPage(const base::Context& ctx, telvo::Client& client,
                                        std::string_view session_id, int limit) {
  bool cut = false;
  auto unread = boundedHistory(ctx, client, session_id, "", true, limit, &cut);
  if (!unread) return base::Fail(base::Errorf("getting unread messages: {}", unread.error()));
  const std::string sid = base::Trimmed(session_id);
  UnreadPage page;
  // A message whose sender could not be checked yet stays unread until its registry answers,
  // and so do the messages after it: they are not read now.
  std::vector<telvo::ChatMessage> read = unread->messages;
  for (size_t i = 0; i < read.size(); ++i) {
    if (read[i].verification_local) {
      read.resize(i + 1);
      break;
    }
  }
  // Those sealed for a key this worktree lacks are recorded before anything is marked read; the
  // ones set aside before are tried again once the keys held have changed.
  const std::string path = ChatSetAsidePathHere();
  const std::string keys = HeldKeysTag(client);
  SetAsideChange change;
  std::vector<telvo::ChatMessage> opened =
      trySetAside(ctx, client, sid, LoadSetAsideChats(path), keys, &change);
  for (const auto& m : read) {
    if (!m.key_missing_here || m.verification_local || base::IsBlank(m.message_id)) continue;
    change.add.push_back(SetAsideChat{.session_id = sid,
                                      .message_id = base::Trimmed(m.message_id),
                                      .reason = std::string(kCannotOpenHere),
                                      .keys = keys,
                                      .from = senderOf(m)});
  }
  std::vector<SetAsideChat> let_go;
  auto recorded = ChangeSetAsideChats(path, change, &let_go);
  std::vector<Event> events = buildMessages(read);
  for (size_t i = 0; i < events.size(); ++i) {
    if (!read[i].key_missing_here || read[i].verification_local) continue;
    if (!recorded) {
      // Without the record it stays unread, and so do the messages after it.
      events[i].verification_local = true;
      events.resize(i + 1);
      break;
    }
    events[i].set_aside = true;
    events[i].set_aside_before = !recorded->contains(base::Trimmed(events[i].message_id));
  }
  page.ack = acknowledgementFor(session_id, events, &page.marked);
  std::vector<Event> released = buildMessages(opened);
  for (auto& e : released) {
    e.released = true;
    if (!base::IsBlank(e.message_id)) page.ack.released_ids.push_back(base::Trimmed(e.message_id));
  }
  // A read whose mark did not go through showed these already.
  std::set<std::string> delivered;
  if (!events.empty()) delivered = LoadDeliveredIDs().value_or(std::set<std::string>{});
  page.messages = std::move(released);
  const size_t kept = events.size();
  for (auto& e : events) {
    if (!e.set_aside && delivered.contains(base::Trimmed(e.message_id))) continue;
    page.messages.push_back(std::move(e));
  }
  // Those the full record let go (of any session) are shown once as what they are now: never
  // to be opened here. The read mark passed them when they were set aside.
  for (const auto& g : let_go) page.messages.push_back(givenUp(g));
  if (unread->messages.empty()) return page;
  // The read mark takes every unread message up to the last one read, whichever the service
  // chose to return: it is set only when no unread message is left out before them. Either the
  // pending list counts no more unread than were read, or a read of one more shows the order.
  const auto fetched = static_cast<int64_t>(unread->messages.size());
  std::optional<int64_t> unread_now;
  if (auto pending =
          client.ChatPending(ctx, {.session_id = std::string(session_id), .participant = {}})) {
    for (const auto& item : pending->pending) {
      if (base::TrimSpace(item.session_id) != base::TrimSpace(session_id)) continue;
      unread_now = item.unread_count;
      page.remaining = std::max<int64_t>(0, item.unread_count - static_cast<int64_t>(kept));
    }
  }
  bool whole = unread_now.has_value() && *unread_now <= fetched;
  if (!page.ack.read_up_to.empty() && !whole &&
      !pageBeginsAtOldest(ctx, client, session_id, unread->messages)) {
    page.ack.read_up_to.clear();
    page.ack.withheld = true;
    page.marked = 0;
  }
  return page;
}

base::Result<OpenResult> Open(const base::Context& ctx, telvo::Client& client,
                              std::string_view target) {
  auto found = TRY(findSessionWithOptions(ctx, &client, target, true));
  UnreadPage page = TRY(ReadUnreadPage(ctx, client, found.session_id));
  OpenResult result;
  result.session_id = found.session_id;
  result.target_agent = std::string(target);
  result.sender_waiting = found.sender_waiting;
  result.remaining_unread = page.remaining;
  result.ack = std::move(page.ack);
  result.marked_read = result.ack.read_up_to.empty() ? 0 : page.marked;
  if (page.messages.empty()) {
    result.unread_was_empty = true;
    return result;
  }
  result.messages = std::move(page.messages);
  return result;
}

bool Acknowledge(const base::Context& ctx, telvo::Client& client, const Acknowledgement& ack) {
  // A failed save only means a message of a read whose mark did not go through may be shown
  // again.
  if (!ack.delivered_ids.empty()) (void)SaveDeliveredIDs(ack.delivered_ids);
  if (!ack.released_ids.empty() && !ack.session_id.empty()) {
    SetAsideChange change;
    for (const auto& id : ack.released_ids) {
      change.released.push_back(SetAsideChat{
          .session_id = base::Trimmed(ack.session_id), .message_id = id, .reason = {}, .keys = {}});
    }
    // One left in the record is shown again only when the keys held change once more.
    (void)ChangeSetAsideChats(ChatSetAsidePathHere(), change);
  }
  if (ack.session_id.empty() || ack.read_up_to.empty()) return true;
  return markReadBestEffort(ctx, &client, ack.session_id, ack.read_up_to);
}

base::Result<HistoryResult> History(const base::Context& ctx, telvo::Client& client,
                                    std::string_view target, int limit) {
  auto found = TRY(findSessionWithOptions(ctx, &client, target, false));
  bool cut = false, more = false;
  auto history = boundedHistory(ctx, client, found.session_id, "", false,
                                limit > 0 ? limit : kDefaultLimit, &cut, &more);
  if (!history) return base::Fail(base::Errorf("getting messages: {}", history.error()));
  return HistoryResult{found.session_id, buildMessages(history->messages), cut || more};
}

base::Result<HistoryResult> HistoryBySession(const base::Context& ctx, telvo::Client& client,
                                             std::string_view session_id,
                                             std::string_view message_id, bool unread_only,
                                             int limit) {
  std::string sid = base::Trimmed(session_id);
  if (sid.empty()) return base::Fail("session id is required");
  bool cut = false, more = false;
  auto history = boundedHistory(ctx, client, sid, base::Trimmed(message_id), unread_only,
                                limit > 0 ? limit : kDefaultLimit, &cut, &more);
  if (!history) return base::Fail(base::Errorf("getting messages: {}", history.error()));
  return HistoryResult{sid, buildMessages(history->messages), cut || more};
}

// A pending entry is the service's summary of a conversation: who sent its last message is
// derived from the conversation's newest message as the inbound check found it, and every name
// the entry gives that sender must name the same one.
struct CheckedPending {
  std::string label;
  std::string status = vrelid::kStatusUnverified;
  std::string error = "no signed message of the conversation stands behind the listed one";
  std::string unchecked_at;
  std::string unchecked_why;
  std::optional<telvo::ChatMessage> last;
};

CheckedPending checkPending(const base::Context& ctx, telvo::Client& client,
                            const telvo::ChatPendingItem& item) {
  CheckedPending out;
  auto history = client.ChatHistory(ctx, item.session_id, "", false, 1);
  if (!history || history->messages.empty()) return out;
  telvo::ChatMessage& m = history->messages.back();
  if (m.body != item.last_message) return out;
  out.label = m.sender_label.value_or("");
  out.status = m.verification_status;
  out.error = m.verification_error;
  out.unchecked_at = m.sender_unchecked_at;
  out.unchecked_why = telvo::UncheckedReason(m);
  if (out.label.empty()) out.label = base::Trimmed(m.from_did);
  bool verified = out.status == vrelid::kStatusVerified ||
                  out.status == vrelid::kStatusVerifiedCustodial ||
                  out.status == vrelid::kStatusVerifiedLegacy;
  if (verified) {
    for (const std::string* name : {&item.last_from, &item.last_from_address,
                                    &item.last_from_stable_id, &item.last_from_did}) {
      if (telvo::NamesCheckedSender(m, *name)) continue;
      out.status = vrelid::kStatusFailed;
      out.error =
          fmt::format("the conversation list names the sender {} but {} signed its last message",
                      base::Quote(base::TrimSpace(*name)), out.label);
      break;
    }
  }
  out.last = std::move(m);
  return out;
}

base::Result<PendingResult> Pending(const base::Context& ctx, telvo::Client& client) {
  auto pending = vrelid::AllPages<telvo::ChatPendingResponse>(
      [&](const std::string& cursor) {
        return client.ChatPendingPage(ctx, cursor, kMaxShownPending + 1);
      },
      [](telvo::ChatPendingResponse& all, telvo::ChatPendingResponse& page) {
        vrelid::Append(all.pending, page.pending);
        all.messages_waiting = page.messages_waiting;
      },
      [](const telvo::ChatPendingResponse& all) { return all.pending.size() >= kMaxShownPending; });
  if (!pending) return base::Fail(base::Errorf("getting pending chats: {}", pending.error()));
  PendingResult result;
  result.messages_waiting = pending->messages_waiting;
  if (pending->pending.size() > kMaxShownPending) {
    pending->pending.resize(kMaxShownPending);
    pending->has_more = true;
  }
  result.has_more = pending->has_more;
  for (const auto& item : pending->pending) {
    PendingConversation c;
    c.session_id = item.session_id;
    c.participants = item.participants;
    c.participant_dids = item.participant_dids;
    c.participant_addresses = item.participant_addresses;
    c.last_message = item.last_message;
    c.last_from = item.last_from;
    c.unread_count = item.unread_count;
    c.last_activity = item.last_activity;
    c.sender_waiting = item.sender_waiting;
    c.time_remaining_seconds = item.time_remaining_seconds;
    PendingIdentity by_last = pendingParticipantIdentityByLastFrom(
        item.participants, item.participant_dids, item.participant_addresses, item.last_from);
    c.last_from_address = base::Trimmed(item.last_from_address);
    if (c.last_from_address.empty()) c.last_from_address = by_last.address;
    c.last_from_stable_id = base::Trimmed(item.last_from_stable_id);
    c.last_from_did = base::Trimmed(item.last_from_did);
    if (c.last_from_stable_id.empty() && c.last_from_did.empty()) {
      c.last_from_stable_id = by_last.stable_id;
      c.last_from_did = by_last.did;
    }
    // An entry that could not be decoded even to its session is shown as what it is.
    CheckedPending checked;
    if (!item.undecodable_reason.empty() && base::IsBlank(item.session_id)) {
      checked.status = vrelid::kStatusFailed;
      checked.error = item.undecodable_reason;
    } else {
      checked = checkPending(ctx, client, item);
    }
    c.last_from_checked = checked.label;
    c.verification_status = checked.status;
    c.verification_error = checked.error;
    c.unchecked_at = checked.unchecked_at;
    c.unchecked_why = checked.unchecked_why;
    result.pending.push_back(std::move(c));
  }
  return result;
}

base::Result<SendResult> ShowPending(const base::Context& ctx, telvo::Client& client,
                                     std::string_view target) {
  auto found = TRY(findSessionWithOptions(ctx, &client, target, true));
  auto pending = client.ChatPending(ctx, {.session_id = found.session_id, .participant = {}});
  if (!pending) return base::Fail(base::Errorf("getting pending chats: {}", pending.error()));
  const telvo::ChatPendingItem* item = nullptr;
  for (const auto& p : pending->pending) {
    if (p.session_id == found.session_id) {
      item = &p;
      break;
    }
  }
  if (item == nullptr) return base::Fail(base::Errorf("no pending conversation with {}", target));

  PendingIdentity by_last = pendingParticipantIdentityByLastFrom(
      item->participants, item->participant_dids, item->participant_addresses, item->last_from);
  PendingIdentity unanimous = unanimousPendingParticipantIdentity(
      item->participants, item->participant_dids, item->participant_addresses);
  std::string address = base::Trimmed(item->last_from_address);
  if (address.empty()) address = by_last.address;
  if (address.empty()) address = unanimous.address;
  std::string stable_id, did;
  if (!base::IsBlank(item->last_from_stable_id)) {
    stable_id = base::Trimmed(item->last_from_stable_id);
  } else {
    stable_id = by_last.stable_id;
    did = by_last.did;
  }
  if (stable_id.empty() && !base::IsBlank(item->last_from_did)) {
    std::string last_did = base::Trimmed(item->last_from_did);
    if (last_did.starts_with("did:vrel:")) {
      stable_id = last_did;
    } else {
      did = last_did;
    }
  }
  if (stable_id.empty()) stable_id = unanimous.stable_id;

  SendResult result;
  result.session_id = item->session_id;
  result.status = kStatusPending;
  result.target_agent = std::string(target);
  result.reply = item->last_message;
  result.sender_waiting = item->sender_waiting;
  // The entry names no message: the session's newest message is it when that is the entry's,
  // and then its checked sender and status are shown, and its id lets the message logs keep one
  // record of it however often it is shown. Without it the entry is still shown, unverified.
  CheckedPending checked = checkPending(ctx, client, *item);
  Event e;
  if (checked.last) {
    e = std::move(buildMessages({*checked.last}).front());
  } else {
    e.from_agent = item->last_from;
    e.from_address = address;
    e.from_stable_id = stable_id;
    e.from_did = did;
    e.body = item->last_message;
    e.timestamp = item->last_activity;
  }
  e.type = kEventMessage;
  e.session_id = item->session_id;
  e.verification_status = checked.status;
  e.verification_error = checked.error;
  if (!checked.label.empty()) e.sender_label = checked.label;
  // The message shown is the other side's: whoever its key names is whom a reply goes to, not
  // the name the user picked the conversation by from the service's listing.
  if (checked.last && !checked.label.empty()) result.target_agent = checked.label;
  result.events.push_back(std::move(e));
  return result;
}

base::Result<ExtendWaitResult> ExtendWait(const base::Context& ctx, telvo::Client& client,
                                          std::string_view target, std::string_view message,
                                          bool e2ee) {
  auto found = TRY(findSessionWithOptions(ctx, &client, target, true));
  telvo::ChatSendMessageRequest req;
  req.body = std::string(message);
  req.extend_wait = true;
  req.encrypt_e2ee = e2ee;
  req.session = std::move(found.listed);
  req.targets = {std::string(target)};
  auto sent = client.ChatSendMessage(ctx, found.session_id, &req);
  if (!sent) return base::Fail(base::Errorf("sending extend-wait message: {}", sent.error()));
  return ExtendWaitResult{found.session_id, std::string(target), std::string(message),
                          sent->extends_wait_seconds};
}

}  // namespace chat
