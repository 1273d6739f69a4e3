/*
 * Wraps SQLite in owning C++ types. A Pool hands out Connections; a Session leases one when it
 * first needs it and opens a transaction with the first statement it prepares. Statements come
 * from a cache in the Connection and go back to it when released. After a commit or rollback the
 * lease returns to the pool, provided no Statement is still alive. A nested Session borrows a
 * connection instead and works in a savepoint of the transaction already open there. Errors carry
 * an SQLite result code next to their message.
 */
#include "framework/db/sqlite.hpp"

#include <sys/stat.h>

#include <sqlite3.h>

#include <cassert>

namespace zentill::db {

namespace {

std::string with_sql(std::string message, const char* sql) {
  if (sql != nullptr && *sql != '\0') {
    message += " [";
    message += sql;
    message += ']';
  }
  return message;
}

// The type tag that binding and reading must share. sqlite3_value_pointer gives null for a pointer
// bound under another tag and for ordinary SQL values, so neither can pass for a fold.
constexpr const char* kRowFoldPointer = "zentill.RowFold";

// What a savepoint or a statement may have to restore stays in memory. Past SQLite's default
// (64 KiB) it goes to a temporary file: two writes per page for every sale of a shared commit,
// which cost the writer about as much as the sale's own statements. A size limit instead of
// none would make SQLite allocate that size in one piece per journal; with none it grows in
// small pieces, and it is emptied when the outermost savepoint or the transaction ends.
constexpr int kSavepointJournalBytes = -1;
// Set before SQLite is first used: once it is, sqlite3_config refuses and the default stays.
[[maybe_unused]] const int g_savepoint_journal_config =
    sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kSavepointJournalBytes);

}  // namespace

// ---- RowFold ----------------------------------------------------------------

struct RowFoldCall {
  // What the first row found bound to :fold. A parameter keeps its value for the whole run, so
  // the pointer's type check (a string compare) is made once per pass, not once per row.
  struct Found {
    RowFold* fold;
    // SQLite zeroes the aggregate memory when it is first requested, so this starts false. It
    // tells a pointer not yet looked up from one that was looked up and found null.
    bool looked;
  };
  // Called once per row. values[0] is the fold's pointer and the rest become the FoldRow, so
  // fold_rows(:fold, a, b) passes on a row of two values.
  static void step(sqlite3_context* context, int count, sqlite3_value** values) {
    if (count < 1) return;
    auto* found = static_cast<Found*>(sqlite3_aggregate_context(context, sizeof(Found)));
    if (found == nullptr) {
      sqlite3_result_error_nomem(context);
      return;
    }
    if (!found->looked) {
      found->fold = static_cast<RowFold*>(sqlite3_value_pointer(values[0], kRowFoldPointer));
      found->looked = true;
    }
    RowFold* fold = found->fold;
    // After a failure the remaining rows are skipped, so add() is not called again on a fold that
    // has thrown.
    if (fold == nullptr || fold->failure_) return;
    try {
      fold->add(FoldRow(count - 1, values + 1));
    } catch (...) {
      // A C++ exception must not unwind through SQLite's C frames. It is kept in the fold while
      // the statement fails with a generic error, and the fold_rows() function below rethrows the
      // original.
      fold->failure_ = std::current_exception();
      sqlite3_result_error(context, "row fold failed", -1);
    }
  }
  // The SQL result is just NULL; the real result is whatever the fold has gathered.
  static void finish(sqlite3_context* context) { sqlite3_result_null(context); }
};

// Binds the fold's address under the type tag and runs the statement to its end. SQLite gets no
// destructor and does not own the fold. The address stays bound after the return, so the fold must
// still exist if the statement is run again without a new binding.
void fold_rows(Statement& statement, std::string_view name, RowFold& fold) {
  const int index = statement.parameter_index(name);
  // A failure left from an earlier run would make step() skip every row.
  fold.failure_ = nullptr;
  if (const int rc = sqlite3_bind_pointer(statement.handle(), index, &fold, kRowFoldPointer, nullptr); rc != SQLITE_OK) {
    throw Error(rc, with_sql(sqlite3_errstr(rc), sqlite3_sql(statement.handle())));
  }
  try {
    statement.run();
  } catch (...) {
    // Prefers the exception thrown by add(); without one the statement failed for a reason of its
    // own and that error goes on.
    if (fold.failure_) std::rethrow_exception(std::exchange(fold.failure_, nullptr));
    throw;
  }
}

// ---- Error ------------------------------------------------------------------

Error::Error(int extended_code, const std::string& message) : std::runtime_error(message), code_(extended_code) {}

// Compares primary codes because connections are opened with extended result codes, where a busy
// error may arrive as SQLITE_BUSY_SNAPSHOT, for example.
bool Error::is_busy() const noexcept {
  return primary_code() == SQLITE_BUSY || primary_code() == SQLITE_LOCKED;
}

// ---- Row --------------------------------------------------------------------

int Row::column_count() const { return sqlite3_column_count(stmt_); }

void Row::check_column(int index) const {
  if (index < 0 || index >= sqlite3_column_count(stmt_)) {
    throw Error(SQLITE_RANGE, with_sql("no column " + std::to_string(index), sqlite3_sql(stmt_)));
  }
}

std::string_view Row::column_name(int index) const {
  check_column(index);
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

bool Row::is_null(int index) const {
  check_column(index);
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

void Row::throw_null(int index) const {
  throw Error(SQLITE_MISMATCH,
              with_sql("column '" + std::string(column_name(index)) + "' is NULL", sqlite3_sql(stmt_)));
}

void Cell::throw_no_memory() { throw Error(SQLITE_NOMEM, "out of memory reading a text column"); }

// Unlike column_name() and is_null(), this reader and the two below do not check the index: it
// must already be within column_count().
double Row::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string_view Row::column_text(int index) const {
  // text before bytes: the conversion to text may change the byte count
  const auto* text = sqlite3_column_text(stmt_, index);
  const int size = sqlite3_column_bytes(stmt_, index);
  if (text == nullptr) {
    // SQLite returns a null pointer both for NULL and for a failed allocation; only the
    // connection's error code tells them apart.
    if (size == 0 && sqlite3_errcode(sqlite3_db_handle(stmt_)) != SQLITE_NOMEM) return {};
    throw Error(SQLITE_NOMEM, "out of memory reading a text column");
  }
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)};
}

std::span<const std::uint8_t> Row::column_blob(int index) const {
  const void* data = sqlite3_column_blob(stmt_, index);
  const int size = sqlite3_column_bytes(stmt_, index);
  // A zero-length blob also comes back as a null pointer, so it and NULL both give an empty span.
  if (data == nullptr) return {};
  return {static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
}

// ---- Statement --------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : Row(std::exchange(other.stmt_, nullptr)),
      connection_(std::exchange(other.connection_, nullptr)),
      slot_(std::exchange(other.slot_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Hands back the statement held so far before its members are overwritten.
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    connection_ = std::exchange(other.connection_, nullptr);
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

// Gives the handle back to its connection rather than finalizing it here. The reset ends the run
// and lets go of its locks; clearing the bindings keeps old values and fold pointers from reaching
// the next user of the same SQL. An empty or moved-from Statement has nothing to release.
void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  connection_->give_back(slot_, stmt_);
  stmt_ = nullptr;
  connection_ = nullptr;
  slot_ = nullptr;
}

void Statement::throw_error(int rc) const {
  sqlite3* db = sqlite3_db_handle(stmt_);
  // SQLITE_OK stands for a caller without a code at hand; the connection's latest one is used
  // then.
  const int code = rc == SQLITE_OK ? sqlite3_extended_errcode(db) : rc;
  throw Error(code, with_sql(sqlite3_errmsg(db), sqlite3_sql(stmt_)));
}

Statement& Statement::bind_null(int index) {
  if (const int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) throw_error(rc);
  return *this;
}

Statement& Statement::bind_int64(int index, std::int64_t value) {
  if (const int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) throw_error(rc);
  return *this;
}

Statement& Statement::bind_double(int index, double value) {
  if (const int rc = sqlite3_bind_double(stmt_, index, value); rc != SQLITE_OK) throw_error(rc);
  return *this;
}

Statement& Statement::bind_text(int index, std::string_view value) {
  // A null pointer would bind NULL, not the empty text.
  const char* data = value.data() != nullptr ? value.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may go away
  // right after it.
  const int rc = sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) throw_error(rc);
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  static const std::uint8_t empty = 0;
  // As with text, a null pointer would bind NULL. An empty span therefore points at a static byte
  // and binds a blob of length zero.
  const void* data = value.data() != nullptr ? static_cast<const void*>(value.data()) : &empty;
  const int rc = sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throw_error(rc);
  return *this;
}

// For SQLite the prefix is part of a parameter's name. A bare name gets a colon, so "id" finds
// :id, while "@id" is looked up as written. SQLite answers 0 for an unknown name, as parameters
// count from 1.
int Statement::parameter_index(std::string_view name) const {
  std::string key;
  if (name.empty() || (name.front() != ':' && name.front() != '@' && name.front() != '$')) key = ":";
  key += name;
  const int index = sqlite3_bind_parameter_index(stmt_, key.c_str());
  if (index == 0) throw Error(SQLITE_RANGE, with_sql("no parameter named " + key, sqlite3_sql(stmt_)));
  return index;
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

// Returns true while there is a row to read and false at the end, when the statement is already
// reset. A further call would start the run again with the same bindings.
bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    sqlite3_reset(stmt_);  // let go of the statement's locks and cursors now
    return false;
  }
  sqlite3* db = sqlite3_db_handle(stmt_);
  // The error is built before the reset because the message text belongs to SQLite and later calls
  // may overwrite it.
  Error error(rc, with_sql(sqlite3_errmsg(db), sqlite3_sql(stmt_)));
  sqlite3_reset(stmt_);
  throw error;
}

void Statement::run() {
  while (step()) {
  }
}

// Bindings survive a reset; clear_bindings() is what drops them.
void Statement::reset() { sqlite3_reset(stmt_); }

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

bool Statement::readonly() const { return sqlite3_stmt_readonly(stmt_) != 0; }

std::string_view Statement::sql() const {
  const char* text = sqlite3_sql(stmt_);
  return text != nullptr ? std::string_view(text) : std::string_view();
}

// ---- Connection -------------------------------------------------------------

Connection::Connection(const std::filesystem::path& file, const ConnectionOptions& options)
    : file_(file), cache_limit_(options.statement_cache_size) {
  // NOMUTEX leaves out SQLite's own locking, so a connection must not be used by two threads at
  // once. EXRESCODE makes calls return extended result codes.
  constexpr int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(file.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, and the details are read from it before it is
    // closed. It is null only when there was no memory for one.
    const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    const int code = db_ != nullptr ? sqlite3_extended_errcode(db_) : rc;
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw Error(code, "cannot open database '" + file.string() + "': " + message);
  }
  // The destructor does not run when a constructor throws, so the handler at the end has to close
  // the handle itself.
  try {
    // Direct only: no view, trigger or schema object can call it.
    if (const int frc = sqlite3_create_function_v2(db_, "fold_rows", -1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                                   nullptr, &RowFoldCall::step, &RowFoldCall::finish, nullptr);
        frc != SQLITE_OK) {
      throw_error(frc, "cannot define fold_rows");
    }
    if (options.open_busy_timeout_ms > 0) sqlite3_busy_timeout(db_, options.open_busy_timeout_ms);
    for (const std::string& pragma : options.pragmas) exec(pragma);
    struct stat st {};
    // Remembers which file the path led to at opening, for file_replaced(). If nothing is found
    // there, as with an in-memory database, the identity stays unknown.
    if (::stat(file.c_str(), &st) == 0) {
      identity_known_ = true;
      device_ = static_cast<std::uint64_t>(st.st_dev);
      inode_ = static_cast<std::uint64_t>(st.st_ino);
    }
  } catch (...) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

// Compares device and inode, since a file renamed into place keeps the path but not the inode,
// while this connection goes on using the old file. A path that can no longer be examined also
// counts as replaced.
bool Connection::file_replaced() const {
  if (!identity_known_) return false;  // in memory, or never seen on disk
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) return true;
  return static_cast<std::uint64_t>(st.st_dev) != device_ || static_cast<std::uint64_t>(st.st_ino) != inode_;
}

Connection::~Connection() {
  assert(live_statements_ == 0 && "a Statement outlived its Connection");
  // sqlite3_close_v2 keeps a connection half alive until its last statement is finalized, so the
  // idle ones go first.
  for (auto& [sql, slot] : cache_) {
    for (sqlite3_stmt* stmt : slot->idle) sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(db_);
}

void Connection::throw_error(int rc, std::string_view context) const {
  // Only the generic SQLITE_ERROR is looked up again for a finer code; other codes are kept as
  // given.
  const int code = rc == SQLITE_ERROR ? sqlite3_extended_errcode(db_) : rc;
  std::string message = sqlite3_errmsg(db_);
  if (!context.empty()) {
    message += " [";
    message += context;
    message += ']';
  }
  throw Error(code, message);
}

// Runs each statement of the text in order and stops at the first error, without using the
// statement cache. The copy provides the terminating zero that sqlite3_exec needs and a
// string_view may lack.
void Connection::exec(std::string_view sql) {
  const std::string text(sql);
  char* error = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error != nullptr ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw Error(rc, with_sql(std::move(message), text.c_str()));
  }
}

// Hands out an idle handle compiled from exactly this text, or compiles a new one. A handle leaves
// its slot while in use, so two live Statements with the same SQL have separate handles, and both
// return to the one slot.
Statement Connection::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) it = cache_.emplace(std::string(sql), std::make_unique<detail::StatementSlot>()).first;
  // The slot lives on the heap behind a unique_ptr, so this address stays valid when the map
  // grows.
  detail::StatementSlot* slot = it->second.get();

  sqlite3_stmt* stmt = nullptr;
  if (!slot->idle.empty()) {
    stmt = slot->idle.back();
    slot->idle.pop_back();
    --cached_;
  } else {
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                      &stmt, &tail);
    if (rc != SQLITE_OK) throw_error(rc, sql);
    // Empty text or a lone comment compiles without an error but yields no statement.
    if (stmt == nullptr) throw Error(SQLITE_MISUSE, "no SQL statement to prepare");
    // Text after the first statement would be silently ignored: refuse it unless
    // it is only blanks and comments.
    const auto rest = static_cast<int>(sql.data() + sql.size() - tail);
    if (rest > 0) {
      sqlite3_stmt* extra = nullptr;
      // Compiling the rest is the test. After "SELECT 1; -- note" it yields no statement and the
      // SQL is accepted; after "SELECT 1; SELECT 2" it yields a second one and the whole text is
      // refused.
      const int rc2 = sqlite3_prepare_v2(db_, tail, rest, &extra, nullptr);
      sqlite3_finalize(extra);
      if (rc2 != SQLITE_OK || extra != nullptr) {
        sqlite3_finalize(stmt);
        throw Error(SQLITE_MISUSE, "more than one SQL statement given to prepare(); use exec() for scripts [" +
                                       std::string(sql) + "]");
      }
    }
  }
  // Counted only once nothing above can fail any more; give_back() counts it down.
  ++live_statements_;
  return Statement(this, slot, stmt);
}

// Keeps the handle for reuse while there is room. cached_ counts the idle handles of the whole
// connection, not those of one slot. If the list cannot grow, the exception is swallowed and the
// handle is finalized as if the cache were full.
void Connection::give_back(detail::StatementSlot* slot, sqlite3_stmt* stmt) noexcept {
  --live_statements_;
  if (cached_ < cache_limit_) {
    try {
      slot->idle.push_back(stmt);
      ++cached_;
      return;
    } catch (...) {
    }
  }
  sqlite3_finalize(stmt);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// SQLite turns autocommit off while a transaction is open, whether BEGIN or an outermost SAVEPOINT
// started it.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Pool -------------------------------------------------------------------

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    reset();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

void PooledConnection::reset() noexcept {
  // The pool reference is dropped last, so the pool is still there while it takes the connection
  // back.
  if (connection_ != nullptr && pool_ != nullptr) pool_->give_back(std::move(connection_));
  connection_.reset();
  pool_.reset();
}

Pool::Pool(std::filesystem::path file, ConnectionOptions connection, PoolOptions pool)
    : file_(std::move(file)), connection_options_(std::move(connection)), pool_options_(pool) {}

// A pool must live behind a shared_ptr, because acquire() gives each lease a share of it through
// shared_from_this().
std::shared_ptr<Pool> Pool::create(std::filesystem::path file, ConnectionOptions connection, PoolOptions pool) {
  return std::shared_ptr<Pool>(new Pool(std::move(file), std::move(connection), pool));
}

// The connection returned last goes out first. There is no upper limit on connections in use;
// max_idle limits only how many are kept afterwards.
PooledConnection Pool::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      return PooledConnection(shared_from_this(), std::move(connection));
    }
  }
  // Opening runs the pragmas, which may wait for a lock: not under the mutex.
  return PooledConnection(shared_from_this(), std::make_unique<Connection>(file_, connection_options_));
}

std::size_t Pool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void Pool::give_back(std::unique_ptr<Connection> connection) noexcept {
  if (connection->live_statements() != 0) {
    // A statement still points at this connection; destroying it would leave
    // that statement dangling, and reusing it would share it between owners.
    assert(false && "a Statement outlived its session");
    (void)connection.release();
    return;
  }
  // The next user must not inherit an open transaction with its locks and uncommitted changes.
  if (connection->in_transaction()) {
    try {
      connection->exec("ROLLBACK");
    } catch (...) {
      return;  // not reusable: close it
    }
  }
  std::lock_guard lock(mutex_);
  // A connection that finds no room stays in the parameter and is closed with it, after the mutex
  // has been let go.
  if (idle_.size() < pool_options_.max_idle) {
    try {
      idle_.push_back(std::move(connection));
    } catch (...) {
    }
  }
}

// ---- Session ----------------------------------------------------------------

Session::Session(Session&& other) noexcept
    : pool_(std::move(other.pool_)),
      lease_(std::move(other.lease_)),
      borrowed_(std::exchange(other.borrowed_, nullptr)),
      transaction_open_(std::exchange(other.transaction_open_, false)),
      at_commit_(std::exchange(other.at_commit_, {})),
      last_insert_rowid_(std::exchange(other.last_insert_rowid_, 0)) {}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    // Rolls back what this session still has open before it takes over the other one's state.
    close();
    pool_ = std::move(other.pool_);
    lease_ = std::move(other.lease_);
    borrowed_ = std::exchange(other.borrowed_, nullptr);
    transaction_open_ = std::exchange(other.transaction_open_, false);
    at_commit_ = std::exchange(other.at_commit_, {});
    last_insert_rowid_ = std::exchange(other.last_insert_rowid_, 0);
  }
  return *this;
}

namespace {
constexpr const char* kNestedSavepoint = "nested_unit";
}

SessionOpener Engine::opener() const {
  // The function holds the pool weakly: keeping it does not keep the pool alive, and calling it
  // after the last owner has gone throws.
  return [pool = std::weak_ptr<Pool>(pool_)] {
    std::shared_ptr<Pool> open = pool.lock();
    if (!open) throw Error(SQLITE_MISUSE, "the database engine is closed");
    return Session(std::move(open));
  };
}

// The session does not own the connection, which must outlive it. No savepoint is set yet; the
// first prepare() or begin_write() does that.
Session Session::nested(Connection& connection) {
  Session session;
  session.borrowed_ = &connection;
  return session;
}

// Leases a connection at the first need, not when the session is made. A session without a pool,
// such as a default-constructed one, is refused.
Connection& Session::ensure_connection() {
  if (borrowed_) return *borrowed_;
  if (!lease_) {
    if (pool_ == nullptr) throw std::logic_error("database session has no engine");
    lease_ = pool_->acquire();
    // The rowid is per connection; keep the session's own across connections.
    sqlite3_set_last_insert_rowid(lease_->handle(), last_insert_rowid_);
  }
  return *lease_;
}

Connection& Session::connection() { return ensure_connection(); }

void Session::check_transaction() const {
  // SQLite rolls a transaction back by itself after some errors (disk full, I/O,
  // out of memory). Starting a fresh one silently would commit half of the work.
  if (transaction_open_ && active() && !active()->in_transaction()) {
    throw Error(SQLITE_ABORT,
                "the session's transaction ended without commit (rolled back by the database after an "
                "error); roll the session back before going on");
  }
}

// BEGIN IMMEDIATE takes the write lock at once, while plain BEGIN takes no lock until a statement
// runs. A nested session ignores the flag, because the transaction around it is already open.
void Session::begin(bool write) {
  Connection& connection = ensure_connection();
  if (borrowed_) {
    // Outside the shared transaction a savepoint would start (and later commit) one of its own.
    if (!connection.in_transaction()) {
      throw Error(SQLITE_ABORT, "the shared write transaction has ended; this unit of work cannot go on");
    }
    // Nested units share one savepoint name. SQLite resolves it to the most recent savepoint, so
    // units inside one another must end in the reverse of the order in which they began.
    connection.exec(std::string("SAVEPOINT ") + kNestedSavepoint);
    transaction_open_ = true;
    return;
  }
  Statement begin = connection.prepare(write ? "BEGIN IMMEDIATE" : "BEGIN");
  begin.run();
  transaction_open_ = true;
}

// Compiles before it begins the transaction, since only the compiled statement tells whether it
// writes: a SELECT leads to BEGIN, an UPDATE to BEGIN IMMEDIATE. Once a transaction is open, later
// statements join it.
Statement Session::prepare(std::string_view sql) {
  Connection& connection = ensure_connection();
  check_transaction();
  Statement statement = connection.prepare(sql);
  if (!transaction_open_) {
    try {
      begin(!statement.readonly());
    } catch (...) {
      // The Statement has to go first, because release_if_idle() keeps the lease while one is
      // alive.
      statement = Statement();
      release_if_idle();
      throw;
    }
  }
  return statement;
}

void Session::begin_write() {
  Connection& connection = ensure_connection();
  check_transaction();
  if (borrowed_) {
    if (!transaction_open_) begin(true);
    return;
  }
  if (transaction_open_) {
    // Asks SQLite what the transaction has really done so far. One that has read holds a snapshot,
    // and in WAL mode it can no longer become a writer once another connection has committed, so
    // it is refused here rather than at some later write.
    switch (sqlite3_txn_state(connection.handle(), "main")) {
      case SQLITE_TXN_WRITE:
        return;
      case SQLITE_TXN_READ:
        throw Error(SQLITE_MISUSE,
                    "begin_write() inside a transaction that has already read; take the write lock before "
                    "reading");
      default:  // begun, nothing run yet: start over as a writer
        connection.exec("ROLLBACK");
        transaction_open_ = false;
    }
  }
  try {
    begin(true);
  } catch (...) {
    release_if_idle();
    throw;
  }
}

// The script runs inside the session's write transaction, so it should not contain BEGIN or COMMIT
// of its own.
void Session::exec_script(std::string_view sql) {
  begin_write();
  active()->exec(sql);
}

// Registers a step that commit() calls before COMMIT; the function it returns, if any, is called
// after it.
void Session::at_commit(CommitStep prepare) {
  if (borrowed_) throw std::logic_error("a nested session has no commit of its own");
  at_commit_.push_back(std::move(prepare));
}

void Session::commit() {
  // Taken out first, so that an early return or an error drops the steps and a later commit() does
  // not run them again.
  auto steps = std::exchange(at_commit_, {});
  if (!transaction_open_) return;
  check_transaction();
  if (borrowed_) {
    borrowed_->exec(std::string("RELEASE ") + kNestedSavepoint);
    transaction_open_ = false;
    return;
  }
  std::vector<std::function<void()>> after;
  after.reserve(steps.size());
  // The steps still run inside the transaction and can write through the session. If one throws,
  // nothing has been committed and the transaction stays open for rollback().
  for (auto& prepare : steps) after.push_back(prepare(*this));
  {
    // The inner block ends this Statement before release_if_idle() looks for live ones.
    Statement commit = lease_->prepare("COMMIT");
    commit.run();
  }
  transaction_open_ = false;
  release_if_idle();
  // Reached only after COMMIT has succeeded, normally with the connection back in the pool. An
  // exception from here skips the remaining functions but does not undo the commit.
  for (auto& step : after) {
    if (step) step();
  }
}

void Session::rollback() {
  at_commit_.clear();
  if (borrowed_) {
    // Only this unit's savepoint; the shared transaction and the other units in it stay.
    const bool open = std::exchange(transaction_open_, false);
    // After some errors SQLite has already rolled back the whole transaction and the savepoint
    // with it; then there is nothing left to undo.
    if (open && borrowed_->in_transaction()) {
      // ROLLBACK TO undoes the changes but leaves the savepoint in place, so RELEASE has to
      // follow.
      borrowed_->exec(std::string("ROLLBACK TO ") + kNestedSavepoint);
      borrowed_->exec(std::string("RELEASE ") + kNestedSavepoint);
    }
    return;
  }
  // SQLite's state decides here, not the session's flag: a ROLLBACK without an open transaction
  // would be an error.
  if (lease_ && lease_->in_transaction()) {
    try {
      Statement rollback = lease_->prepare("ROLLBACK");
      rollback.run();
    } catch (...) {
      transaction_open_ = false;
      last_insert_rowid_ = lease_->last_insert_rowid();
      lease_.reset();  // the pool closes a connection it cannot roll back
      throw;
    }
  }
  transaction_open_ = false;
  release_if_idle();
}

// Rolls back, swallows a failure and gives up the lease. Unlike release_if_idle() it does not look
// for live Statements, so those of this session must be gone by then.
void Session::close() noexcept {
  try {
    rollback();
  } catch (...) {
  }
  if (borrowed_) {
    last_insert_rowid_ = borrowed_->last_insert_rowid();
    transaction_open_ = false;
    return;
  }
  if (lease_) {
    last_insert_rowid_ = lease_->last_insert_rowid();
    lease_.reset();
  }
  transaction_open_ = false;
}

// Returns the connection between transactions, so that an idle session does not occupy one. The
// rowid is saved first, and ensure_connection() puts it into the next lease.
void Session::release_if_idle() noexcept {
  // Statements still alive keep the connection with the session.
  if (lease_ && lease_->live_statements() == 0 && !lease_->in_transaction()) {
    last_insert_rowid_ = lease_->last_insert_rowid();
    lease_.reset();
  }
}

// Answers from the connection while there is one, and from the saved value after the lease has
// gone back.
std::int64_t Session::last_insert_rowid() const {
  if (const Connection* c = active()) return c->last_insert_rowid();
  return last_insert_rowid_;
}

void Session::throw_no_row(std::string_view sql) {
  throw Error(SQLITE_NOTFOUND, "query returned no row [" + std::string(sql) + "]");
}

}  // namespace zentill::db
