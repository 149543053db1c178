// The chat records' wire forms, pinned as literal texts: key order, which keys are left out
// when empty, which are written as null, and how a wrong-typed member is refused.
#include <gtest/gtest.h>

#include "base/json.h"
#include "telvo/chat.h"

namespace telvo {
namespace {

using json = nlohmann::json;

// The record's text with its envelope member taken out and checked apart: the envelope is
// written with its own keys in sorted order.
template <class T>
std::string withoutEnvelope(const T& record, const char* key,
                            const vrelid::E2EEMessageEnvelope& envelope) {
  nlohmann::ordered_json out = ToJSON(record);
  EXPECT_EQ(out[key].dump(), json(ToJSON(envelope)).dump());
  out.erase(key);
  return out.dump();
}

template <class T>
base::Result<T> decodeChat(std::string_view text) {
  T out{};
  if (auto r = FromJSON(json::parse(text), &out); !r) return base::Fail(r.error());
  return out;
}

vrelid::E2EEMessageEnvelope sampleEnvelope() {
  vrelid::E2EEMessageEnvelope e;
  e.message_id = "m-1";
  e.from.did = "did:key:zA";
  return e;
}

TEST(ChatRecordsTest, EmptyRecordsWriteOnlyTheirAlwaysKeys) {
  EXPECT_EQ(ToJSON(ChatCreateSessionRequest{}).dump(), R"({"message":""})");
  EXPECT_EQ(ToJSON(ChatSendMessageRequest{}).dump(), R"({"body":""})");
  EXPECT_EQ(ToJSON(ChatMessage{}).dump(),
            R"({"message_id":"","from_agent":"","body":"","timestamp":"","sender_leaving":false})");
  EXPECT_EQ(ToJSON(ChatHistoryResponse{}).dump(), R"({"messages":[]})");
  EXPECT_EQ(ToJSON(ChatPendingItem{}).dump(),
            R"({"session_id":"","participants":[],"last_message":"","unread_count":0,)"
            R"("last_activity":"","sender_waiting":false,"time_remaining_seconds":null})");
  EXPECT_EQ(ToJSON(ChatPendingResponse{}).dump(), R"({"pending":[],"messages_waiting":0})");
}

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
  create.encrypt_e2ee = true;
  const std::string create_text =
      R"({"session_id":"s","to_aliases":["bob"],"to_dids":["did:key:zB"],)"
      R"("to_addresses":["example.com/bob"],"message":"hi","content_mode":"encrypted_v2",)"
      R"("message_version":2,"leaving":true,"wait_seconds":30,"reply_to":"r",)"
      R"("from_did":"did:key:zA","signature":"sig","timestamp":"t","message_id":"m",)"
      R"("signed_payload":"p"})";
  EXPECT_EQ(withoutEnvelope(create, "encrypted_envelope", *create.encrypted), create_text);
  auto create_back = decodeChat<ChatCreateSessionRequest>(ToJSON(create).dump());
  ASSERT_TRUE(create_back.has_value()) << create_back.error().Message();
  EXPECT_EQ(ToJSON(*create_back).dump(), ToJSON(create).dump());

  ChatSendMessageRequest send;
  send.body = "b";
  send.content_mode = "encrypted_v2";
  send.message_version = 2;
  send.encrypted = sampleEnvelope();
  send.leaving = true;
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
  m.rotation_announcement = vrelid::RotationAnnouncement{"did:key:zO", "did:key:zN", "t1", "s1"};
  m.replacement_announcement = vrelid::ReplacementAnnouncement{
      "example.com/a", "did:key:zO", "did:key:zN", "did:key:zC", "t2", "s2"};
  m.verification_status = "verified";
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
    auto r = decodeChat<ChatMessage>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace telvo
