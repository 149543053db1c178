#include "chat/workflow.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "chat/internal/lookup.h"
#include "chat/internal/workflow.h"
#include "telvo/client.h"
#include "telvo/inbound.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifiers.h"

namespace chat {

namespace {

using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// ---- the stream reader ----

// One item of the reader's queue: a stream event or the error that ended the stream.
struct sseResult {
  std::optional<vrelid::SSEEvent> event;
  std::optional<base::Error> error;
};

// The reader task and its bounded queue. Stop() ends the task: it cancels every pending
// offer, closes the stream so that a blocked read returns, and waits for the task.
class StreamReader {
 public:
  explicit StreamReader(std::unique_ptr<vrelid::SSEStream> stream) : stream_(std::move(stream)) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~StreamReader() { Stop(); }

  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    thread_.request_stop();
    (void)stream_->Close();  // a close failure leaves nothing to clean up: the read has ended
    thread_.join();
  }

  enum class Wake { kItem, kClosed, kTimer, kContext };

  // Waits until an item, the end of the queue, `until` or the end of `ctx`, whichever first.
  Wake Next(const base::Context& ctx, SteadyClock::time_point until, sseResult* out) {
    std::unique_lock lock(mu_);
    std::stop_token ctx_stop = ctx.StopToken();
    auto ready = [&] { return !items_.empty() || closed_; };
    auto limit = until;
    if (auto d = ctx.Deadline(); d && *d < limit) limit = *d;
    cv_.wait_until(lock, ctx_stop, limit, ready);
    if (!items_.empty()) {
      *out = std::move(items_.front());
      items_.pop_front();
      cv_.notify_all();
      return Wake::kItem;
    }
    if (closed_) return Wake::kClosed;
    if (!ctx.Err()) return Wake::kContext;
    return Wake::kTimer;
  }

 private:
  // Offers one item; false when the reader was stopped first.
  bool offer(std::stop_token stop, sseResult item) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return items_.size() < kStreamQueueCapacity; })) return false;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }

  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto ev = stream_->Next();
      if (!ev) {
        (void)offer(stop, sseResult{std::nullopt, ev.error()});
        break;
      }
      if (!offer(stop, sseResult{std::move(*ev), std::nullopt})) break;
    }
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  std::unique_ptr<vrelid::SSEStream> stream_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<sseResult> items_;
  bool closed_ = false;
  bool stopped_ = false;
  std::jthread thread_;
};

// ---- event parsing ----

int64_t numberOf(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  double d = it->get<double>();
  // Out of range values count as absent rather than overflowing.
  if (!(d > -9.0e18 && d < 9.0e18)) return 0;
  return static_cast<int64_t>(d);
}

bool boolOf(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

std::vector<std::vector<std::string>> targetNameLists(
    const base::Context& ctx, telvo::Client* client, const std::vector<std::string>& targets,
    const std::vector<telvo::ChatParticipant>& participants) {
  std::vector<std::vector<std::string>> out;
  for (const auto& t : targets)
    out.push_back(normalizedChatTargetNames(ctx, client, t, participants));
  return out;
}

std::string joinTargets(const std::vector<std::string>& targets) {
  std::string out;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (i > 0) out += ", ";
    out += targets[i];
  }
  return out;
}

struct ClassifiedTargets {
  std::vector<std::string> aliases, dids, addresses;
};

ClassifiedTargets classifyChatTargets(const std::vector<std::string>& targets) {
  ClassifiedTargets out;
  for (const auto& t : targets) {
    std::string v = vrelid::NormalizeHostedHandleAddress(t);
    if (v.empty()) continue;
    if (v.starts_with("did:")) {
      out.dids.push_back(std::move(v));
    } else if (v.find('/') == std::string::npos) {
      out.aliases.push_back(std::move(v));
    } else {
      out.addresses.push_back(std::move(v));
    }
  }
  return out;
}

struct SentMessage {
  std::string session_id;
  std::string message_id;
  std::vector<telvo::ChatParticipant> participants;
  std::vector<std::string> targets_connected;
  std::vector<std::string> targets_left;
  bool reused = false;
};

base::Result<SendResult> sendCommon(const base::Context& ctx, telvo::Client& client,
                                    std::string_view own_alias,
                                    const std::vector<std::string>& targets, int wait_passed,
                                    int effective_wait, SendOptions options, base::SysTime replay,
                                    const StatusCallback& on_status, const SentMessage& sent,
                                    const UnreadReader& read_unread) {
  SendResult result;
  result.session_id = sent.session_id;
  result.message_id = sent.message_id;
  result.status = kStatusSent;
  result.target_agent = joinTargets(targets);
  if (options.on_sent) options.on_sent(sent.session_id, sent.message_id);

  auto names = targetNameLists(ctx, &client, targets, sent.participants);
  if (options.leaving || wait_passed == 0) return result;

  bool left = false;
  for (const auto& t : sent.targets_left) {
    for (const auto& name : normalizedChatTargetNames(ctx, &client, t, sent.participants)) {
      for (const auto& list : names) {
        if (chatTargetNameListContains(list, name)) left = true;
      }
    }
  }
  if (left && !options.new_conversation) {
    result.status = kStatusTargetsLeft;
    return result;
  }

  for (const auto& list : names) {
    bool connected = false;
    for (const auto& c : sent.targets_connected) {
      if (chatTargetNameListContains(list, c)) connected = true;
    }
    if (!connected) {
      result.target_not_connected = true;
      break;
    }
  }

  WaitParams params;
  params.session_id = sent.session_id;
  params.participants = sent.participants;
  params.own_alias = std::string(own_alias);
  params.wait_seconds = effective_wait;
  params.replay_after = replay;
  params.on_status = on_status;
  params.classify = sendReplyClassifier(sent.message_id, names, sent.participants);
  params.read_unread = read_unread;
  params.start = result;
  params.open_stream = [&client, &ctx, sid = sent.session_id](base::SysTime deadline,
                                                              std::optional<base::SysTime> after) {
    return client.ChatStream(ctx, sid, deadline, after);
  };
  auto waited = TRY(waitForMessage(ctx, &client, params));
  if (!read_unread) waited.ack = lastReadAck(sent.session_id, waited.events);
  waited.message_id = result.message_id;
  waited.target_agent = result.target_agent;
  waited.target_not_connected = result.target_not_connected;
  return waited;
}

// The inbound check's view of a stream event.
telvo::InboundView chatEventView(Event* e) {
  telvo::InboundView view;
  view.type = "chat";
  view.envelope = e;
  view.from_name = e->from_agent;
  view.body = &e->body;
  view.timestamp = e->timestamp;
  view.message_id = e->message_id;
  view.session_id = e->session_id;
  return view;
}

}  // namespace

// ---- parsing and decryption ----

Event parseSSEEvent(const vrelid::SSEEvent& sse) {
  Event e;
  e.type = sse.event;
  auto doc = vrelid::wire::Parse(sse.data);
  if (!doc || !doc->is_object()) return e;
  const json& d = *doc;
  e.agent = vrelid::wire::TextOr(d, "agent");
  e.session_id = vrelid::wire::TextOr(d, "session_id");
  e.message_id = vrelid::wire::TextOr(d, "message_id");
  if (auto it = d.find("from_agent"); it != d.end() && it->is_string()) {
    e.from_agent = it->get<std::string>();
  } else {
    e.from_agent = vrelid::wire::TextOr(d, "from");
  }
  e.from_address = vrelid::wire::TextOr(d, "from_address");
  e.to_address = vrelid::wire::TextOr(d, "to_address");
  e.body = vrelid::wire::TextOr(d, "body");
  e.content_mode = vrelid::wire::TextOr(d, "content_mode");
  e.message_version = numberOf(d, "message_version");
  if (auto it = d.find("encrypted_envelope"); it != d.end() && it->is_object()) {
    if (auto env = vrelid::E2EEMessageEnvelopeFromJSON(*it)) e.encrypted = std::move(*env);
  }
  e.by = vrelid::wire::TextOr(d, "by");
  e.reason = vrelid::wire::TextOr(d, "reason");
  e.timestamp = vrelid::wire::TextOr(d, "timestamp");
  e.sender_leaving = boolOf(d, "sender_leaving");
  e.sender_waiting = boolOf(d, "sender_waiting");
  e.reader_alias = vrelid::wire::TextOr(d, "reader_alias");
  e.extend_wait = boolOf(d, "hang_on");
  e.extends_wait_seconds = numberOf(d, "extends_wait_seconds");
  e.reply_to_message_id = vrelid::wire::TextOr(d, "reply_to_message_id");
  e.from_did = vrelid::wire::TextOr(d, "from_did");
  e.to_did = vrelid::wire::TextOr(d, "to_did");
  e.from_stable_id = vrelid::wire::TextOr(d, "from_stable_id");
  e.to_stable_id = vrelid::wire::TextOr(d, "to_stable_id");
  e.signature = vrelid::wire::TextOr(d, "signature");
  e.signing_key_id = vrelid::wire::TextOr(d, "signing_key_id");
  e.signed_payload = vrelid::wire::TextOr(d, "signed_payload");
  if (auto it = d.find("is_contact"); it != d.end() && it->is_boolean()) {
    e.is_contact = it->get<bool>();
  }
  if (auto it = d.find("rotation_announcement"); it != d.end() && it->is_object()) {
    e.rotation_announcement = telvo::RotationAnnouncementFromJSONLenient(*it);
  }
  if (auto it = d.find("replacement_announcement"); it != d.end() && it->is_object()) {
    e.replacement_announcement = telvo::ReplacementAnnouncementFromJSONLenient(*it);
  }

  // The signature alone here; the wait opens encrypted events and adds the reader's checks.
  telvo::InboundPolicy policy;
  policy.open_encrypted = false;
  (void)telvo::CheckInbound(base::Context::Background(), nullptr, chatEventView(&e), policy);
  return e;
}

std::string waitExtendedMessage(int64_t seconds, std::string_view reason) {
  if (seconds < 60) return fmt::format("wait extended by {}s ({})", seconds, reason);
  return fmt::format("wait extended by {} min ({})", seconds / 60, reason);
}

ReplyClassifier sendReplyClassifier(std::string sent_message_id,
                                    std::vector<std::vector<std::string>> target_names,
                                    std::vector<telvo::ChatParticipant> participants) {
  struct State {
    std::string sent;
    bool own_seen;
    std::vector<std::vector<std::string>> names;
    std::vector<telvo::ChatParticipant> participants;
  };
  auto state = std::make_shared<State>(State{sent_message_id, sent_message_id.empty(),
                                             std::move(target_names), std::move(participants)});
  return [state](const Event& e) -> ReplyDecision {
    if (!state->own_seen) {
      if (e.message_id == state->sent) state->own_seen = true;
      return {false, true};
    }
    for (const auto& name : normalizedChatEventNames(state->participants, e)) {
      for (const auto& list : state->names) {
        if (chatTargetNameListContains(list, name)) return {true, false};
      }
    }
    return {false, false};
  };
}

// ---- the wait ----

base::Result<SendResult> waitForMessage(const base::Context& ctx, telvo::Client* client,
                                        const WaitParams& p) {
  SendResult result = p.start;
  result.session_id = p.session_id;
  result.status = kStatusTimeout;

  const auto start = SteadyClock::now();
  const base::SysTime wall_start = base::SystemNow();
  auto waited = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - start).count();
  };
  SteadyClock::time_point deadline = start + std::chrono::seconds(std::max(p.wait_seconds, 0));
  // The stream ends by then in any case; a wait extended past it would wait for nothing.
  const SteadyClock::time_point stream_end = start + kStreamLifetime;

  auto stream = p.open_stream(wall_start + kStreamLifetime, p.replay_after);
  if (!stream) {
    TRY(ctx.Err());
    if (stream.error().Is(vrelid::ErrEOF())) {
      result.waited_seconds = waited();
      return result;
    }
    return base::Fail(base::Errorf("connecting to SSE: {}", stream.error()));
  }
  auto reader = std::make_unique<StreamReader>(std::move(*stream));
  // The reads that decide what the wait shows (with a reader of the unread messages).
  std::set<std::string> replies;
  auto read = [&](bool last) -> base::Result<bool> {
    result.waited_seconds = waited();
    return p.read_unread(&result, p.any_message_reply ? nullptr : &replies, last);
  };
  if (p.read_unread && p.read_at_start && TRY(read(false))) return result;

  auto extend = [&](int64_t seconds, const std::string& reason) {
    if (seconds < 1) return;
    auto now = SteadyClock::now();
    if (now > deadline) deadline = now;
    // The number comes from a peer and can be anything: the deadline moves at most to the end
    // of the stream, computed without adding the number to a time point.
    if (deadline < stream_end) {
      auto room = std::chrono::duration_cast<std::chrono::seconds>(stream_end - deadline).count();
      deadline = seconds >= room ? stream_end : deadline + std::chrono::seconds(seconds);
    }
    if (p.on_status) p.on_status("wait_extended", waitExtendedMessage(seconds, reason));
  };

  for (;;) {
    sseResult item;
    auto wake = reader->Next(ctx, deadline, &item);
    if (wake == StreamReader::Wake::kContext) return base::Fail(ctx.Err().error());
    if (wake == StreamReader::Wake::kTimer) {
      if (SteadyClock::now() < deadline) continue;  // the deadline moved while waiting
      break;
    }
    if (wake == StreamReader::Wake::kClosed || item.error) {
      // A stream the service ends before the wait's time may be a membership revoked meanwhile:
      // asking for it once more says so (the refusal ends the wait with its reason); otherwise
      // the wait ends as at its time.
      if (SteadyClock::now() < deadline) {
        reader->Stop();
        auto again = p.open_stream(wall_start + kStreamLifetime, std::nullopt);
        if (!again) {
          TRY(ctx.Err());
          if (!again.error().Is(vrelid::ErrEOF())) {
            return base::Fail(base::Errorf("the chat stream ended: {}", again.error()));
          }
        }
      }
      break;
    }

    Event e = parseSSEEvent(*item.event);
    // A message the wait passes over (the replayed history up to our own message) is never
    // shown: it is not verified either, so a long session's replay costs no registry look-ups
    // or trust updates, and a bad old message cannot end the wait.
    std::optional<ReplyDecision> decision;
    if (e.type == kEventMessage) {
      decision = p.classify ? p.classify(e) : ReplyDecision{true, false};
      if (decision->skip) continue;
    }
    {
      // The recipient binding runs before sender trust, as for mail: a custodial or otherwise
      // trusted sender's message addressed to another identity must still be flagged.
      vrelid::E2EELocalIdentity local;
      telvo::InboundPolicy policy;
      if (client != nullptr) {
        local = telvo::InboundLocalIdentity(client->Service());
        policy.local = &local;
        policy.trust_sender = chatEventTrustAddress(p.participants, e);
      }
      auto checked = telvo::CheckInbound(ctx, client, chatEventView(&e), policy);
      if (!checked) {
        TRY(ctx.Err());
        if (e.type != kEventMessage) return base::Fail(checked.error());
        // A message that cannot be read is named, never an anonymous end of the wait. With a
        // reader of the unread messages it only wakes the read, which shows it as what it is
        // (its id and why) and passes it; what it claims (more time) counts for nothing.
        if (!p.read_unread) {
          std::string id = base::Trimmed(e.message_id);
          std::string from = chatEventSenderLabel(p.participants, e);
          return base::Fail(base::Errorf("{}{} cannot be read: {}",
                                         id.empty() ? "a message" : "message " + id,
                                         from.empty() ? "" : " from " + from, checked.error()));
        }
        e.extend_wait = false;
      }
    }

    if (e.type == kEventReadReceipt) {
      std::string label =
          inferReadReceiptLabel(ctx, client, p.own_alias, e.reader_alias, p.participants);
      if (!label.empty()) e.reader_alias = label;
      std::string reason = fmt::format("{} opened the conversation", e.reader_alias);
      int64_t extra = e.extends_wait_seconds;
      result.events.push_back(std::move(e));
      if (p.on_status) p.on_status("read_receipt", reason);
      extend(extra, reason);
      continue;
    }
    if (e.type != kEventMessage) continue;

    const ReplyDecision& d = *decision;
    if (p.read_unread) {
      // The event only wakes the read: what is shown is what is unread now. A request for more
      // time is shown as progress as it comes, and kept with the result.
      if (!d.reply) continue;
      if (e.extend_wait) result.events.push_back(e);
      if (!e.extend_wait) {
        replies.insert(base::Trimmed(e.message_id));
        result.sender_waiting = e.sender_waiting;
        if (TRY(read(false))) return result;
        continue;
      }
    } else {
      result.events.push_back(e);
      if (!d.reply) continue;
      if (!e.extend_wait) {
        result.sender_waiting = e.sender_waiting;
        result.status = e.sender_leaving ? kStatusSenderLeft : kStatusReplied;
        result.reply = e.body;
        return result;
      }
    }
    std::string label = chatEventSenderLabel(p.participants, e);
    if (p.on_status) p.on_status("extend_wait", fmt::format("{}: {}", label, e.body));
    extend(e.extends_wait_seconds, fmt::format("{} requested more time", label));
  }
  reader->Stop();
  result.waited_seconds = waited();
  if (p.read_unread) (void)TRY(read(true));
  return result;
}

// ---- mark read ----

bool markReadBestEffort(const base::Context& ctx, telvo::Client* client,
                        std::string_view session_id, std::string_view message_id) {
  if (client == nullptr || session_id.empty() || base::IsBlank(message_id)) return false;
  telvo::ChatMarkReadRequest req{std::string(message_id)};
  if (client->ChatMarkRead(ctx, session_id, req)) return true;
  if (!ctx.SleepFor(std::chrono::milliseconds(100))) return false;
  return client->ChatMarkRead(ctx, session_id, req).has_value();
}

Acknowledgement lastReadAck(std::string_view session_id, const std::vector<Event>& events) {
  Acknowledgement ack;
  if (session_id.empty()) return ack;
  ack.session_id = std::string(session_id);
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->type == kEventMessage && !it->message_id.empty()) {
      ack.read_up_to = it->message_id;
      break;
    }
  }
  return ack;
}

// ---- send and listen ----

namespace {

// Whether the service refused a message because the session's peer left its team for good
// (`{"detail": {"code": "recipient_revoked", ...}}` with 409).
bool peerRevoked(const base::Error& err) {
  const auto* api = err.As<vrelid::APIError>();
  if (api == nullptr || api->status_code != 409) return false;
  auto doc = vrelid::wire::Parse(api->body);
  if (!doc || !doc->is_object()) return false;
  auto detail = doc->find("detail");
  if (detail == doc->end() || !detail->is_object()) return false;
  return vrelid::wire::TextOr(*detail, "code") == "recipient_revoked";
}

}  // namespace

base::Result<SendResult> Send(const base::Context& ctx, telvo::Client& client,
                              std::string_view own_alias, const std::vector<std::string>& targets,
                              std::string_view message, int wait_seconds, SendOptions options,
                              const StatusCallback& on_status, const UnreadReader& read_unread) {
  const base::SysTime replay = base::SystemNow();
  int effective_wait = wait_seconds;
  if (options.new_conversation && !options.wait_chosen && !options.leaving) {
    effective_wait = kNewConversationWaitSeconds;
  }
  ClassifiedTargets classified = classifyChatTargets(targets);
  telvo::ChatCreateSessionRequest create;
  create.to_aliases = classified.aliases;
  create.to_dids = classified.dids;
  create.to_addresses = classified.addresses;
  create.message = std::string(message);
  create.leaving = options.leaving;
  create.encrypt_e2ee = options.e2ee;
  if (effective_wait > 0) create.wait_seconds = effective_wait;

  if (targets.size() == 1 && !base::IsBlank(targets[0]) && !options.new_conversation) {
    auto found = findSessionWithOptions(ctx, &client, targets[0], false);
    if (found) {
      telvo::ChatSendMessageRequest req;
      req.body = std::string(message);
      req.leaving = options.leaving;
      req.encrypt_e2ee = options.e2ee;
      req.session = std::move(found->listed);
      req.targets = targets;
      auto sent = client.ChatSendMessage(ctx, found->session_id, &req);
      // The session's peer was removed from its team: whoever holds the name now is another
      // member, reached by a new session (which refuses the same way when nobody does).
      if (!sent && !peerRevoked(sent.error())) {
        return base::Fail(base::Errorf("sending message: {}", sent.error()));
      }
      if (sent) {
        SentMessage s;
        s.session_id = found->session_id;
        s.message_id = sent->message_id;
        s.reused = true;
        return sendCommon(ctx, client, own_alias, targets, wait_seconds, effective_wait, options,
                          replay, on_status, s, read_unread);
      }
    } else if (found.error().Message().find("multiple conversations match") != std::string::npos) {
      return base::Fail(found.error());
    }
  }

  auto created = client.ChatCreateSession(ctx, &create);
  if (!created) return base::Fail(base::Errorf("sending message: {}", created.error()));
  SentMessage s;
  s.session_id = created->session_id;
  s.message_id = created->message_id;
  s.participants = created->participants;
  s.targets_connected = created->targets_connected;
  s.targets_left = created->targets_left;
  return sendCommon(ctx, client, own_alias, targets, wait_seconds, effective_wait, options, replay,
                    on_status, s, read_unread);
}

base::Result<SendResult> Listen(const base::Context& ctx, telvo::Client& client,
                                std::string_view target, int wait_seconds,
                                const StatusCallback& on_status, const UnreadReader& read_unread) {
  auto found = TRY(findSessionWithOptions(ctx, &client, target, true));
  WaitParams params;
  params.session_id = found.session_id;
  params.wait_seconds = wait_seconds;
  params.on_status = on_status;
  params.classify = [](const Event&) { return ReplyDecision{true, false}; };
  params.read_unread = read_unread;
  params.read_at_start = true;
  params.any_message_reply = true;
  params.start.target_agent = std::string(target);
  params.start.listen_only = true;
  params.open_stream = [&client, &ctx, sid = found.session_id](base::SysTime deadline,
                                                               std::optional<base::SysTime> after) {
    return client.ChatStream(ctx, sid, deadline, after);
  };
  SendResult result;
  auto waited = waitForMessage(ctx, &client, params);
  if (!waited) return base::Fail(waited.error());
  result = std::move(*waited);
  if (!read_unread) result.ack = lastReadAck(found.session_id, result.events);
  result.target_agent = std::string(target);
  result.listen_only = true;
  return result;
}

}  // namespace chat
