// The stack's storage seam: every record the registry and the service keep lives here, in one
// SQLite database in the stack's data directory (or in memory with `ephemeral`). Handlers never
// see SQL: each side collects what a request changed in a Batch while it holds the state lock,
// and the request's Transaction (stack/transaction.h) commits every side's batch together before
// the lock is released and before the request is answered, so a kill at any moment leaves all of
// a request or none of it, and nothing answered is lost.
//
// Records are (table, key) -> value: the table names a kind of record ("agents", "mail_bodies"),
// the key is the record's id within it (composite ids joined with '\x1f' so that a key prefix
// selects a group, e.g. every comment of one task), and the value is the record's own encoding
// (JSON text for structured records, the raw bytes for bodies). A server database could stand
// behind the same interface later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace stack {

struct StoreOptions {
  // The directory holding the database (made 0700 when missing); unused when `ephemeral`.
  std::string data_dir;
  // Everything in memory, gone when the stack stops: for tests.
  bool ephemeral = false;
};

// Joins the parts of a composite key with the unit separator, which no id contains.
std::string StoreKey(std::initializer_list<std::string_view> parts);

// What one request changed, applied all together by Store::Commit. Later operations on the same
// (table, key) win.
class Batch {
 public:
  void Put(std::string_view table, std::string_view key, std::string value);
  void Erase(std::string_view table, std::string_view key);
  // Erases every record of `table` whose key starts with `prefix`.
  void ErasePrefix(std::string_view table, std::string_view prefix);
  bool empty() const { return ops_.empty(); }
  void clear() { ops_.clear(); }
  size_t size() const { return ops_.size(); }

  struct Op {
    enum Kind { kPut, kErase, kErasePrefix } kind;
    std::string table;
    std::string key;
    std::string value;
  };
  const std::vector<Op>& ops() const { return ops_; }

 private:
  std::vector<Op> ops_;
};

// What a store did since it was opened, for tests and benchmarks that check what a request
// costs: records looked up or stepped over by a read, records written, commits made.
struct StoreCounters {
  uint64_t reads = 0;    // Get calls, rows a Scan or ScanBack handed out, Count calls
  uint64_t writes = 0;   // records committed batches added, changed or removed
  uint64_t commits = 0;  // transactions committed
};

class Store {
 public:
  // Opens (or creates) the store. Refuses, naming the file and what to do, a data directory
  // another running stack holds, a database that cannot be read (damaged, cut short, not a
  // database), one written by a newer version of the stack, or one the user does not own; an
  // older schema is migrated forward. Never starts empty over a store it could not read.
  static base::Result<std::unique_ptr<Store>> Open(const StoreOptions& options);
  virtual ~Store() = default;

  // Applies every operation of `batch` in one transaction: all of them or none.
  virtual base::Result<void> Commit(const Batch& batch) = 0;
  virtual base::Result<std::optional<std::string>> Get(std::string_view table,
                                                       std::string_view key) = 0;
  // The records of `table` whose key starts with `prefix` (all with an empty prefix), in key
  // order, from the first key after `after` (all when empty), until `visit` returns false.
  virtual base::Result<void> Scan(
      std::string_view table, std::string_view prefix, std::string_view after,
      const std::function<bool(std::string_view key, std::string_view value)>& visit) = 0;
  // The same records newest key first: those whose key starts with `prefix` and sorts before
  // `before` (all when empty), in descending key order, until `visit` returns false.
  virtual base::Result<void> ScanBack(
      std::string_view table, std::string_view prefix, std::string_view before,
      const std::function<bool(std::string_view key, std::string_view value)>& visit) = 0;
  // How many records of `table` have a key starting with `prefix`.
  virtual base::Result<size_t> Count(std::string_view table, std::string_view prefix) = 0;

  // The database file ("" when ephemeral), for messages.
  virtual std::string Path() const = 0;

  virtual StoreCounters Counters() const = 0;
};

// The store as an answer to a member names it: by its file's name in the data directory ("the
// store stack.db"), never by its path on the server's disk (which the server's log gives).
std::string StoreName(const Store& store);

// The error that stops a load at a record it cannot read: names the store's file, the table
// and the key, says what was wrong, and that the store was left as it is.
base::Error UnreadableRecord(const Store& store, std::string_view table, std::string_view key,
                             std::string_view cause);

}  // namespace stack
