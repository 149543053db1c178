// Chat state of the coordination stand-in: sessions with their participants, messages as
// sent, read marks, who left and who waits for an answer.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "stack/service_http.h"

namespace stack {

// A participant of a chat session: an agent of some team, by its agent record, which follows
// the member through renewals of its certificate and is new for a new identity given a freed
// alias; so sessions, read marks and what waits unread belong to the member, never to its
// alias. The alias is the name the member had when it joined, for display.
struct ChatMember {
  std::string team_id;
  std::string agent_id;
  std::string alias;
  bool operator==(const ChatMember& o) const {
    return team_id == o.team_id && agent_id == o.agent_id;
  }
  std::strong_ordering operator<=>(const ChatMember& o) const {
    if (auto c = team_id <=> o.team_id; c != 0) return c;
    return agent_id <=> o.agent_id;
  }
};

struct ChatStoredMessage {
  std::string id;
  ChatMember from;
  json fields;  // the message's members as a reader gets them; signed ones exactly as sent
  base::SysTime received{};
  // The request's bytes, charged to the sender (its session, itself, its team) while
  // `readers_left` members still have it unread.
  size_t bytes = 0;
  uint32_t readers_left = 0;
};

// What a caller has the stack keep for it now: a count and bytes, each bounded.
struct Held {
  size_t count = 0;
  size_t bytes = 0;
};

struct ChatSessionState {
  std::string id;
  std::string team_id;
  std::vector<ChatMember> members;
  std::string created_at;
  std::string last_activity;
  std::vector<ChatStoredMessage> messages;
  std::unordered_map<std::string, size_t> message_index;  // position in messages, by id
  std::map<ChatMember, size_t> read_upto;                 // messages [0, n) read by the member
  // Messages others sent that the member has not read (those from read_upto on).
  std::map<ChatMember, int64_t> unread;
  std::set<ChatMember> left;
  // Of each sender, its messages in this session some member has not read.
  std::map<ChatMember, Held> unread_sent;
  // The member waiting for an answer, and until when.
  std::optional<ChatMember> waiting;
  base::SysTime waiting_until{};
};

// A message as posted, its members checked.
struct ChatPostedFields {
  std::string text;
  std::string content_mode;
  long long message_version = 0;
  json envelope;  // null when absent
  bool leaving = false;
  bool hang_on = false;
  long long wait_seconds = 0;
  std::string reply_to, from_did, signature, timestamp, message_id, signed_payload;
};

}  // namespace stack
