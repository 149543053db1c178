// What `vrel run` has handed to its agent and not yet seen a run finish with. It is written to
// the worktree's state directory before the messages are acknowledged or marked read (under the
// reader lock), and removed only after a run that got them succeeded: a runner killed anywhere in
// between hands them over again when it starts next.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vrelcli {

// Past this much text no further message is added: new messages stay unread with the service
// (and are offered again) until a run has taken what is kept.
inline constexpr size_t kMaxHandoverBytes = 1 << 20;

class RunHandover {
 public:
  // Reads what a previous run left in `path`; an empty path keeps everything in memory only.
  // A file that cannot be read whole (too large, not text, damaged) is an error, and stays as it
  // is: the caller must not hand anything over while it cannot be kept with it.
  static base::Result<std::shared_ptr<RunHandover>> Open(std::string path);

  // Records one hand-over: the ids of its messages and the prompt text. Written to disk before
  // this returns; on an error (the bound reached, a write that failed) nothing is recorded and
  // the messages must not be acknowledged.
  // `acks` name the acknowledgements the hand-over waits for ("mail <id>", "chat <session>
  // <up-to id>", "aside <session> <id>" for chat set aside that opened): a start after a kill
  // gives them again (Acks), as they may not have gone out.
  base::Result<void> Add(std::vector<std::string> ids, std::string_view text,
                         std::vector<std::string> acks = {});
  // Whether a message id is kept already (handed and not yet finished).
  bool Holds(std::string_view id) const;
  bool Empty() const { return entries_.empty(); }
  // The acknowledgements of everything kept, oldest first.
  std::vector<std::string> Acks() const;
  // Those not known to have gone out (Given) by this process, oldest first; `finished_only`:
  // only those of entries whose run finished (Finish).
  std::vector<std::string> OwedAcks(bool finished_only = false) const;
  // An acknowledgement went out. Entries whose run finished (Finish) and whose acknowledgements
  // have all gone leave the record; an error writing it leaves them to be dropped later.
  base::Result<void> Given(std::string_view ack);
  // Whether a run that got them finished and some of their acknowledgements still wait.
  bool Owing() const;
  // The prompt texts kept, oldest first, separated by a blank line.
  std::string Text() const;
  // A run that got everything kept succeeded: its texts are dropped, so nothing of it is
  // handed again. An entry whose acknowledgement in `owed` did not go out is kept without its
  // text, with its ids, until it goes (Given): a listing that finds its message still unread
  // knows it was handed. On an error the file stays as it was, and its messages are handed over
  // once more (never lost).
  base::Result<void> Finish(const std::vector<std::string>& owed);
  // Finish with nothing owed: the file is removed.
  base::Result<void> Clear();

  const std::string& Path() const { return path_; }

 private:
  struct Entry {
    std::vector<std::string> ids;
    std::string text;
    std::vector<std::string> acks;
  };
  explicit RunHandover(std::string path) : path_(std::move(path)) {}
  base::Result<void> write(const std::vector<Entry>& entries) const;

  std::string path_;
  std::vector<Entry> entries_;
  // Acknowledgements this process saw go out (those of kept entries only).
  std::set<std::string> given_;
};

// The mail `vrel run` could not hand to its agent and left unread (it cannot be opened with the
// keys this worktree holds now, say), by message id with the reason said: each is reported once,
// also across restarts, and the listing goes on past it. A message that opens later is handed
// as usual. The record keeps the newest kMaxSetAside entries; past them it keeps the time of the
// newest mail it let go: mail listed oldest first was reported up to that time, so however many
// are set aside none is reported twice.
inline constexpr size_t kMaxSetAside = 4096;

struct RunSetAsideEntry {
  std::string message_id;
  std::string reason;
  std::string created_at = {};  // the mail's time (RFC 3339), when known
};

class RunSetAside {
 public:
  // Reads the record at `path` (an empty path keeps it in memory only). A record that cannot
  // be read is started afresh: at worst its mail is reported again.
  static std::shared_ptr<RunSetAside> Open(std::string path);
  // Whether the mail (of that time, when known) was reported already.
  bool Holds(std::string_view message_id, std::string_view created_at = {}) const;
  // Records messages; written once before this returns (an error leaves them recorded in
  // memory).
  base::Result<void> Add(const std::vector<RunSetAsideEntry>& entries);
  size_t Size() const { return entries_.size(); }

 private:
  explicit RunSetAside(std::string path) : path_(std::move(path)) {}
  std::string path_;
  std::vector<RunSetAsideEntry> entries_;  // oldest first
  std::set<std::string> ids_;              // the ids of entries_
  // Mail of this time or older was reported (the newest time of the entries let go).
  std::optional<base::SysTime> reported_through_;
};

}  // namespace vrelcli
