// The chat records' wire forms, pinned as literal texts: key order, which keys are left out
// when empty, which are written as null, and how a wrong-typed member is refused.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>

#include "base/json.h"
#include "telvo/chat.h"
#include "telvo/internal/listing_page.h"

namespace telvo {
namespace {

using json = nlohmann::json;

// The record's text with its envelope member taken out and checked apart: the envelope is
// written with its own keys in sorted order.
template <class T>
std::string withoutEnvelope(const T& record, const char* key,
                            const vrelid::E2EEMessageEnvelope& envelope) {
  // Going through ordered_json keeps the keys in the order ToJSON wrote them, so the returned text
  // can be compared literally. A plain json would sort them and hide a change of order.
  nlohmann::ordered_json out = ToJSON(record);
  // Converting the expected envelope to plain json sorts its keys, which is the order the record
  // must embed it in. If the record left the envelope out, out[key] would insert a null and the
  // comparison would report it. The check is an EXPECT because ASSERT cannot be used in a function
  // that returns a value.
  EXPECT_EQ(out[key].dump(), json(ToJSON(envelope)).dump());
  // Erasing from ordered_json leaves the remaining keys in their order, so the caller's literal
  // still pins everything around the envelope.
  out.erase(key);
  return out.dump();
}

// A record as the client reads it: a page item by item, as a reader does, any other whole.
template <class T>
base::Result<T> decodeChat(std::string_view text) {
  // Value-initialised, so a member the text does not mention keeps the record's default.
  T out{};
  // The choice is made at compile time, so FromListingPage is instantiated just for the two page
  // types and FromJSON for the other records. A new page type has to be added to this condition to
  // get item by item reading.
  if constexpr (std::is_same_v<T, ChatHistoryResponse> || std::is_same_v<T, ChatPendingResponse>) {
    // TRY leaves decodeChat with the error when the page itself cannot be split. The second
    // argument names the member that holds the list, which differs between the two page types.
    auto page = TRY(internal::ParseListingPage(
        text, std::is_same_v<T, ChatHistoryResponse> ? "messages" : "pending"));
    TRY(FromListingPage(page, &out));
    return out;
  }
  // json::parse throws on malformed text, so texts given to this branch must be well-formed JSON.
  // What comes back as an error here is a value of the wrong type. Malformed items and pages are
  // tested through the two page types.
  if (auto r = FromJSON(json::parse(text), &out); !r) return base::Fail(r.error());
  return out;
}

// Just enough is set for the envelope to be recognisable. fullEnvelope starts from it and fills in
// the rest.
vrelid::E2EEMessageEnvelope sampleEnvelope() {
  vrelid::E2EEMessageEnvelope e;
  e.message_id = "m-1";
  e.from.did = "did:key:zA";
  return e;
}

// Default-constructed records show which members are written regardless of value. The rule differs
// from member to member: a request's false leaving is left out, while a message's false
// sender_leaving is written.
TEST(ChatRecordsTest, EmptyRecordsWriteOnlyTheirAlwaysKeys) {
  EXPECT_EQ(ToJSON(ChatCreateSessionRequest{}).dump(), R"({"message":""})");
  EXPECT_EQ(ToJSON(ChatSendMessageRequest{}).dump(), R"({"body":""})");
  EXPECT_EQ(ToJSON(ChatMessage{}).dump(),
            R"({"message_id":"","from_agent":"","body":"","timestamp":"","sender_leaving":false})");
  EXPECT_EQ(ToJSON(ChatHistoryResponse{}).dump(), R"({"messages":[]})");
  // An unset time_remaining_seconds is written as null, whereas an unset wait_seconds in the
  // create request is left out altogether. Likewise an empty participants list is written as [],
  // but empty participant_dids and participant_addresses are not written.
  EXPECT_EQ(ToJSON(ChatPendingItem{}).dump(),
            R"({"session_id":"","participants":[],"last_message":"","unread_count":0,)"
            R"("last_activity":"","sender_waiting":false,"time_remaining_seconds":null})");
  EXPECT_EQ(ToJSON(ChatPendingResponse{}).dump(), R"({"pending":[],"messages_waiting":0})");
}

// Each record is filled, its text is compared with a literal, and then it is decoded and written
// again. The round trip compares texts, so it covers the members that reach the wire; a member
// ToJSON does not write plays no part in it.
TEST(ChatRecordsTest, FullRecordsKeepTheirKeyOrderAndRoundTrip) {
  ChatCreateSessionRequest create;
  create.session_id = "s";
  create.to_aliases = {"bob"};
  create.to_dids = {"did:key:zB"};
  create.to_addresses = {"example.com/bob"};
  create.message = "hi";
  create.content_mode = "encrypted_v2";
  create.message_version = 2;
  create.encrypted = sampleEnvelope();
  create.leaving = true;
  create.wait_seconds = 30;
  create.reply_to = "r";
  create.from_did = "did:key:zA";
  create.signature = "sig";
  create.timestamp = "t";
  create.message_id = "m";
  create.signed_payload = "p";
  // This is set but has no key in create_text: the flag stays on the caller's side and must not
  // appear in the request. Writing it out would break the literal comparison below.
  create.encrypt_e2ee = true;
  const std::string create_text =
      R"({"session_id":"s","to_aliases":["bob"],"to_dids":["did:key:zB"],)"
      R"("to_addresses":["example.com/bob"],"message":"hi","content_mode":"encrypted_v2",)"
      R"("message_version":2,"leaving":true,"wait_seconds":30,"reply_to":"r",)"
      R"("from_did":"did:key:zA","signature":"sig","timestamp":"t","message_id":"m",)"
      R"("signed_payload":"p"})";
  EXPECT_EQ(withoutEnvelope(create, "encrypted_envelope", *create.encrypted), create_text);
  auto create_back = decodeChat<ChatCreateSessionRequest>(ToJSON(create).dump());
  // ASSERT rather than EXPECT, because the next statement dereferences the result and must not run
  // on an error.
  ASSERT_TRUE(create_back.has_value()) << create_back.error().Message();
  EXPECT_EQ(ToJSON(*create_back).dump(), ToJSON(create).dump());

  ChatSendMessageRequest send;
  send.body = "b";
  send.content_mode = "encrypted_v2";
  send.message_version = 2;
  send.encrypted = sampleEnvelope();
  send.leaving = true;
  // The member's wire key is hang_on, not its C++ name, as the literal below shows.
  send.extend_wait = true;
  send.reply_to = "r";
  send.from_did = "did:key:zA";
  send.signature = "sig";
  send.timestamp = "t";
  send.message_id = "m";
  send.signed_payload = "p";
  EXPECT_EQ(withoutEnvelope(send, "encrypted_envelope", *send.encrypted),
            R"({"body":"b","content_mode":"encrypted_v2","message_version":2,"leaving":true,)"
            R"("hang_on":true,"reply_to":"r","from_did":"did:key:zA","signature":"sig",)"
            R"("timestamp":"t","message_id":"m","signed_payload":"p"})");
  auto send_back = decodeChat<ChatSendMessageRequest>(ToJSON(send).dump());
  ASSERT_TRUE(send_back.has_value()) << send_back.error().Message();
  EXPECT_EQ(ToJSON(*send_back).dump(), ToJSON(send).dump());

  ChatMessage m;
  m.message_id = "m";
  m.conversation_id = "c";
  m.from_agent = "alice";
  m.from_address = "example.com/alice";
  m.to_address = "example.com/bob";
  m.body = "b";
  m.content_mode = "encrypted_v2";
  m.message_version = 2;
  m.encrypted = sampleEnvelope();
  m.timestamp = "t";
  m.sender_leaving = true;
  m.reply_to_message_id = "r";
  m.from_did = "did:key:zA";
  m.to_did = "did:key:zB";
  m.from_stable_id = "did:vrel:a";
  m.to_stable_id = "did:vrel:b";
  m.signature = "sig";
  m.signing_key_id = "k";
  m.signed_payload = "p";
  // Both announcements are initialised by position, so the values follow the structs' declaration
  // order. The distinct values t1, s1 and t2, s2 make a swapped or shared member visible in the
  // expected text.
  m.rotation_announcement = vrelid::RotationAnnouncement{"did:key:zO", "did:key:zN", "t1", "s1"};
  m.replacement_announcement = vrelid::ReplacementAnnouncement{
      "example.com/a", "did:key:zO", "did:key:zN", "did:key:zC", "t2", "s2"};
  m.verification_status = "verified";
  // A known false is different from unknown: with a value set, even false, is_contact is written,
  // while the default message in the first test leaves the key out.
  m.is_contact = false;
  EXPECT_EQ(withoutEnvelope(m, "encrypted_envelope", *m.encrypted),
            R"({"message_id":"m","conversation_id":"c","from_agent":"alice",)"
            R"("from_address":"example.com/alice","to_address":"example.com/bob","body":"b",)"
            R"("content_mode":"encrypted_v2","message_version":2,"timestamp":"t",)"
            R"("sender_leaving":true,"reply_to_message_id":"r","from_did":"did:key:zA",)"
            R"("to_did":"did:key:zB","from_stable_id":"did:vrel:a","to_stable_id":"did:vrel:b",)"
            R"("signature":"sig","signing_key_id":"k","signed_payload":"p",)"
            R"("rotation_announcement":{"old_did":"did:key:zO","new_did":"did:key:zN",)"
            R"("timestamp":"t1","old_key_signature":"s1"},)"
            R"("replacement_announcement":{"address":"example.com/a","old_did":"did:key:zO",)"
            R"("new_did":"did:key:zN","controller_did":"did:key:zC","timestamp":"t2",)"
            R"("controller_signature":"s2"},"verification_status":"verified","is_contact":false})");
  ChatHistoryResponse history;
  // A full message next to a default one shows that the list keeps its order and that nothing
  // carries over from one item to the next.
  history.messages = {m, ChatMessage{}};
  auto history_back = decodeChat<ChatHistoryResponse>(ToJSON(history).dump());
  ASSERT_TRUE(history_back.has_value()) << history_back.error().Message();
  EXPECT_EQ(ToJSON(*history_back).dump(), ToJSON(history).dump());

  ChatPendingItem p;
  p.session_id = "s";
  p.team_id = "core";
  p.participants = {"alice", "bob"};
  p.participant_dids = {"did:key:zA"};
  p.participant_addresses = {"example.com/alice"};
  p.last_message = "hi";
  p.last_message_content_mode = "encrypted_v2";
  p.last_message_version = 2;
  p.last_encrypted_envelope = sampleEnvelope();
  p.last_from = "alice";
  p.last_from_stable_id = "did:vrel:a";
  p.last_from_did = "did:key:zA";
  p.last_from_address = "example.com/alice";
  p.unread_count = 3;
  p.last_activity = "t";
  p.sender_waiting = true;
  // Zero is a real value here and must be written as 0. Null is kept for the case where no value
  // is set.
  p.time_remaining_seconds = 0;
  EXPECT_EQ(withoutEnvelope(p, "last_encrypted_envelope", *p.last_encrypted_envelope),
            R"({"session_id":"s","team_id":"core","participants":["alice","bob"],)"
            R"("participant_dids":["did:key:zA"],"participant_addresses":["example.com/alice"],)"
            R"("last_message":"hi","last_message_content_mode":"encrypted_v2",)"
            R"("last_message_version":2,"last_from":"alice","last_from_stable_id":"did:vrel:a",)"
            R"("last_from_did":"did:key:zA","last_from_address":"example.com/alice",)"
            R"("unread_count":3,"last_activity":"t","sender_waiting":true,)"
            R"("time_remaining_seconds":0})");
  ChatPendingResponse pending;
  pending.pending = {p, ChatPendingItem{}};
  pending.messages_waiting = 4;
  auto pending_back = decodeChat<ChatPendingResponse>(ToJSON(pending).dump());
  ASSERT_TRUE(pending_back.has_value()) << pending_back.error().Message();
  EXPECT_EQ(ToJSON(*pending_back).dump(), ToJSON(pending).dump());
}

// Null and a missing key give the same result, an empty optional. The texts here are also partial
// records, so decoding a single record does not demand that its other members be present.
TEST(ChatRecordsTest, DecodingTreatsNullAsAbsentAndRefusesWrongTypes) {
  auto nulls = decodeChat<ChatMessage>(
      R"({"encrypted_envelope":null,"rotation_announcement":null,"is_contact":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->encrypted.has_value());
  EXPECT_FALSE(nulls->rotation_announcement.has_value());
  EXPECT_FALSE(nulls->is_contact.has_value());
  auto no_wait = decodeChat<ChatCreateSessionRequest>(R"({"wait_seconds":null})");
  ASSERT_TRUE(no_wait.has_value());
  EXPECT_FALSE(no_wait->wait_seconds.has_value());
  auto pending = decodeChat<ChatPendingItem>(R"({"time_remaining_seconds":null})");
  ASSERT_TRUE(pending.has_value());
  EXPECT_FALSE(pending->time_remaining_seconds.has_value());

  struct Case {
    std::string text;
    std::string error;
  };
  // Two message shapes are pinned. A plain member of the wrong type is named inside the text, as
  // in "into field ChatMessage.is_contact of type bool". A nested record's own error is passed up
  // with the member's path in front, as in "ChatMessage.encrypted_envelope: ...". The last case
  // shows that the number 1 is not accepted as a bool.
  for (const Case& c : std::vector<Case>{
           {R"([])", "json: cannot unmarshal array into value of type ChatMessage"},
           {R"({"is_contact":"yes"})",
            "json: cannot unmarshal string into field ChatMessage.is_contact of type bool"},
           {R"({"encrypted_envelope":5})",
            "ChatMessage.encrypted_envelope: json: cannot unmarshal number into value of type "
            "E2EEMessageEnvelope"},
           {R"({"rotation_announcement":[]})",
            "ChatMessage.rotation_announcement: json: cannot unmarshal array into value of type "
            "RotationAnnouncement"},
           {R"({"sender_leaving":1})",
            "json: cannot unmarshal number into field ChatMessage.sender_leaving of type bool"},
       }) {
    // Decoded on its own, a bad message is an error for the caller. The same kind of fault inside
    // a page is turned into a failed item instead, as the page tests below check.
    auto r = decodeChat<ChatMessage>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.error) << c.text;
  }
}

// A fully populated envelope's wire form, every member present.
json fullEnvelope() {
  // The page test walks the members of the JSON built here and spoils them one at a time, so a new
  // envelope member needs a non-empty value here if it would otherwise be left out and go
  // untested.
  vrelid::E2EEMessageEnvelope e = sampleEnvelope();
  e.message_version = 2;
  e.envelope_type = "telvo.e2ee.message";
  e.kind = "chat";
  e.recipients.push_back({.address = "a",
                          .did = "d",
                          .stable_id = "s",
                          .team_id = "t",
                          .encryption_key_id = "k",
                          .wrap_id = "w"});
  vrelid::E2EEKeyWrap w;
  w.wrap_id = "w";
  w.recipient_encryption_key_id = "k";
  // At least one wrap is needed, because a later fault edits key_wraps[0] in place.
  e.key_wraps.push_back(w);
  e.crypto.suite = "suite";
  e.crypto.ciphertext_size = 17;
  e.policy.requires_e2ee = true;
  e.ciphertext = "Y2lwaGVy";
  e.signature = "sig";
  e.signing_key_id = "key";
  return vrelid::E2EEMessageEnvelopeToJSON(e);
}

// Every member of an envelope with a value of each wrong type, and items that are not records at
// all: whichever item of a page (the first, one in the middle, the newest) is bad, the page is
// read, that item alone is failed with its id and why, and the others are read as they are.
TEST(ChatRecordsTest, PagesDecodeEachItemOnItsOwn) {
  struct Bad {
    std::string name;
    std::function<void(json&)> spoil;  // of the envelope
    std::string names;                 // a part of the reason
  };
  std::vector<Bad> bads;
  // One value of each JSON type apart from null, which decodes as absent. The extra [5] is for
  // members that are lists: an array is the right type for them, but 5 is not a record.
  const json wrong_values[] = {json(12345),   json("two"),    json(true),
                               json::array(), json::object(), json::array({5})};
  const json full = fullEnvelope();
  for (auto it = full.begin(); it != full.end(); ++it) {
    for (const json& v : wrong_values) {
      // A value of the member's own type is no fault.
      if (std::string(v.type_name()) == std::string(it.value().type_name()) &&
          !(it.value().is_array() && v == json::array({5}))) {
        // For kind, a string, "two" is skipped and the other five values are kept. For key_wraps,
        // [] is skipped as a valid empty list, while [5] is kept because its item is wrong.
        continue;
      }
      if (it.value().is_number() && v.is_number()) continue;
      // The lambda copies the key and the value because it runs long after the iterator has moved
      // on. The member's key doubles as the text that the failure reason must contain.
      bads.push_back({fmt::format("{} = {}", it.key(), v.dump()),
                      [key = it.key(), v](json& e) { e[key] = v; }, it.key()});
    }
  }
  // The loop above replaces whole top-level members. These faults sit one level further down, and
  // the reason must still name the inner member.
  bads.push_back({"crypto.ciphertext_size = \"big\"",
                  [](json& e) { e["crypto"]["ciphertext_size"] = "big"; }, "ciphertext_size"});
  bads.push_back(
      {"key_wraps[0].wrap_id = 7", [](json& e) { e["key_wraps"][0]["wrap_id"] = 7; }, "wrap_id"});
  bads.push_back({"policy.requires_e2ee = \"yes\"",
                  [](json& e) { e["policy"]["requires_e2ee"] = "yes"; }, "requires_e2ee"});
  // Here the envelope is no object at all, so the reason can name just the record's member. The
  // text "encrypted_envelope" is also part of "last_encrypted_envelope", so the same expectation
  // serves for the conversation list.
  bads.push_back({"envelope = \"nope\"", [](json& e) { e = "nope"; }, "encrypted_envelope"});
  // Guards against a walk that found almost nothing and so passed without testing much. Each
  // non-null member gives five faults and four are added by hand: eight members give 8 * 5 + 4 =
  // 44, while seven give 39 and fail here.
  ASSERT_GT(bads.size(), 40u);

  // The index goes into both the id and the body, so the checks can tell whether each neighbour is
  // still in its own place.
  auto good = [](int i) {
    return json{{"message_id", fmt::format("g{}", i)},
                {"from_agent", "amy"},
                {"body", fmt::format("hello {}", i)},
                {"timestamp", "2026-01-01T00:00:00Z"},
                {"sender_leaving", false}};
  };
  for (const Bad& b : bads) {
    for (int at = 0; at < 3; ++at) {
      SCOPED_TRACE(fmt::format("{} at {}", b.name, at));
      // The bad item starts as a good one and differs in its envelope, so its id and sender are
      // readable and must survive the failure.
      json bad = good(9);
      bad["message_id"] = "bad";
      bad["body"] = "";
      bad["content_mode"] = "encrypted_v2";
      // A fresh copy for each run, so that faults do not pile up from one case to the next.
      json envelope = full;
      b.spoil(envelope);
      bad["encrypted_envelope"] = envelope;
      // The paging members get values that differ from an empty page's, so the checks below show
      // that they were read despite the bad item.
      json page = {{"messages", json::array()}, {"has_more", true}, {"next_cursor", "c"}};
      for (int i = 0; i < 3; ++i) page["messages"].push_back(i == at ? bad : good(i));
      auto r = decodeChat<ChatHistoryResponse>(page.dump());
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_TRUE(r->has_more);
      EXPECT_EQ(r->next_cursor, "c");
      ASSERT_EQ(r->messages.size(), 3u);
      for (int i = 0; i < 3; ++i) {
        const ChatMessage& m = r->messages[i];
        if (i != at) {
          EXPECT_FALSE(m.undecodable);
          EXPECT_EQ(m.body, fmt::format("hello {}", i));
          continue;
        }
        // The failed item keeps its place in the list and carries the members that could be read.
        // It is marked in two ways, by the undecodable flag and by a failed verification status
        // with the reason as its error.
        EXPECT_TRUE(m.undecodable);
        EXPECT_EQ(m.message_id, "bad");
        EXPECT_EQ(m.from_agent, "amy");
        EXPECT_EQ(m.verification_status, "failed");
        EXPECT_TRUE(m.verification_error.starts_with("cannot decode the message: "))
            << m.verification_error;
        EXPECT_NE(m.verification_error.find(b.names), std::string::npos) << m.verification_error;
      }

      // The same envelope as a conversation's last message: the conversation is still listed.
      json item = {{"session_id", "s-bad"},   {"participants", {"amy"}},
                   {"last_message", ""},      {"last_encrypted_envelope", envelope},
                   {"unread_count", 4},       {"last_activity", "2026-01-01T00:00:00Z"},
                   {"sender_waiting", false}, {"last_message_content_mode", "encrypted_v2"}};
      // The good conversation has no envelope member at all, and must come out with an empty
      // undecodable_reason.
      json ok = {{"session_id", "s-ok"},
                 {"participants", {"bob"}},
                 {"last_message", "hi"},
                 {"unread_count", 1},
                 {"last_activity", "2026-01-01T00:00:00Z"},
                 {"sender_waiting", false}};
      json listing = {{"pending", json::array()}, {"messages_waiting", 5}};
      for (int i = 0; i < 3; ++i) listing["pending"].push_back(i == at ? item : ok);
      auto p = decodeChat<ChatPendingResponse>(listing.dump());
      ASSERT_TRUE(p.has_value()) << p.error().Message();
      ASSERT_EQ(p->pending.size(), 3u);
      const ChatPendingItem& x = p->pending[at];
      EXPECT_EQ(x.session_id, "s-bad");
      // The conversation's other members keep their values, so the reader still sees who it is
      // with and how much is unread.
      EXPECT_EQ(x.unread_count, 4);
      EXPECT_EQ(x.participants, std::vector<std::string>{"amy"});
      EXPECT_EQ(x.last_message_status, "failed");
      EXPECT_NE(x.undecodable_reason.find(b.names), std::string::npos) << x.undecodable_reason;
      // The next item, wrapping round at the end: for at = 2 this is index 0. With three items it
      // is never the spoiled one.
      EXPECT_EQ(p->pending[(at + 1) % 3].session_id, "s-ok");
      EXPECT_TRUE(p->pending[(at + 1) % 3].undecodable_reason.empty());
    }
  }

  // Items that are no record, or whose own members have the wrong type: failed, never the page.
  auto page = decodeChat<ChatHistoryResponse>(
      R"({"messages":["junk",5,{"message_id":"m7","sender_leaving":"no"},)"
      R"({"message_id":"g","from_agent":"amy","body":"fine","timestamp":"t","sender_leaving":false}]})");
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  ASSERT_EQ(page->messages.size(), 4u);
  // A bare string or number has no members to recover, so the flag is the thing to check. The
  // third item is an object, and its id is still read although sender_leaving is wrong.
  EXPECT_TRUE(page->messages[0].undecodable);
  EXPECT_TRUE(page->messages[1].undecodable);
  EXPECT_EQ(page->messages[2].message_id, "m7");
  EXPECT_NE(page->messages[2].verification_error.find("sender_leaving"), std::string::npos);
  EXPECT_EQ(page->messages[3].body, "fine");
  auto pending = decodeChat<ChatPendingResponse>(
      R"({"pending":[7,{"session_id":"s1","unread_count":"x"}],"messages_waiting":1})");
  ASSERT_TRUE(pending.has_value()) << pending.error().Message();
  ASSERT_EQ(pending->pending.size(), 2u);
  EXPECT_FALSE(pending->pending[0].undecodable_reason.empty());
  EXPECT_EQ(pending->pending[1].session_id, "s1");
  EXPECT_FALSE(pending->pending[1].undecodable_reason.empty());
  // What is the page's own is still refused.
  EXPECT_FALSE(decodeChat<ChatHistoryResponse>(R"({"messages":{}})").has_value());
  // The same wrong type has a different reach depending on where it stands: a string in an item's
  // unread_count fails that item, while a string in the page's messages_waiting fails the whole
  // page.
  EXPECT_FALSE(
      decodeChat<ChatPendingResponse>(R"({"pending":[],"messages_waiting":"x"})").has_value());
}

// Text nested `levels` arrays deep.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// An item the parser cannot take (nested too deep, not JSON, a number no double holds) is that
// item's failure, named by what of its top-level members it can read; the page and its other
// items are read. What is the page's own (its members, its shape) still fails the page.
TEST(ChatRecordsTest, ItemThatCannotBeParsedFailsAlone) {
  // Kept as text, not as a json value, because the bad items beside it cannot be built as json
  // values and the pages are joined from strings.
  const std::string good =
      R"({"message_id":"g","from_agent":"amy","body":"fine","timestamp":"t","sender_leaving":false})";
  struct Bad {
    std::string name;
    std::string item;
    std::string id;  // recovered, "" when none can be
    std::string why;
  };
  // The second case counts the levels around the arrays: 127 plus the envelope's and the item's
  // own objects makes 129, one over the limit of 128. In the last case the id stands after the
  // deep member, so recovery has to get past 200 levels and go on reading rather than stop at the
  // first trouble.
  const std::vector<Bad> bads = {
      {"unknown member 130 deep",
       R"({"message_id":"deep","from_agent":"dave","timestamp":"t","x":)" + nested(130) + "}",
       "deep", "json nesting deeper than 128"},
      {"envelope member 127 deep",
       R"({"message_id":"env","from_agent":"dave","encrypted_envelope":{"extra":)" + nested(127) +
           "}}",
       "env", "json nesting deeper than 128"},
      {"bad literal", R"({"message_id":"lit","from_agent":"dave","body":tru})", "lit", "tru"},
      {"id after the deep member",
       R"({"x":)" + nested(200) + R"(,"from_agent":"dave","message_id":"late"})", "late",
       "deeper than 128"},
  };
  for (const Bad& b : bads) {
    SCOPED_TRACE(b.name);
    // The bad item has a good one on each side, so the end of an item that cannot be parsed must
    // still be found correctly for the third to be read.
    std::string page = R"({"messages":[)" + good + "," + b.item + "," + good +
                       R"(],"has_more":true,"next_cursor":"c"})";
    auto r = decodeChat<ChatHistoryResponse>(page);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_TRUE(r->has_more);
    EXPECT_EQ(r->next_cursor, "c");
    ASSERT_EQ(r->messages.size(), 3u);
    EXPECT_EQ(r->messages[0].body, "fine");
    EXPECT_EQ(r->messages[2].body, "fine");
    const ChatMessage& m = r->messages[1];
    EXPECT_TRUE(m.undecodable);
    // The id and sender come from an item whose full parse failed, so they must have been picked
    // out of its raw text.
    EXPECT_EQ(m.message_id, b.id);
    EXPECT_EQ(m.from_agent, "dave");
    EXPECT_EQ(m.verification_status, "failed");
    EXPECT_TRUE(m.verification_error.starts_with("cannot decode the message: "))
        << m.verification_error;
    EXPECT_NE(m.verification_error.find(b.why), std::string::npos) << m.verification_error;

    // The same as a conversation's last message: the conversation is listed, failed.
    std::string item = R"({"session_id":"s-bad","unread_count":2,"participants":["dave"],)"
                       R"("last_message":"","last_activity":"t","sender_waiting":false,)"
                       R"("last_encrypted_envelope":{"x":)" +
                       nested(130) + "}}";
    std::string ok = R"({"session_id":"s-ok","participants":["bob"],"last_message":"hi",)"
                     R"("unread_count":1,"last_activity":"t","sender_waiting":false})";
    auto p = decodeChat<ChatPendingResponse>(R"({"pending":[)" + ok + "," + item + "," + ok +
                                             R"(],"messages_waiting":4})");
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    ASSERT_EQ(p->pending.size(), 3u);
    // The total is a member of the page itself and is read as sent, unaffected by the failed item.
    EXPECT_EQ(p->messages_waiting, 4);
    EXPECT_EQ(p->pending[1].session_id, "s-bad");
    EXPECT_EQ(p->pending[1].unread_count, 2);
    EXPECT_EQ(p->pending[1].last_message_status, "failed");
    EXPECT_NE(p->pending[1].undecodable_reason.find("deeper than 128"), std::string::npos);
    for (size_t i : {0, 2}) {
      EXPECT_EQ(p->pending[i].session_id, "s-ok");
      EXPECT_TRUE(p->pending[i].undecodable_reason.empty());
    }
  }

  // A number no double holds fails the member that reads it, in its item only.
  auto huge = decodeChat<ChatHistoryResponse>(
      R"({"messages":[{"message_id":"n","sender_leaving":1e400},)" + good + "]}");
  ASSERT_TRUE(huge.has_value()) << huge.error().Message();
  ASSERT_EQ(huge->messages.size(), 2u);
  // 1e400 is beyond the largest double, about 1.8e308. The id is still recovered, and the good
  // item after it is read normally.
  EXPECT_EQ(huge->messages[0].message_id, "n");
  EXPECT_TRUE(huge->messages[0].undecodable);
  EXPECT_EQ(huge->messages[1].body, "fine");

  // What is the page's own: its depth outside the list, its members, its shape.
  const std::vector<std::string> pages = {
      R"({"messages":[)" + good + R"(],"x":)" + nested(128) + "}",
      R"({"messages":[)" + good + R"(],"has_more":"yes"})",
      R"({"messages":[)" + good + ",]}",
      R"({"messages":[,)" + good + "]}",
      R"({"messages":[)" + good + "]",
      R"({"messages":[)" + good + "]} x",
      R"({"messages":[[[[]})",
      nested(200),
  };
  // These fail as a whole: 128 arrays inside the page's object make 129 levels, a page member has
  // the wrong type, the list has a stray comma at its end or start, the closing brace is missing,
  // text follows the page, the brackets do not match, or the text is an array instead of an
  // object. Each must come back as an error, not as an exception.
  for (const std::string& text : pages) {
    EXPECT_FALSE(decodeChat<ChatHistoryResponse>(text).has_value()) << text.substr(0, 80);
  }
  // An empty list, with space or none, is a page of nothing.
  for (std::string text : {R"({"messages":[]})", R"({ "messages" : [ ] , "has_more":false })"}) {
    // The second text has spaces around the colon and inside the brackets, so finding the items
    // must allow for whitespace and must not take a blank list for one broken item.
    auto empty = decodeChat<ChatHistoryResponse>(text);
    ASSERT_TRUE(empty.has_value()) << text << ": " << empty.error().Message();
    EXPECT_TRUE(empty->messages.empty());
  }
}

}  // namespace
}  // namespace telvo
