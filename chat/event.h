// The records every chat operation reports: one chat event or message (Event) and the outcome
// of a send, a listen or a pending view (SendResult) with its status word.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "telvo/signed_envelope.h"

namespace chat {

// Status words of SendResult.
inline constexpr char kStatusSent[] = "sent";
inline constexpr char kStatusTargetsLeft[] = "targets_left";
inline constexpr char kStatusTimeout[] = "timeout";
inline constexpr char kStatusReplied[] = "replied";
inline constexpr char kStatusSenderLeft[] = "sender_left";
inline constexpr char kStatusPending[] = "pending";

inline constexpr char kEventMessage[] = "message";
inline constexpr char kEventReadReceipt[] = "read_receipt";

struct Event : telvo::SignedEnvelope {
  std::string type{};
  std::string agent{};
  std::string session_id{};
  std::string message_id{};
  std::string from_agent{};
  std::string body{};
  std::string by{};
  std::string reason{};
  std::string timestamp{};
  bool sender_leaving = false;
  bool sender_waiting = false;
  std::string reader_alias{};
  bool extend_wait = false;  // "hang_on"
  int64_t extends_wait_seconds = 0;
  std::string reply_to_message_id{};
  // How the sender is shown, when the command worked it out (it knows the own team); never in
  // the JSON form, which keeps the identities themselves.
  std::string from_label{};
  // Why a "failed" message could not be opened or verified ("verification_error" in the JSON
  // form), and whether the cause is local and may clear (no key for it here): such a message is
  // shown with its reason and left unread.
  std::string verification_error{};
  bool verification_local = false;
  // Set by the reader: an earlier read here showed and logged the message but was stopped
  // before it marked it read ("shown_before" in the JSON form, only when set).
  bool shown_before = false;
  // Set by the reader of unread messages: the message is sealed for a key this worktree does not
  // hold now. The read mark passes it and it is recorded as set aside (chat/set_aside.h), to be
  // shown once its key is back; `set_aside_before`: an earlier read recorded (and reported) it.
  bool set_aside = false;
  bool set_aside_before = false;
  // Set by the reader: a message set aside earlier that opens now. It is not part of the read
  // mark (that passed it already) and leaves the record once acknowledged.
  bool released = false;
  // Set by the reader: a message set aside earlier (of any session) that the full record let
  // go; it will never be tried again, and is shown once as such (never in the JSON form).
  bool given_up = false;
  // What the sender signed, as the service relayed it: read by the inbound check, not shown.
};

// What a command commits once it has shown the messages it read: the session marked read up
// to a message and the ids recorded as delivered. Never part of the JSON form.
struct Acknowledgement {
  std::string session_id;
  std::string read_up_to;  // empty: nothing to mark read
  std::vector<std::string> delivered_ids;
  // Messages set aside earlier, shown now that they open: they leave the record of set aside.
  std::vector<std::string> released_ids = {};
  // The read mark was withheld: more messages are unread than were read, and the service did
  // not show that they follow the ones read (a read mark would take older unseen ones along).
  bool withheld = false;
};

struct SendResult {
  std::string session_id;
  std::string message_id;
  std::string status;
  std::string target_agent;
  std::string reply;
  std::vector<Event> events;
  std::string error;
  bool target_not_connected = false;
  bool sender_waiting = false;
  int64_t waited_seconds = 0;
  // The session's other unread messages, shown with the result: those that arrived before the
  // sent message (a peer's message that crossed it), and any the wait did not reach
  // ("unread_messages", left out when empty).
  std::vector<Event> unread = {};
  Acknowledgement ack = {};  // the message the wait showed, marked read by Acknowledge
  // Unread messages of the session beyond what the result shows (left for a later read).
  int64_t remaining_unread = 0;
  bool listen_only = false;  // a wait that sent nothing (never in the JSON form)
};

// JSON forms: every Event key but "type" is left out when empty, zero, false or absent;
// SendResult always carries "session_id", "status" and "events" (a list, possibly empty).
nlohmann::ordered_json ToJSON(const Event& event);
nlohmann::ordered_json ToJSON(const SendResult& result);
nlohmann::ordered_json ToJSON(const std::vector<Event>& events);

}  // namespace chat
