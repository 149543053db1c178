#include "stack/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "base/file_lock.h"
#include "base/files.h"
#include "base/fs.h"
#include "base/strings.h"

namespace stack {

namespace {

// The schema this build writes; every change of what a stack keeps where moves it on, so that an
// older stack (which refuses a version above its own) never writes past what a newer one indexed.
// 1: the one `records` table. 2: mail kept with its listing indexes (svc_mail_meta and the
// svc_mail_* index tables), and a version's document as a record of its own
// (svc_version_bodies).
constexpr int kSchemaVersion = 2;
constexpr char kDatabaseName[] = "stack.db";
constexpr char kLockName[] = "lock";
// How long a statement waits for a lock held by another connection (only an outside reader,
// such as a backup tool, can hold one: the stack itself uses one connection).
constexpr int kBusyTimeoutMs = 10000;

std::string sqliteText(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// The smallest string greater than every string that starts with `prefix`, or nullopt when no
// such bound exists (empty prefix, or only 0xff bytes).
std::optional<std::string> prefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    auto last = static_cast<unsigned char>(end.back());
    if (last != 0xff) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  return std::nullopt;
}

// A descriptor closed with its owner; for the database's own lock (a flock, released when the
// descriptor closes).
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&&) = delete;

 private:
  int fd_ = -1;
};

// A prepared statement, reset (and its bindings cleared) when the use ends.
class Stmt {
 public:
  Stmt() = default;
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  base::Result<void> Prepare(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK) {
      return base::Fail(base::Errorf("prepare: {}", sqliteText(db)));
    }
    return {};
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement when a use of it ends, however it ends.
class StmtUse {
 public:
  explicit StmtUse(const Stmt& s) : stmt_(s.get()) {}
  ~StmtUse() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  StmtUse(const StmtUse&) = delete;
  StmtUse& operator=(const StmtUse&) = delete;
  sqlite3_stmt* operator*() const { return stmt_; }

  void Text(int i, std::string_view s) {
    sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
  }
  void Blob(int i, std::string_view s) {
    sqlite3_bind_blob(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
  }
  static std::string_view Column(sqlite3_stmt* s, int i) {
    const void* p = sqlite3_column_blob(s, i);
    int n = sqlite3_column_bytes(s, i);
    if (p == nullptr || n <= 0) return {};
    return {static_cast<const char*>(p), static_cast<size_t>(n)};
  }

 private:
  sqlite3_stmt* stmt_;
};

base::Result<void> exec(sqlite3* db, const char* sql);

class SqliteStore final : public Store {
 public:
  SqliteStore(sqlite3* db, std::string path, base::FileLock lock, OwnedFd db_lock)
      : db_(db), path_(std::move(path)), lock_(std::move(lock)), db_lock_(std::move(db_lock)) {}
  ~SqliteStore() override {
    if (checkpointer_.joinable()) {
      {
        std::lock_guard lock(checkpoint_mu_);
        stopping_ = true;
      }
      checkpoint_cv_.notify_one();
      checkpointer_.join();
    }
    sqlite3_close(checkpoint_db_);
    // Statements first: a database with live statements does not close.
    stmts_.reset();
    sqlite3_close(db_);
  }

  // Copies the log back into the database on a thread and a connection of its own, so that no
  // commit waits for that copy and its sync: a commit appends its pages to the log alone. The
  // log is copied once it holds kCheckpointPages, passively (beside commits and reads, never
  // waiting for them); what is in the log is the store's as much as what is in the file.
  base::Result<void> StartCheckpoints() {
    int rc = sqlite3_open_v2(path_.c_str(), &checkpoint_db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                             nullptr);
    if (rc != SQLITE_OK) {
      return base::Fail(
          base::Errorf("open a connection for checkpoints: {}", sqliteText(checkpoint_db_)));
    }
    TRY(exec(checkpoint_db_, fmt::format("PRAGMA busy_timeout = {}", kBusyTimeoutMs).c_str()));
    TRY(exec(db_, "PRAGMA wal_autocheckpoint = 0"));
    sqlite3_wal_hook(
        db_,
        [](void* self, sqlite3*, const char*, int pages) {
          static_cast<SqliteStore*>(self)->logged(pages);
          return SQLITE_OK;
        },
        this);
    checkpointer_ = std::thread([this] { checkpoints(); });
    return {};
  }

  base::Result<void> PrepareAll() {
    auto s = std::make_unique<Statements>();
    TRY(s->begin.Prepare(db_, "BEGIN IMMEDIATE"));
    TRY(s->commit.Prepare(db_, "COMMIT"));
    TRY(s->rollback.Prepare(db_, "ROLLBACK"));
    // An update in place: a replace would delete the row and add it again at the end, writing
    // its old page, the last page and the key's index page where this writes one page.
    TRY(s->put.Prepare(db_,
                       "INSERT INTO records(tbl, key, value) VALUES(?1, ?2, ?3) "
                       "ON CONFLICT(tbl, key) DO UPDATE SET value = excluded.value"));
    TRY(s->erase.Prepare(db_, "DELETE FROM records WHERE tbl = ?1 AND key = ?2"));
    TRY(s->erase_range.Prepare(db_,
                               "DELETE FROM records WHERE tbl = ?1 AND key >= ?2 AND key < ?3"));
    TRY(s->erase_from.Prepare(db_, "DELETE FROM records WHERE tbl = ?1 AND key >= ?2"));
    TRY(s->get.Prepare(db_, "SELECT value FROM records WHERE tbl = ?1 AND key = ?2"));
    TRY(s->count_range.Prepare(
        db_, "SELECT count(*) FROM records WHERE tbl = ?1 AND key >= ?2 AND key < ?3"));
    TRY(s->count_from.Prepare(db_, "SELECT count(*) FROM records WHERE tbl = ?1 AND key >= ?2"));
    TRY(s->scan_ge_lt.Prepare(db_,
                              "SELECT key, value FROM records WHERE tbl = ?1 AND key >= ?2 AND "
                              "key < ?3 ORDER BY key"));
    TRY(s->scan_gt_lt.Prepare(db_,
                              "SELECT key, value FROM records WHERE tbl = ?1 AND key > ?2 AND "
                              "key < ?3 ORDER BY key"));
    TRY(s->scan_ge.Prepare(
        db_, "SELECT key, value FROM records WHERE tbl = ?1 AND key >= ?2 ORDER BY key"));
    TRY(s->scan_gt.Prepare(
        db_, "SELECT key, value FROM records WHERE tbl = ?1 AND key > ?2 ORDER BY key"));
    TRY(s->back_ge_lt.Prepare(db_,
                              "SELECT key, value FROM records WHERE tbl = ?1 AND key >= ?2 AND "
                              "key < ?3 ORDER BY key DESC"));
    TRY(s->back_ge.Prepare(
        db_, "SELECT key, value FROM records WHERE tbl = ?1 AND key >= ?2 ORDER BY key DESC"));
    stmts_ = std::move(s);
    return {};
  }

  base::Result<void> Commit(const Batch& batch) override {
    if (batch.empty()) return {};
    std::lock_guard lock(mu_);
    TRY(step(stmts_->begin, "begin"));
    base::Result<int64_t> applied = applyLocked(batch);
    if (applied) {
      if (auto committed = step(stmts_->commit, "commit"); !committed) {
        applied = base::Fail(committed.error());
      }
    }
    if (applied) {
      writes_.fetch_add(static_cast<uint64_t>(*applied), std::memory_order_relaxed);
      commits_.fetch_add(1, std::memory_order_relaxed);
    }
    if (!applied) {
      // A failed COMMIT may have left the transaction open; either way nothing of it stays.
      if (!sqlite3_get_autocommit(db_)) (void)step(stmts_->rollback, "rollback");
      return base::Fail(base::Errorf("write the store {}: {}", where(), applied.error()));
    }
    return {};
  }

  base::Result<std::optional<std::string>> Get(std::string_view table,
                                               std::string_view key) override {
    std::lock_guard lock(mu_);
    reads_.fetch_add(1, std::memory_order_relaxed);
    StmtUse use(stmts_->get);
    use.Text(1, table);
    use.Text(2, key);
    int rc = sqlite3_step(*use);
    if (rc == SQLITE_ROW) return std::optional<std::string>(std::string(StmtUse::Column(*use, 0)));
    if (rc == SQLITE_DONE) return std::optional<std::string>();
    return readError();
  }

  // Steps `use` to its end, handing each (key, value) row to `visit` until it returns false.
  base::Result<void> visitRows(
      StmtUse& use,
      const std::function<bool(std::string_view key, std::string_view value)>& visit) {
    for (;;) {
      int rc = sqlite3_step(*use);
      if (rc == SQLITE_DONE) return {};
      if (rc != SQLITE_ROW) return readError();
      reads_.fetch_add(1, std::memory_order_relaxed);
      if (!visit(StmtUse::Column(*use, 0), StmtUse::Column(*use, 1))) return {};
    }
  }

  base::Result<void> Scan(
      std::string_view table, std::string_view prefix, std::string_view after,
      const std::function<bool(std::string_view key, std::string_view value)>& visit) override {
    std::lock_guard lock(mu_);
    std::optional<std::string> end = prefixEnd(prefix);
    // The lower bound is the prefix itself, or `after` (exclusive) when that lies beyond it.
    bool exclusive = !after.empty() && after >= prefix;
    std::string_view low = exclusive ? after : prefix;
    const Stmt& s = end ? (exclusive ? stmts_->scan_gt_lt : stmts_->scan_ge_lt)
                        : (exclusive ? stmts_->scan_gt : stmts_->scan_ge);
    StmtUse use(s);
    use.Text(1, table);
    use.Text(2, low);
    if (end) use.Text(3, *end);
    return visitRows(use, visit);
  }

  base::Result<void> ScanBack(
      std::string_view table, std::string_view prefix, std::string_view before,
      const std::function<bool(std::string_view key, std::string_view value)>& visit) override {
    std::lock_guard lock(mu_);
    // The upper bound is the end of the prefix, or `before` (exclusive) when that comes first.
    std::optional<std::string> end = prefixEnd(prefix);
    if (!before.empty() && (!end || before < *end)) end = std::string(before);
    if (end && *end <= prefix) return {};
    StmtUse use(end ? stmts_->back_ge_lt : stmts_->back_ge);
    use.Text(1, table);
    use.Text(2, prefix);
    if (end) use.Text(3, *end);
    return visitRows(use, visit);
  }

  base::Result<size_t> Count(std::string_view table, std::string_view prefix) override {
    std::lock_guard lock(mu_);
    reads_.fetch_add(1, std::memory_order_relaxed);
    std::optional<std::string> end = prefixEnd(prefix);
    StmtUse use(end ? stmts_->count_range : stmts_->count_from);
    use.Text(1, table);
    use.Text(2, prefix);
    if (end) use.Text(3, *end);
    if (sqlite3_step(*use) != SQLITE_ROW) return readError();
    return static_cast<size_t>(sqlite3_column_int64(*use, 0));
  }

  std::string Path() const override { return path_; }

  StoreCounters Counters() const override {
    return {reads_.load(std::memory_order_relaxed), writes_.load(std::memory_order_relaxed),
            commits_.load(std::memory_order_relaxed)};
  }

 private:
  struct Statements {
    Stmt begin, commit, rollback, put, erase, erase_range, erase_from, get, count_range, count_from,
        scan_ge_lt, scan_gt_lt, scan_ge, scan_gt, back_ge_lt, back_ge;
  };

  // The file by its name in the data directory: these errors reach members, who have no business
  // with the server's paths.
  std::string where() const {
    return path_.empty() ? std::string("in memory") : std::string(kDatabaseName);
  }

  std::unexpected<base::Error> readError() const {
    return base::Fail(base::Errorf("read the store {}: {}", where(), sqliteText(db_)));
  }

  base::Result<void> step(const Stmt& s, const char* what) {
    StmtUse use(s);
    int rc = sqlite3_step(*use);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
      return base::Fail(base::Errorf("{}: {}", what, sqliteText(db_)));
    }
    return {};
  }

  // The records the batch added, changed or removed.
  base::Result<int64_t> applyLocked(const Batch& batch) {
    int64_t changed = 0;
    for (const Batch::Op& op : batch.ops()) {
      if (op.value.size() > static_cast<size_t>(INT32_MAX)) {
        return base::Fail(base::Errorf("record {} of {} is too large", op.key, op.table));
      }
      std::optional<std::string> end;
      const Stmt* s = nullptr;
      switch (op.kind) {
        case Batch::Op::kPut:
          s = &stmts_->put;
          break;
        case Batch::Op::kErase:
          s = &stmts_->erase;
          break;
        case Batch::Op::kErasePrefix:
          end = prefixEnd(op.key);
          s = end ? &stmts_->erase_range : &stmts_->erase_from;
          break;
      }
      StmtUse use(*s);
      use.Text(1, op.table);
      use.Text(2, op.key);
      if (op.kind == Batch::Op::kPut) use.Blob(3, op.value);
      if (end) use.Text(3, *end);
      if (sqlite3_step(*use) != SQLITE_DONE) {
        return base::Fail(base::Errorf("{}", sqliteText(db_)));
      }
      changed += sqlite3_changes64(db_);
    }
    return changed;
  }

  // Called after each commit with the pages the log holds.
  void logged(int pages) {
    if (pages < kCheckpointPages) return;
    {
      std::lock_guard lock(checkpoint_mu_);
      checkpoint_due_ = true;
    }
    checkpoint_cv_.notify_one();
  }

  void checkpoints() {
    std::unique_lock lock(checkpoint_mu_);
    for (;;) {
      checkpoint_cv_.wait(lock, [&] { return stopping_ || checkpoint_due_; });
      if (stopping_) return;
      checkpoint_due_ = false;
      lock.unlock();
      int logged = 0, copied = 0;
      int rc = sqlite3_wal_checkpoint_v2(checkpoint_db_, nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                         &logged, &copied);
      // A checkpoint that could not run loses nothing: the log keeps every page, and the next
      // commit past the mark asks again.
      if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
        std::fprintf(stderr, "vrel-stack: copy the store's log into %s: %s\n", path_.c_str(),
                     sqliteText(checkpoint_db_).c_str());
      }
      lock.lock();
    }
  }

  // SQLite's own mark for copying the log back.
  static constexpr int kCheckpointPages = 1000;

  std::mutex mu_;
  std::atomic<uint64_t> reads_{0}, writes_{0}, commits_{0};
  sqlite3* checkpoint_db_ = nullptr;
  std::thread checkpointer_;
  std::mutex checkpoint_mu_;
  std::condition_variable checkpoint_cv_;
  bool checkpoint_due_ = false;
  bool stopping_ = false;
  sqlite3* db_;
  std::string path_;
  base::FileLock lock_;
  OwnedFd db_lock_;  // closed after the database (the destructor closes that first)
  std::unique_ptr<Statements> stmts_;
};

// Runs statements that return no rows we need; `what` names the step in errors.
base::Result<void> exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : sqliteText(db);
    sqlite3_free(msg);
    return base::Fail(base::Error::New(text));
  }
  return {};
}

// The first column of the first row of `sql` as text.
base::Result<std::string> queryText(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
    return base::Fail(base::Error::New(sqliteText(db)));
  }
  int rc = sqlite3_step(s);
  std::string out;
  if (rc == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(s, 0);
    if (t) out = reinterpret_cast<const char*>(t);
  }
  sqlite3_finalize(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return base::Fail(base::Error::New(sqliteText(db)));
  return out;
}

// What can be checked of the database at open in a time that does not grow with it: that its
// pages are all there, and that what the schema names can be read. Reading every page (as an
// integrity check does) would take seconds on a store of a few GB, and a stop without closing
// cannot damage the file: SQLite's log keeps a killed or cut-off write from reaching it. What is
// left, damage from outside in the middle of the file, is found by the read that meets it,
// which fails naming the store.
base::Result<void> checkShape(sqlite3* db, const std::string& path) {
  // After the log was read: the size of the database as its last commit left it.
  const auto page_size = std::atoll(TRY(queryText(db, "PRAGMA page_size")).c_str());
  const auto pages = std::atoll(TRY(queryText(db, "PRAGMA page_count")).c_str());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathErrorOf("stat", path, errno));
  struct stat wal {};
  if (::stat((path + "-wal").c_str(), &wal) != 0) wal.st_size = 0;
  // SQLite itself refuses a file shorter than its header says; this holds whatever the header
  // says. Pages past the end of the file can only be in the log, each in one frame of its own (a
  // 24-byte header and the page) after the log's 32-byte header; an old log that was not reset
  // may hold more frames than count, never fewer.
  if (page_size > 0 && pages > st.st_size / page_size) {
    const long long missing = pages - st.st_size / page_size;
    const long long frames = wal.st_size > 32 ? (wal.st_size - 32) / (page_size + 24) : 0;
    if (missing > frames) {
      return base::Fail(base::Errorf("cut short ({} bytes, where its {} pages take {})",
                                     static_cast<long long>(st.st_size), pages, pages * page_size));
    }
  }
  // The records table and its key index, and a read down each end of both.
  std::string tables = TRY(queryText(db,
                                     "SELECT count(*) FROM sqlite_schema WHERE name IN "
                                     "('records', 'sqlite_autoindex_records_1')"));
  if (tables != "2") return base::Fail("damaged (its records table is missing)");
  TRY(queryText(db,
                "SELECT (SELECT key FROM records ORDER BY tbl, key LIMIT 1) || "
                "(SELECT key FROM records ORDER BY tbl DESC, key DESC LIMIT 1) || "
                "(SELECT length(value) FROM records ORDER BY rowid LIMIT 1) || "
                "(SELECT length(value) FROM records ORDER BY rowid DESC LIMIT 1)"));
  return {};
}

// Sets the connection up, checks what is there and brings the schema to this build's version.
base::Result<void> prepareDatabase(sqlite3* db, const std::string& path, bool creating) {
  const bool ephemeral = path.empty();
  sqlite3_extended_result_codes(db, 1);
  TRY(exec(db, fmt::format("PRAGMA busy_timeout = {}", kBusyTimeoutMs).c_str()));
  if (!ephemeral) {
    // The first read of the file: a file that is not a database fails here.
    std::string mode = TRY(queryText(db, "PRAGMA journal_mode = WAL"));
    if (base::ToLowerASCII(mode) != "wal") {
      return base::Fail(base::Errorf("cannot use write-ahead logging (journal mode {})", mode));
    }
    // WAL with NORMAL: a killed stack loses nothing committed; a power loss may lose the last
    // transactions, never the database.
    TRY(exec(db, "PRAGMA synchronous = NORMAL"));
  }
  TRY(exec(db, "PRAGMA foreign_keys = OFF"));
  int version = std::atoi(TRY(queryText(db, "PRAGMA user_version")).c_str());
  if (version > kSchemaVersion) {
    return base::Fail(
        base::Errorf("written by a newer vrel-stack (schema version {}; this one knows up to {})",
                     version, kSchemaVersion));
  }
  if (version < 1) {
    // Version 0 is a database no stack has written into: only a new one is set up here (a file
    // by the store's name was always finished by a stack before it got that name).
    if (!creating) return base::Fail("not a vrel-stack store (no schema version)");
    std::string tables = TRY(queryText(
        db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name <> 'records'"));
    if (tables != "0") return base::Fail("not a vrel-stack store (it holds other tables)");
    TRY(exec(db, fmt::format("BEGIN IMMEDIATE;"
                             "CREATE TABLE IF NOT EXISTS records(tbl TEXT NOT NULL, key TEXT NOT "
                             "NULL, value BLOB NOT NULL, PRIMARY KEY(tbl, key));"
                             "PRAGMA user_version = {};"
                             "COMMIT;",
                             kSchemaVersion)
                     .c_str()));
    version = kSchemaVersion;
  }
  if (version == 1) {
    // Version 1 was also written by stacks that kept mail with its indexes. An older stack,
    // allowed to open such a store, may have added or changed mail since without indexing it,
    // or left conversations without their counts: the indexes' mark goes, in the same commit
    // as the new version, so that the service builds them again from the mail records.
    TRY(exec(db,
             "BEGIN IMMEDIATE;"
             "DELETE FROM records WHERE tbl = 'svc_mail_meta';"
             "PRAGMA user_version = 2;"
             "COMMIT;"));
  }
  if (!ephemeral) TRY(checkShape(db, path));
  return {};
}

// Refuses a directory or file another user owns: whoever owns it could change the stack's
// records under it.
base::Result<void> checkOwner(const std::string& path, const struct stat& st, const char* what) {
  uid_t me = ::geteuid();
  if (st.st_uid != me) {
    return base::Fail(base::Errorf("{} {} belongs to uid {}, not to this user (uid {})", what, path,
                                   st.st_uid, me));
  }
  return {};
}

base::Result<void> checkDataDir(const std::string& dir) {
  TRY(base::MkdirAll(dir, 0700));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(base::PathErrorOf("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Errorf("{} is not a directory", dir));
  TRY(checkOwner(dir, st, "the data directory"));
  if ((st.st_mode & 022) != 0) {
    return base::Fail(
        base::Errorf("the data directory {} is writable by other users (mode {:o}); "
                     "run: chmod go-w {}",
                     dir, st.st_mode & 07777, dir));
  }
  return {};
}

base::Error inUse(const std::string& dir) {
  std::string holder = "an unknown process";
  if (auto text = base::ReadFile(dir + "/" + kLockName, 64)) {
    std::string pid = base::Trimmed(*text);
    if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) {
      holder = "pid " + pid;
    }
  }
  return base::Errorf(
      "the data directory {} is in use by another vrel-stack ({}); stop it first, or give this "
      "one another --data-dir",
      dir, holder);
}

// Takes the data directory's lock; refuses, naming the holder, when another stack has it.
base::Result<base::FileLock> lockDataDir(const std::string& dir) {
  base::FileLock lock = TRY(base::TryLockExclusive(dir + "/" + kLockName));
  if (!lock.held()) return base::Fail(inUse(dir));
  return lock;
}

// Takes the lock of the database file itself, which holds even when the directory's lock file
// was removed (a new one would be a new file, locked by whoever asks). It is a flock, which
// SQLite's own locks (fcntl ranges, and the -shm file's in WAL mode) never meet, so readers
// beside the stack (a backup) still read the database as before. `path` is the file itself, a
// link by the store's name already resolved: one put there after that is not followed.
base::Result<OwnedFd> lockDatabase(const std::string& dir, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Fail(base::PathErrorOf("open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return base::Fail(inUse(dir));
    return base::Fail(base::PathErrorOf("lock", path, err));
  }
  return OwnedFd(fd);
}

// Writes this process's pid in the directory's lock file, for the message another stack gives.
base::Result<void> writePid(const base::FileLock& lock, const std::string& dir) {
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lock.fd(), 0) != 0 ||
      ::pwrite(lock.fd(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return base::Fail(base::PathErrorOf("write", dir + "/" + kLockName, errno));
  }
  return {};
}

base::Result<std::unique_ptr<Store>> openEphemeral() {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      ":memory:", &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
      nullptr);
  if (rc != SQLITE_OK) {
    std::string text = sqliteText(db);
    sqlite3_close(db);
    return base::Fail(base::Errorf("open the in-memory store: {}", text));
  }
  auto store = std::make_unique<SqliteStore>(db, std::string(), base::FileLock(), OwnedFd());
  if (auto ok = prepareDatabase(db, std::string(), true); !ok) {
    return base::Fail(base::Errorf("open the in-memory store: {}", ok.error()));
  }
  TRY(store->PrepareAll());
  return std::unique_ptr<Store>(std::move(store));
}

// Makes a new, empty store at `path`: written in full under another name first, so that a file
// by the store's own name is always one a stack finished creating, and a short one is damage.
base::Result<void> createDatabase(const std::string& path) {
  std::string fresh = path + ".new";
  (void)::unlink(fresh.c_str());
  (void)::unlink((fresh + "-wal").c_str());
  (void)::unlink((fresh + "-shm").c_str());
  int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::PathErrorOf("create", fresh, errno));
  ::close(fd);
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(fresh.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
  base::Result<void> ok;
  if (rc != SQLITE_OK) {
    ok = base::Fail(base::Error::New(sqliteText(db)));
  } else {
    ok = prepareDatabase(db, fresh, true);
  }
  // Closing the last connection writes the log back into the file and removes it.
  if (sqlite3_close(db) != SQLITE_OK && ok) ok = base::Fail(base::Error::New("close failed"));
  if (ok) {
    fd = ::open(fresh.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) ok = base::Fail(base::PathErrorOf("sync", fresh, errno));
    if (fd >= 0) ::close(fd);
  }
  if (ok && ::rename(fresh.c_str(), path.c_str()) != 0) {
    ok = base::Fail(base::PathErrorOf("rename", fresh, errno, path));
  }
  if (!ok) {
    (void)::unlink(fresh.c_str());
    return base::Fail(base::Errorf("create the store {}: {}", path, ok.error()));
  }
  int dfd = ::open(base::DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

std::string StoreKey(std::initializer_list<std::string_view> parts) {
  std::string key;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) key.push_back('\x1f');
    first = false;
    key.append(p);
  }
  return key;
}

void Batch::Put(std::string_view table, std::string_view key, std::string value) {
  ops_.push_back(Op{Op::kPut, std::string(table), std::string(key), std::move(value)});
}

void Batch::Erase(std::string_view table, std::string_view key) {
  ops_.push_back(Op{Op::kErase, std::string(table), std::string(key), {}});
}

void Batch::ErasePrefix(std::string_view table, std::string_view prefix) {
  ops_.push_back(Op{Op::kErasePrefix, std::string(table), std::string(prefix), {}});
}

std::string StoreName(const Store& store) {
  return store.Path().empty() ? std::string("the in-memory store")
                              : fmt::format("the store {}", kDatabaseName);
}

base::Error UnreadableRecord(const Store& store, std::string_view table, std::string_view key,
                             std::string_view cause) {
  const std::string path = store.Path();
  if (path.empty()) {
    return base::Errorf("the in-memory store holds a record it cannot read ({} {}): {}", table,
                        base::Quote(key), cause);
  }
  return base::Errorf(
      "the store {} holds a record it cannot read ({} {}): {}; the stack did not start, and left "
      "the file as it is: restore it from a backup, or move it (with any {}-wal next to it) aside "
      "to start with an empty store",
      path, table, base::Quote(key), cause, path);
}

base::Result<std::unique_ptr<Store>> Store::Open(const StoreOptions& options) {
  if (options.ephemeral) return openEphemeral();
  if (options.data_dir.empty()) return base::Fail("no data directory for the store");
  const std::string dir = base::CleanPath(options.data_dir);
  TRY(checkDataDir(dir));
  base::FileLock lock = TRY(lockDataDir(dir));

  std::string path = dir + "/" + kDatabaseName;
  // A store kept elsewhere behind a link by the store's name: the link is resolved once, and the
  // file it names is what SQLite opens and what is locked, so that the two always agree.
  if (struct stat link{}; ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
      const int err = errno;
      return base::Fail(base::Errorf(
          "the store {} is a symbolic link to a file that cannot be opened ({}); the stack did "
          "not start: put the file back, or remove the link to start with an empty store",
          path, std::strerror(err)));
    }
    path = resolved;
    std::free(resolved);
  }
  const std::string advice = fmt::format(
      "the stack did not start, and left the file as it is: restore {} from a backup, or move "
      "it (with any {}-wal next to it) aside to start with an empty store",
      path, path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Fail(base::PathErrorOf("stat", path, errno));
    // A log left without its database would be replayed into the new one.
    if (struct stat log{}; ::lstat((path + "-wal").c_str(), &log) == 0) {
      return base::Fail(base::Errorf(
          "the store's log {}-wal is there without the store {}; the stack did not start: put "
          "{} back, or move the log aside too to start with an empty store",
          path, path, path));
    }
    TRY(createDatabase(path));
    if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathErrorOf("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::Errorf("the store {} is not a regular file; {}", path, advice));
  }
  // Even an empty store holds its schema page: anything shorter was cut.
  if (st.st_size < 512) {
    return base::Fail(base::Errorf("the store {} cannot be used: cut short ({} bytes); {}", path,
                                   st.st_size, advice));
  }
  if (auto owner = checkOwner(path, st, "the store"); !owner) {
    return base::Fail(
        base::Errorf("{}; give it back to this user (chown) or run the stack as its "
                     "owner",
                     owner.error()));
  }
  // A log left next to the database belongs to it: another user's would be replayed into it.
  struct stat wal {};
  if (::stat((path + "-wal").c_str(), &wal) == 0) {
    if (auto owner = checkOwner(path + "-wal", wal, "the store's log"); !owner) {
      return base::Fail(
          base::Errorf("{}; give it back to this user (chown) or run the stack as "
                       "its owner",
                       owner.error()));
    }
  }

  // Before SQLite reads anything (and replays a log another stack may still be writing).
  OwnedFd db_lock = TRY(lockDatabase(dir, path));
  TRY(writePid(lock, dir));

  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = sqliteText(db);
    sqlite3_close(db);
    return base::Fail(base::Errorf("the store {} cannot be opened ({}); {}", path, text, advice));
  }
  auto store = std::make_unique<SqliteStore>(db, path, std::move(lock), std::move(db_lock));
  if (auto ok = prepareDatabase(db, path, false); !ok) {
    return base::Fail(
        base::Errorf("the store {} cannot be used: {}; {}", path, ok.error(), advice));
  }
  if (auto ok = store->PrepareAll(); !ok) {
    return base::Fail(base::Errorf("the store {}: {}", path, ok.error()));
  }
  if (auto ok = store->StartCheckpoints(); !ok) {
    return base::Fail(base::Errorf("the store {}: {}", path, ok.error()));
  }
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace stack
