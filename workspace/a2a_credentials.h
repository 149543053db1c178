// The working directory's A2A credentials file (vrelconfig::A2ACredentialsFile): credential rows
// the user writes (API key, bearer token, caller id, task token for a card or JSON-RPC URL or a
// host) and the task rows `vrel a2a send` adds to remember the token a gateway handed out for
// a task.
//
// Credentials only ever go to the server they were stored for: a row applies to a call when it
// names the JSON-RPC URL being called, its host, or the card URL of a card whose JSON-RPC URL
// is on the card's own host. A card cannot send them elsewhere by naming another endpoint.
//
// Writing a task row keeps everything else of the file as the user wrote it (rows, unknown
// keys, comments); a file that does not parse is never rewritten.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "a2a/a2a.h"
#include "base/error.h"
#include "base/time.h"

namespace workspace {

struct A2ACredentialEntry {
  std::string url;
  std::string host;
  std::string api_key;
  std::string bearer_token;
  std::string caller_id;
  std::string task_token;
  std::string task_id;
  std::string created_at;
};

inline constexpr size_t kMaxA2ATaskRows = 50;

// host[:port] of the trimmed URL; "" when it does not parse.
std::string URLHost(std::string_view url);

// The rows of the credentials file of `dir`; a missing file has none.
base::Result<std::vector<A2ACredentialEntry>> LoadA2ACredentialRows(std::string_view dir);

// The four values of the first row (file order) that applies to a call of `rpc_url` made for
// the card at `card_url`, each trimmed. A missing or invalid file gives none.
a2a::CallCredentials LoadA2ACredentialBestEffort(std::string_view dir, std::string_view card_url,
                                                 std::string_view rpc_url);

// The trimmed task token of the first task row of `task_id` that applies to the call; "" when
// none does.
std::string LoadA2ATaskTokenBestEffort(std::string_view dir, std::string_view card_url,
                                       std::string_view rpc_url, std::string_view task_id);

// Records the task's token as a task row (replacing an earlier row of the same task, keeping
// at most kMaxA2ATaskRows task rows, oldest dropped). Does nothing unless the state folder of `dir`
// exists and the task id and token are both non-blank. A file that does not parse is left unchanged
// and the error says so.
base::Result<void> SaveA2ATaskToken(std::string_view dir, std::string_view rpc_url,
                                    std::string_view task_id, std::string_view token,
                                    base::SysTime now);

}  // namespace workspace
