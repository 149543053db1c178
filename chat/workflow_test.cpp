/*
 * Drives waitForMessage and its helpers with scripted event streams instead of a live service. A
 * test joins frame() texts into a stream body, and scripted() wraps that body in WaitParams whose
 * status callback appends to the test's own `calls` vector, which therefore has to outlive the
 * wait. The wait parses the events, asks the classifier about them and returns a SendResult or an
 * error, which the test compares with the recorded calls. Other tests exercise the reply
 * classifier, signature checking in parseSSEEvent and the extension wording directly, without a
 * stream.
 */
#include "chat/workflow.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <set>

#include "base/json.h"
#include "chat/internal/lookup.h"
#include "chat/internal/workflow.h"
#include "telvo/client.h"
#include "tests/support/fake_bodies.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"

namespace chat {
namespace {

// Sets the fields that identify a message and its sender; the rest of the event keeps its
// defaults, so the classifier has no body or signature to work with.
Event message(std::string id, std::string from_agent, std::string from_address = "") {
  Event e;
  e.type = kEventMessage;
  e.message_id = std::move(id);
  e.from_agent = std::move(from_agent);
  e.from_address = std::move(from_address);
  return e;
}

// Each row: the sent id, then a sequence of (message id, sender alias) and the expected
// (reply, skip) answers in order.
TEST(ReplyClassifierTest, SkipsUpToAndIncludingTheOwnMessage) {
  // One event fed to the classifier with the answer it must give. `skip` means the event is passed
  // over as history; both flags false means it came after the own message but from someone who is
  // not the target.
  struct Step {
    const char* id;
    const char* from;
    bool reply;
    bool skip;
  };
  // An empty `sent` means there is no own message to wait for, so the first event is already
  // eligible as a reply.
  struct Case {
    const char* name;
    const char* sent;
    std::vector<Step> steps;
  };
  // In the first row m0 comes from the target bob, yet it is skipped because m1 has not been seen.
  // m1 itself is skipped too, and only then does bob's m2 count as the reply.
  std::vector<Case> cases = {
      {"reply before own is skipped",
       "m1",
       {{"m0", "bob", false, true}, {"m1", "amy", false, true}, {"m2", "bob", true, false}}},
      {"own first, then others",
       "m1",
       {{"m1", "amy", false, true}, {"m2", "carol", false, false}, {"m3", "bob", true, false}}},
      {"no sent id counts at once", "", {{"m9", "bob", true, false}}},
      {"never seeing the own message skips everything",
       "m1",
       {{"m2", "bob", false, true}, {"m3", "bob", false, true}}},
      {"a case-different sender is not the target",
       "",
       {{"m2", "Bob", false, false}, {"m3", "bob", true, false}}},
  };
  for (const auto& c : cases) {
    auto names = normalizedChatTargetNames(base::Context::Background(), nullptr, "bob", {});
    // The classifier remembers between calls whether the own message has gone by, so each case
    // needs a new one and its steps must run in stream order.
    auto classify = sendReplyClassifier(c.sent, {names}, {});
    for (const auto& s : c.steps) {
      ReplyDecision d = classify(message(s.id, s.from));
      EXPECT_EQ(d.reply, s.reply) << c.name << " at " << s.id;
      EXPECT_EQ(d.skip, s.skip) << c.name << " at " << s.id;
    }
  }
}

// Builds one server-sent event; the blank line at the end is what completes it. `data` must be a
// single line, since a line break inside it would need its own "data:" prefix.
std::string frame(const std::string& event, const std::string& data) {
  return "event: " + event + "\ndata: " + data + "\n\n";
}

// Parameters for a wait over `body`. `calls` is kept as a raw pointer and written during the wait.
WaitParams scripted(std::string body, int wait_seconds, std::vector<std::string>* calls) {
  WaitParams p;
  p.session_id = "s1";
  p.wait_seconds = wait_seconds;
  p.on_status = [calls](std::string_view kind, std::string_view msg) {
    calls->push_back(std::string(kind) + ": " + std::string(msg));
  };
  // Every event counts as a reply and none is skipped; tests about history or about particular
  // senders replace this.
  p.classify = [](const Event&) { return ReplyDecision{true, false}; };
  // The body is captured by value and both time arguments are ignored, so each opening yields a
  // new stream that starts again at the first event.
  p.open_stream = [body](base::SysTime, std::optional<base::SysTime>) {
    return base::Result<std::unique_ptr<vrelid::SSEStream>>(
        std::make_unique<vrelid::SSEStream>(std::make_unique<testsupport::StringBody>(body)));
  };
  return p;
}

// A message with hang_on does not end the wait, even though the classifier calls it a reply. It is
// reported as extend_wait, and only one that carries extends_wait_seconds is also reported as
// wait_extended: "later" names no seconds and so yields a single call. The fourth message ends the
// wait, and its sender_leaving turns the status into kStatusSenderLeft while the reply text is
// still delivered.
TEST(WaitTest, HangOnExtensionsThenReply) {
  std::vector<std::string> calls;
  std::string body =
      frame("typing", R"({"agent":"bob"})") +
      frame("message", R"({"message_id":"a","from_agent":"bob","body":"soon","hang_on":true,)"
                       R"("extends_wait_seconds":90})") +
      frame("message", R"({"message_id":"b","from_agent":"bob","body":"busy","hang_on":true,)"
                       R"("extends_wait_seconds":45})") +
      frame("message", R"({"message_id":"c","from_agent":"bob","body":"later","hang_on":true})") +
      frame("message", R"({"message_id":"d","from_agent":"bob","body":"done",)"
                       R"("sender_leaving":true,"sender_waiting":true})");
  auto r = waitForMessage(base::Context::Background(), nullptr, scripted(body, 5, &calls));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, kStatusSenderLeft);
  EXPECT_EQ(r->reply, "done");
  EXPECT_TRUE(r->sender_waiting);
  EXPECT_EQ(r->waited_seconds, 0);
  // Five frames go in; "typing" is dropped, and the three hang_on messages are kept along with the
  // final reply.
  EXPECT_EQ(r->events.size(), 4u);  // the unknown event is not collected
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "extend_wait: bob: soon",
                       "wait_extended: wait extended by 1 min (bob requested more time)",
                       "extend_wait: bob: busy",
                       "wait_extended: wait extended by 45s (bob requested more time)",
                       "extend_wait: bob: later"}));
}

// A stream that ends early ends the wait as a timeout, unless the service then refuses the
// stream: that refusal (a membership revoked meanwhile) ends the wait with its reason.
TEST(WaitTest, StreamEndIsATimeoutUnlessTheStreamIsRefusedThen) {
  std::vector<std::string> calls;
  // The receipt's data is not JSON, which does not fail the wait: the event is still collected
  // under its type.
  auto ended = waitForMessage(base::Context::Background(), nullptr,
                              scripted(frame("read_receipt", "not json"), 30, &calls));
  ASSERT_TRUE(ended.has_value()) << ended.error().Message();
  EXPECT_EQ(ended->status, kStatusTimeout);
  ASSERT_EQ(ended->events.size(), 1u);
  EXPECT_EQ(ended->events[0].type, "read_receipt");

  WaitParams refused = scripted(frame("read_receipt", "not json"), 30, &calls);
  auto first = refused.open_stream;
  // The count lives behind a shared pointer because copying the WaitParams copies the callback
  // too, and the copies must agree on how many openings there were.
  auto opened = std::make_shared<int>(0);
  refused.open_stream = [first, opened](base::SysTime d, std::optional<base::SysTime> a)
      -> base::Result<std::unique_ptr<vrelid::SSEStream>> {
    // The first opening gets the scripted stream. The next one, made after that stream has ended,
    // is refused, and the refusal's text becomes the tail of the wait's error.
    if ((*opened)++ == 0) return first(d, a);
    return base::Fail(base::Error::New("401 team certificate was revoked at 2026-01-01"));
  };
  auto cut = waitForMessage(base::Context::Background(), nullptr, refused);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Message(),
            "the chat stream ended: 401 team certificate was revoked at 2026-01-01");

  // This message names no sender, so the error gives only its id; with a from_agent the text would
  // read "message x from ...".
  auto missing = waitForMessage(
      base::Context::Background(), nullptr,
      scripted(frame("message", R"({"message_id":"x","content_mode":"encrypted_v2"})"), 30,
               &calls));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "message x cannot be read: encrypted chat event is missing encrypted envelope");
}

// The replayed history before one's own message is passed over unread: an old message that
// cannot be opened does not end the wait for the reply after it.
TEST(WaitTest, HistoryBeforeOwnMessageIsNotChecked) {
  // "old" claims encrypted content but has no envelope, so opening it would fail. The wait has to
  // ask the classifier before it opens an event, or this message would end it with an error.
  std::vector<std::string> calls;
  std::string body =
      frame("message", R"({"message_id":"old","from_agent":"bob","content_mode":"encrypted_v2"})") +
      frame("message", R"({"message_id":"mine","from_agent":"amy","body":"ping"})") +
      frame("message", R"({"message_id":"r","from_agent":"bob","body":"pong"})");
  WaitParams p = scripted(body, 30, &calls);
  p.classify = sendReplyClassifier(
      "mine", {normalizedChatTargetNames(base::Context::Background(), nullptr, "bob", {})}, {});
  auto r = waitForMessage(base::Context::Background(), nullptr, p);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, kStatusReplied);
  EXPECT_EQ(r->reply, "pong");
  // Skipped messages are not collected either: of three frames only "r" remains.
  ASSERT_EQ(r->events.size(), 1u);
  EXPECT_EQ(r->events[0].message_id, "r");

  // After one's own message the same event is checked, and its failure is the wait's error.
  body = frame("message", R"({"message_id":"mine","from_agent":"amy","body":"ping"})") +
         frame("message", R"({"message_id":"r","from_agent":"bob","content_mode":"encrypted_v2"})");
  // The parameters are rebuilt because the earlier ones hold their own copy of the old body, and
  // the earlier classifier may already have passed "mine".
  p = scripted(body, 30, &calls);
  p.classify = sendReplyClassifier(
      "mine", {normalizedChatTargetNames(base::Context::Background(), nullptr, "bob", {})}, {});
  auto failed = waitForMessage(base::Context::Background(), nullptr, p);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            "message r from bob cannot be read: encrypted chat event is missing encrypted "
            "envelope");
}

// Hands out its text, then blocks until closed: a stream that stays open after its events.
class TextThenBlockingBody : public vrelid::BodyReader {
 public:
  explicit TextThenBlockingBody(std::string text) : text_(std::move(text)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // Once the text is used up, reads go to the blocking body, so the stream goes quiet without
    // ending. A plain StringBody would end here and turn the wait into a timeout.
    if (pos_ == text_.size()) return blocking_.Read(buf, n);
    // Hands over at most `n` bytes and continues from pos_ on the next call. pos_ never exceeds
    // the text's size, so the subtraction cannot wrap.
    size_t take = std::min(n, text_.size() - pos_);
    std::copy_n(text_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }
  // Closing is passed on because a read may be parked in the blocking body, and closing that body
  // is what releases it.
  base::Result<void> Close() override { return blocking_.Close(); }

 private:
  std::string text_;
  size_t pos_ = 0;
  testsupport::BlockingBody blocking_;
};

TEST(WaitTest, AHugeExtensionKeepsWaitingOnAnOpenStream) {
  // Any number a peer sends moves the deadline at most to the stream's end: the wait goes on
  // (here until the caller's own limit) instead of overflowing and ending at once. The cases
  // wait side by side.
  struct waited {
    std::vector<std::string> calls;
    // Starts as a failure so that a case which never ran cannot pass for a finished wait.
    base::Result<SendResult> result = base::Fail("not run");
  };
  // The largest signed 64-bit value, 2^62 and one day. The first two would overflow if scaled to a
  // finer time unit; the last is an ordinary number but still far beyond the 900 seconds of
  // kStreamLifetime.
  const std::vector<std::string> cases = {"9223372036854775807", "4611686018427387904", "86400"};
  std::vector<std::future<std::unique_ptr<waited>>> runs;
  for (const std::string& seconds : cases) {
    // std::launch::async gives each case its own thread; a deferred run would start only at get(),
    // one case after another.
    runs.push_back(std::async(std::launch::async, [seconds] {
      // Kept on the heap so that the address of `calls` handed to the callback stays valid when
      // the result moves into the future.
      auto w = std::make_unique<waited>();
      WaitParams p = scripted("", 1, &w->calls);
      // The digits are spliced in without quotes, so the parser meets a JSON number, not a string.
      std::string body = frame("message", R"({"message_id":"a","from_agent":"bob","body":"soon",)"
                                          R"("hang_on":true,"extends_wait_seconds":)" +
                                              seconds + "}");
      p.open_stream = [body](base::SysTime, std::optional<base::SysTime>) {
        return base::Result<std::unique_ptr<vrelid::SSEStream>>(
            std::make_unique<vrelid::SSEStream>(std::make_unique<TextThenBlockingBody>(body)));
      };
      // Past the wait's own second, so only an extension keeps it going.
      auto ctx = base::Context::Background().WithTimeout(std::chrono::milliseconds(1500));
      w->result = waitForMessage(ctx, nullptr, p);
      return w;
    }));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i]);
    std::unique_ptr<waited> w = runs[i].get();
    const auto& r = w->result;
    // The wait was given 1 second and the context 1.5. A lost or overflowed extension would end it
    // with a timeout status, which is a value; an error from the context's deadline shows it was
    // still waiting.
    ASSERT_FALSE(r.has_value()) << "the wait ended on its own: " << r->status;
    EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded())) << r.error().Message();
    // One extend_wait and one wait_extended. Only the first text is compared, as the second
    // depends on the amount granted.
    ASSERT_EQ(w->calls.size(), 2u);
    EXPECT_EQ(w->calls[0], "extend_wait: bob: soon");
  }
}

// With zero seconds to wait and a body that never delivers, the timer alone can end this wait. The
// result is a normal one with a timeout status, not an error.
TEST(WaitTest, TimerEndsAWaitOnAQuietStream) {
  WaitParams p;
  p.session_id = "s1";
  p.wait_seconds = 0;
  p.open_stream = [](base::SysTime, std::optional<base::SysTime>) {
    return base::Result<std::unique_ptr<vrelid::SSEStream>>(
        std::make_unique<vrelid::SSEStream>(std::make_unique<testsupport::BlockingBody>()));
  };
  auto r = waitForMessage(base::Context::Background(), nullptr, p);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, kStatusTimeout);
  EXPECT_EQ(r->waited_seconds, 0);
}

// A relay that changes the text of a signed message cannot keep it "verified".
TEST(ParseEventTest, SignatureMustCoverTheBodyShown) {
  // Ed25519 seeds are 32 bytes; a fixed one gives the same key and signature on every run.
  std::string key = vrelid::Ed25519PrivateKeyFromSeed(std::string(32, 'k')).value();
  std::string did = vrelid::ComputeDIDKey(vrelid::Ed25519PublicKeyOf(key));
  vrelid::MessageEnvelope env;
  env.from = "amy";
  env.from_did = did;
  env.to = "bob";
  env.type = "chat";
  env.body = "pay 10";
  env.timestamp = "2026-01-01T00:00:00Z";
  env.message_id = "m1";
  std::string sig = vrelid::SignMessage(key, env).value();
  std::string payload = vrelid::CanonicalJSON(env);
  // Only the visible body varies; signature and payload always belong to "pay 10". With "pay 1000"
  // the signature still matches the payload, so the failure has to come from comparing the body
  // shown with the one signed.
  auto event = [&](const std::string& body) {
    nlohmann::json data{{"message_id", "m1"}, {"from_agent", "amy"}, {"body", body},
                        {"from_did", did},    {"signature", sig},    {"signed_payload", payload}};
    return parseSSEEvent(vrelid::SSEEvent{"message", data.dump(), "", -1});
  };
  EXPECT_EQ(event("pay 10").verification_status, "verified");
  EXPECT_EQ(event("pay 1000").verification_status, "failed");
  // The routing fields come from the signed payload.
  EXPECT_EQ(event("pay 10").from_address, "amy");
  // The event data has no to_address field, so "bob" can only have come out of the signed payload.
  EXPECT_EQ(event("pay 10").to_address, "bob");
}

// The wait checks the recipient binding before sender trust: a verified message addressed to
// another identity is flagged, whoever sent it.
TEST(WaitTest, MessageForAnotherIdentityIsFlagged) {
  // Two identities are in play: the 'm' key is the receiver's own, the 'k' key the sender's.
  std::string me_key = vrelid::Ed25519PrivateKeyFromSeed(std::string(32, 'm')).value();
  std::string me_did = vrelid::ComputeDIDKey(vrelid::Ed25519PublicKeyOf(me_key));
  auto service = vrelid::Client::NewWithIdentity("http://127.0.0.1:9", me_key, me_did).value();
  // The receiver now has two identifiers, its key DID and this stable id; the recipient used below
  // matches neither.
  service->SetStableID("did:vrel:me");
  telvo::Client client(service);

  std::string key = vrelid::Ed25519PrivateKeyFromSeed(std::string(32, 'k')).value();
  std::string did = vrelid::ComputeDIDKey(vrelid::Ed25519PublicKeyOf(key));
  // The recipient DID appears only inside the signed payload, not beside it in the event data, so
  // the check has to read it from there.
  auto signedEvent = [&](const std::string& to_did) {
    vrelid::MessageEnvelope env;
    env.from = "amy";
    env.from_did = did;
    env.to = "me";
    env.to_did = to_did;
    env.type = "chat";
    env.body = "hello";
    env.timestamp = "2026-01-01T00:00:00Z";
    env.message_id = "m-" + to_did;
    nlohmann::json data{{"message_id", env.message_id},
                        {"from_agent", "amy"},
                        {"body", "hello"},
                        {"from_did", did},
                        {"signature", vrelid::SignMessage(key, env).value()},
                        {"signed_payload", vrelid::CanonicalJSON(env)}};
    return frame("message", data.dump());
  };
  std::vector<std::string> calls;
  auto r = waitForMessage(base::Context::Background(), &client,
                          scripted(signedEvent("did:key:zSomeoneElse"), 5, &calls));
  // A mismatch does not fail the wait: the message is still delivered, and its verification status
  // carries the warning.
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->events.size(), 1u);
  EXPECT_EQ(r->events[0].verification_status, "identity_mismatch");
}

// A reply that cannot be read ends a wait naming its id, its sender and why; a wait that reads
// the unread messages is only woken by it (the read shows it as what it is), and what it claims
// (more time) counts for nothing.
TEST(WaitTest, AReplyThatCannotBeReadIsNamed) {
  std::string me_key = vrelid::Ed25519PrivateKeyFromSeed(std::string(32, 'm')).value();
  std::string me_did = vrelid::ComputeDIDKey(vrelid::Ed25519PublicKeyOf(me_key));
  auto service = vrelid::Client::NewWithIdentity("http://127.0.0.1:9", me_key, me_did).value();
  telvo::Client client(service);
  // The message is unreadable and also asks for 600 more seconds, so a wait that believed its
  // hang_on flag would go on instead of ending.
  const std::string bad =
      frame("message", R"({"message_id":"m-bad","from_agent":"amy","body":"",)"
                       R"("content_mode":"encrypted_v2","message_version":2,"hang_on":true,)"
                       R"("extends_wait_seconds":600,)"
                       R"("encrypted_envelope":{"message_version":2,"ciphertext":"!!!"}})");
  std::vector<std::string> calls;
  auto ended = waitForMessage(base::Context::Background(), &client, scripted(bad, 5, &calls));
  ASSERT_FALSE(ended.has_value());
  // Only the start is compared; what follows is the reason reported by the failed decryption.
  EXPECT_TRUE(ended.error().Message().starts_with("message m-bad from amy cannot be read: "))
      << ended.error().Message();

  WaitParams p = scripted(bad, 5, &calls);
  std::vector<std::string> woken;
  // Stands in for the real reader: it notes which ids woke it, sets the status itself and returns
  // true, which ends the wait. `replies` may be null, meaning any message is a reply, so it is
  // checked before use.
  p.read_unread = [&](SendResult* r, const std::set<std::string>* replies, bool) {
    for (const auto& id : replies ? *replies : std::set<std::string>{}) woken.push_back(id);
    r->status = kStatusReplied;
    return base::Result<bool>(true);
  };
  // Drops whatever the first wait reported, so that the check at the end speaks for the second
  // wait alone.
  calls.clear();
  auto read = waitForMessage(base::Context::Background(), &client, std::move(p));
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(read->status, kStatusReplied);
  EXPECT_EQ(woken, std::vector<std::string>{"m-bad"});
  // No extend_wait was reported although the message asked for time. The streamed front() is
  // evaluated only if the check fails, when the vector is not empty.
  EXPECT_TRUE(calls.empty()) << calls.front();
}

// Below 60 the amount is given in seconds; from 60 on it is whole minutes with the remainder
// dropped, so 150 seconds reads as 2 min.
TEST(WaitTest, ExtensionMessageForms) {
  EXPECT_EQ(waitExtendedMessage(45, "x"), "wait extended by 45s (x)");
  EXPECT_EQ(waitExtendedMessage(60, "x"), "wait extended by 1 min (x)");
  EXPECT_EQ(waitExtendedMessage(150, "x"), "wait extended by 2 min (x)");
}

}  // namespace
}  // namespace chat
