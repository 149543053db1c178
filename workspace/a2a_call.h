// Calling A2A agents: their cards (checked against the registry publication on request), a
// message sent to one, and its tasks read or cancelled. Credentials from the working directory's
// credentials file go only to the server they were stored for; a task's token handed out by a
// gateway is remembered there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "a2a/a2a.h"
#include "base/context.h"
#include "base/error.h"

namespace workspace {

struct A2ACardOutput {
  std::string url;
  a2a::Card card;
  std::string digest;
  a2a::VerificationResult verification;
};

// The card at the URL, validated, with its digest; checked against the address's registry
// publication when an address is given.
base::Result<A2ACardOutput> FetchA2ACard(const base::Context& ctx, std::string_view card_url,
                                         std::string_view address, std::string_view registry_url);

struct A2ASendOptions {
  std::string card_url, message;
  std::string context;  // A2A context id
  bool wait = false;
  bool no_wait = false;
  std::string data;        // a JSON object sent as the message's metadata
  std::string user_agent;  // of every call
};

// What the agent answered: a task, or (an agent that answers at once) a message.
struct A2ASendResult {
  std::optional<a2a::Task> task;
  std::optional<a2a::Message> message;
  // The task's token could not be remembered (the task itself was created).
  std::optional<base::Error> token_not_saved;
};

base::Result<A2ASendResult> SendA2AMessage(const base::Context& ctx, const A2ASendOptions& o);

// GetTask or CancelTask (`history` < 0: the server's default history length), with the task's
// remembered token.
base::Result<a2a::Task> A2ATaskCall(const base::Context& ctx, const std::string& card_url,
                                    const std::string& task_id, std::string_view method,
                                    int history, const std::string& user_agent);

// The "task_bearer_token" string of the task's metadata, or "".
std::string A2ATaskBearerToken(const a2a::Task& task);

}  // namespace workspace
