/*
 * Pins the JSON text of events and send results by comparing whole dumps, so key order and
 * left-out keys are checked along with the values.
 */
#include "chat/event.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace chat {
namespace {

TEST(EventJSON, OnlyTypeWhenEmptyAndIsContactKeptWhenFalse) {
  Event e;
  e.type = "read_receipt";
  EXPECT_EQ(ToJSON(e).dump(), R"({"type":"read_receipt"})");

  e.type = "message";
  // A set optional holding false must survive in the output, unlike the plain false flags, which
  // the first check shows are dropped.
  e.is_contact = false;
  e.extend_wait = true;
  e.extends_wait_seconds = 90;
  e.from_agent = "bob";
  e.body = "hi";
  e.verification_status = "verified";
  // Filled by position: old DID, new DID, timestamp, signature by the old key, as the expected
  // text below shows.
  e.rotation_announcement = vrelid::RotationAnnouncement{"did:key:zA", "did:key:zB", "t", "s"};
  EXPECT_EQ(ToJSON(e).dump(),
            R"({"type":"message","from_agent":"bob","body":"hi","hang_on":true,)"
            R"("extends_wait_seconds":90,"rotation_announcement":{"old_did":"did:key:zA",)"
            R"("new_did":"did:key:zB","timestamp":"t","old_key_signature":"s"},)"
            R"("verification_status":"verified","is_contact":false})");
}

TEST(SendResultJSON, EventsAlwaysPresentZeroesLeftOut) {
  SendResult r;
  r.session_id = "s1";
  r.status = kStatusReplied;
  EXPECT_EQ(ToJSON(r).dump(), R"({"session_id":"s1","status":"replied","events":[]})");

  r.message_id = "m1";
  r.target_agent = "bob, carol";
  r.reply = "ok";
  r.target_not_connected = true;
  r.sender_waiting = true;
  r.waited_seconds = 12;
  // Sets nothing but the type, so the nested object also shows that list entries drop their empty
  // keys.
  r.events.emplace_back().type = "message";
  EXPECT_EQ(ToJSON(r).dump(),
            R"({"session_id":"s1","message_id":"m1","status":"replied",)"
            R"("target_agent":"bob, carol","reply":"ok","events":[{"type":"message"}],)"
            R"("target_not_connected":true,"sender_waiting":true,"waited_seconds":12})");
}

}  // namespace
}  // namespace chat
