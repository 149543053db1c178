// Chat messages this worktree read but could not open for want of a key it may get back (its
// key state moved away, an earlier key not restored). The session's read mark passes them, so
// that the messages after them go on and are read once; this record keeps them, per worktree,
// until they open: each read of their session tries them again once the keys held have changed
// since they were last tried. Shared by several processes: every change reads, merges and
// replaces the file whole under a lock file beside it.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace telvo {
class Client;
}

namespace chat {

// The record's bound: past it the sender holding the most entries loses its oldest (given up
// as unopenable, and said so once by the read that let it go), so that a full record never
// stops a session and one sender's flood costs only that sender's chats.
inline constexpr size_t kMaxSetAsideChats = 4096;

struct SetAsideChat {
  std::string session_id;
  std::string message_id;
  std::string reason;
  // The keys held when it was last tried (HeldKeysTag): it is tried again once they differ.
  std::string keys;
  // Who sent it, as the service names the poster: what the bound is shared by.
  std::string from = {};
};

struct SetAsideChange {
  std::vector<SetAsideChat> add = {};       // recorded unless recorded already
  std::vector<SetAsideChat> retried = {};   // tried again and still closed: their keys updated
  std::vector<SetAsideChat> released = {};  // opened and shown: removed
};

// Beside the delivered-ids store of `dir`'s worktree.
std::string ChatSetAsidePath(std::string_view dir);
// The record at `path` for the working directory ("" when that cannot be found).
std::string ChatSetAsidePathHere();
// The entries recorded; a record that is missing or cannot be read has none.
std::vector<SetAsideChat> LoadSetAsideChats(const std::string& path);
// Applies the change under the lock; returns the message ids newly recorded. Past the bound the
// oldest entries of the sender holding the most leave the record, into `let_go` when given. An
// error (a write that failed) records nothing.
base::Result<std::set<std::string>> ChangeSetAsideChats(
    const std::string& path, const SetAsideChange& change,
    std::vector<SetAsideChat>* let_go = nullptr);
// The keys this client holds now, as one text ("" for none).
std::string HeldKeysTag(const telvo::Client& client);
// The sessions with a message recorded that was last tried with other keys than `keys`.
std::vector<std::string> SetAsideSessionsToTry(const std::string& path, std::string_view keys);

}  // namespace chat
