// Thin RAII layer over the sqlite3 C API: connections with cached prepared
// statements, a thread-safe connection pool and sessions (units of work) that
// begin their transaction lazily. Values reach SQL only through bound parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sqlite3.h>  // C declarations only: the column reads of hot loops inline below

namespace zentill::db {

using Blob = std::vector<std::uint8_t>;

// A failure reported by SQLite (or by this layer, using SQLite's codes).
class Error : public std::runtime_error {
 public:
  Error(int extended_code, const std::string& message);

  // The extended result code, e.g. SQLITE_CONSTRAINT_UNIQUE or SQLITE_BUSY_SNAPSHOT.
  int code() const noexcept { return code_; }
  // The primary result code (low byte), e.g. SQLITE_CONSTRAINT or SQLITE_BUSY.
  int primary_code() const noexcept { return code_ & 0xff; }
  // True for SQLITE_BUSY and SQLITE_LOCKED in all their extended forms.
  bool is_busy() const noexcept;

 private:
  int code_;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<std::remove_cvref_t<T>>::value;
template <class>
inline constexpr bool always_false_v = false;

// Idle prepared statements of one SQL text, kept by their connection.
struct StatementSlot {
  std::vector<sqlite3_stmt*> idle;
};
}  // namespace detail

// One column of the current row, read through a single call into the statement: for passes that
// read many columns of many rows (get<T> checks the index and the type on every call). Valid until
// the next step; the accessors convert as the column accessors of the same name do (NULL reads as
// 0, 0.0 and the empty text). An index out of range reads as NULL.
class Cell {
 public:
  bool is_null() const noexcept { return type_ == SQLITE_NULL; }
  // Stored as an integer: real() is then integer() exactly, for |integer()| below 2^53.
  bool is_integer() const noexcept { return type_ == SQLITE_INTEGER; }
  double real() const { return sqlite3_value_double(value_); }
  std::int64_t integer() const { return sqlite3_value_int64(value_); }
  std::string_view text() const {  // empty for NULL
    // text before bytes: the conversion to text may change the byte count
    const auto* text = sqlite3_value_text(value_);
    const int size = sqlite3_value_bytes(value_);
    if (text == nullptr && !is_null() && size != 0) throw_no_memory();
    return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
  }

 private:
  friend class Row;
  friend class FoldRow;
  Cell(sqlite3_value* value, int type) noexcept : value_(value), type_(type) {}
  [[noreturn]] static void throw_no_memory();
  sqlite3_value* value_;  // unprotected: the statement's connection is this thread's
  int type_;
};

// Read access to the current row of a statement.
class Row {
 public:
  Cell cell(int index) const {
    // SQLite answers a NULL for an index out of range, so the check of get<T> is left out here.
    sqlite3_value* value = sqlite3_column_value(stmt_, index);
    return Cell(value, sqlite3_value_type(value));
  }
  // cell(index).integer() in one call into SQLite, for integer columns of hot loops.
  std::int64_t integer(int index) const { return column_int64(index); }
  int column_count() const;
  std::string_view column_name(int index) const;
  bool is_null(int index) const;
  // The raw statement, for codecs that need SQLite's own view of a column.
  sqlite3_stmt* handle() const noexcept { return stmt_; }

  // Column values, index from 0. Supported: integral types and bool, double,
  // std::string, std::string_view (valid until the next step), Blob, and
  // std::optional of any of these. A NULL read as a non-optional type throws.
  template <class T>
  T get(int index) const;

  // All leading columns at once: auto [id, name] = row.as<std::int64_t, std::string>();
  template <class... T>
  std::tuple<T...> as() const {
    return as_impl<T...>(std::index_sequence_for<T...>{});
  }

 protected:
  explicit Row(sqlite3_stmt* stmt) noexcept : stmt_(stmt) {}
  sqlite3_stmt* stmt_ = nullptr;

 private:
  template <class... T, std::size_t... I>
  std::tuple<T...> as_impl(std::index_sequence<I...>) const {
    return std::tuple<T...>(get<T>(static_cast<int>(I))...);
  }
  void check_column(int index) const;
  [[noreturn]] void throw_null(int index) const;
  std::int64_t column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }
  double column_double(int index) const;
  std::string_view column_text(int index) const;
  std::span<const std::uint8_t> column_blob(int index) const;
};

class Connection;
class Statement;

// The values one row of a folded pass hands over (the arguments after :fold), read as cells;
// valid during the fold's call only. Indexes run below size().
class FoldRow {
 public:
  int size() const noexcept { return count_; }
  Cell cell(int index) const noexcept {
    sqlite3_value* value = values_[index];
    return Cell(value, sqlite3_value_type(value));
  }
  // cell(index).integer() in one call into SQLite, for integer values of hot folds.
  std::int64_t integer(int index) const noexcept { return sqlite3_value_int64(values_[index]); }

 private:
  friend struct RowFoldCall;
  FoldRow(int count, sqlite3_value** values) noexcept : count_(count), values_(values) {}
  int count_;
  sqlite3_value** values_;
};

// A pass folded inside SQLite: the aggregate `fold_rows(:fold, a, b, ...)`, defined on every
// connection, hands each row's values (a, b, ...) to the RowFold bound to :fold, so a pass over
// a million rows does not come back out of the statement once per row. With nothing bound it
// calls nothing and the statement is only the pass.
class RowFold {
 public:
  virtual void add(const FoldRow& row) = 0;

 protected:
  RowFold() = default;
  RowFold(const RowFold&) = default;
  RowFold& operator=(const RowFold&) = default;
  ~RowFold() = default;

 private:
  friend void fold_rows(Statement& statement, std::string_view name, RowFold& fold);
  friend struct RowFoldCall;
  std::exception_ptr failure_;
};

// Binds `fold` to the parameter `name` and runs the statement to its end. What add() threw is
// rethrown here as it was.
void fold_rows(Statement& statement, std::string_view name, RowFold& fold);

// A prepared statement borrowed from its connection's cache. On destruction it is
// reset, its bindings cleared, and it goes back to the cache. It must not outlive
// the connection (or the session) it came from.
class Statement : public Row {
 public:
  Statement() noexcept : Row(nullptr) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Bind by 1-based index or by name (":name", "@name", "$name"; a bare name
  // means ":name"). std::nullopt / nullptr / an empty optional bind NULL.
  template <class T>
  Statement& bind(int index, const T& value);
  template <class T>
  Statement& bind(std::string_view name, const T& value) {
    return bind(parameter_index(name), value);
  }
  // Binds args to parameters 1..N in order.
  template <class... A>
  Statement& bind_all(const A&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  Statement& bind_null(int index);
  Statement& bind_int64(int index, std::int64_t value);
  Statement& bind_double(int index, double value);
  Statement& bind_text(int index, std::string_view value);
  Statement& bind_blob(int index, std::span<const std::uint8_t> value);
  int parameter_index(std::string_view name) const;
  int parameter_count() const;

  // Runs to the next row: true when a row is ready, false when done.
  bool step();
  // Steps through every remaining row.
  void run();
  void reset();
  void clear_bindings();

  bool readonly() const;
  std::string_view sql() const;
  explicit operator bool() const noexcept { return stmt_ != nullptr; }

 private:
  friend class Connection;
  using Slot = detail::StatementSlot;
  Statement(Connection* connection, Slot* slot, sqlite3_stmt* stmt) noexcept
      : Row(stmt), connection_(connection), slot_(slot) {}
  void release() noexcept;
  [[noreturn]] void throw_error(int rc) const;

  Connection* connection_ = nullptr;
  Slot* slot_ = nullptr;
};

// Iteration over the rows of a statement: for (const Row& row : rows) ...
class Rows {
 public:
  explicit Rows(Statement statement) : statement_(std::move(statement)) {}

  class iterator {
   public:
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    const Row& operator*() const { return *rows_->statement_ptr(); }
    const Row* operator->() const { return rows_->statement_ptr(); }
    iterator& operator++() {
      rows_->advance();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return rows_ == nullptr || !rows_->has_row_; }

   private:
    friend class Rows;
    explicit iterator(Rows* rows) : rows_(rows) {}
    Rows* rows_ = nullptr;
  };

  iterator begin() {
    if (!started_) advance();
    return iterator(this);
  }
  std::default_sentinel_t end() const { return {}; }
  Statement& statement() { return statement_; }

 private:
  const Statement* statement_ptr() const { return &statement_; }
  void advance() {
    started_ = true;
    has_row_ = statement_.step();
  }
  Statement statement_;
  bool started_ = false;
  bool has_row_ = false;
};

struct ConnectionOptions {
  // Run in order right after the connection opens; rows they return are stepped
  // through (journal_mode answers with one). E.g. "PRAGMA foreign_keys=ON".
  std::vector<std::string> pragmas;
  // Installed with sqlite3_busy_timeout before the pragmas run, so that the
  // pragmas themselves wait for a lock (switching a new file to WAL needs one).
  int open_busy_timeout_ms = 0;
  // Idle prepared statements kept per connection.
  std::size_t statement_cache_size = 256;
};

// One open database file. Used by one thread at a time.
class Connection {
 public:
  explicit Connection(const std::filesystem::path& file, const ConnectionOptions& options = {});
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs SQL text that may hold several statements (DDL scripts). No parameters.
  void exec(std::string_view sql);
  // One statement, taken from the cache when an idle one for the same text exists.
  Statement prepare(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  bool in_transaction() const;
  const std::filesystem::path& file() const noexcept { return file_; }
  // True when the path no longer names the file this connection opened (deleted or replaced
  // under the running program): its reads and writes would go to a file nobody sees.
  bool file_replaced() const;
  sqlite3* handle() const noexcept { return db_; }
  // Statements handed out and not yet returned.
  std::size_t live_statements() const noexcept { return live_statements_; }

 private:
  friend class Statement;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  void give_back(detail::StatementSlot* slot, sqlite3_stmt* stmt) noexcept;
  [[noreturn]] void throw_error(int rc, std::string_view context) const;

  sqlite3* db_ = nullptr;
  std::filesystem::path file_;
  bool identity_known_ = false;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  std::size_t cache_limit_ = 0;
  std::size_t cached_ = 0;
  std::size_t live_statements_ = 0;
  std::unordered_map<std::string, std::unique_ptr<detail::StatementSlot>, Hash, std::equal_to<>> cache_;
};

class Pool;

// A connection lent by a pool; given back when this is destroyed or reset.
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection() { reset(); }

  void reset() noexcept;
  Connection* get() const noexcept { return connection_.get(); }
  Connection& operator*() const noexcept { return *connection_; }
  Connection* operator->() const noexcept { return connection_.get(); }
  explicit operator bool() const noexcept { return connection_ != nullptr; }

 private:
  friend class Pool;
  PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection) noexcept
      : pool_(std::move(pool)), connection_(std::move(connection)) {}
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> connection_;
};

struct PoolOptions {
  // Idle connections kept for reuse; more may be open at once while in use.
  std::size_t max_idle = 8;
};

// Opens connections to one file with one set of options and keeps idle ones.
// Safe to use from several threads.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> create(std::filesystem::path file, ConnectionOptions connection = {},
                                      PoolOptions pool = {});
  PooledConnection acquire();
  const std::filesystem::path& file() const noexcept { return file_; }
  std::size_t idle_count() const;

 private:
  friend class PooledConnection;
  Pool(std::filesystem::path file, ConnectionOptions connection, PoolOptions pool);
  void give_back(std::unique_ptr<Connection> connection) noexcept;

  std::filesystem::path file_;
  ConnectionOptions connection_options_;
  PoolOptions pool_options_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

// A unit of work. It takes a pooled connection at its first statement and begins
// a transaction there: BEGIN (deferred) for a read-only statement, BEGIN IMMEDIATE
// for a write, so that a second writer waits up to the busy timeout. After
// commit() or rollback() the connection goes back to the pool and the next
// statement begins a new transaction. Closing (or destroying) rolls back whatever
// was not committed.
//
// A deferred read transaction that later writes may lose the race for the write
// lock: that statement then throws Error (SQLITE_BUSY / SQLITE_BUSY_SNAPSHOT).
// Operations that read, check and then write call begin_write() first.
//
// A nested session (Session::nested) runs inside a write transaction that someone else holds
// open on `connection` (a writer sharing one commit among several units of work): each of its
// transactions is a savepoint there, commit() only releases the savepoint, and rollback() or
// close() undo this unit alone. It never takes or gives back a connection.
class Session {
 public:
  Session() = default;
  explicit Session(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  static Session nested(Connection& connection);
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { close(); }

  // A statement inside this session's transaction (begun here when none is open).
  Statement prepare(std::string_view sql);

  // Runs one statement to completion; returns the rows it changed.
  template <class... A>
  std::int64_t exec(std::string_view sql, const A&... args) {
    Statement statement = prepare(sql);
    statement.bind_all(args...);
    statement.run();
    return active()->changes();
  }

  template <class... A>
  Rows query(std::string_view sql, const A&... args) {
    Statement statement = prepare(sql);
    statement.bind_all(args...);
    return Rows(std::move(statement));
  }

  // The first row as a tuple of the given column types, or nothing.
  template <class... T, class... A>
  std::optional<std::tuple<T...>> query_one(std::string_view sql, const A&... args) {
    Statement statement = prepare(sql);
    statement.bind_all(args...);
    if (!statement.step()) return std::nullopt;
    return statement.as<T...>();
  }

  // The first column of the first row. With no row: nothing for an optional T,
  // otherwise Error (SQLITE_NOTFOUND).
  template <class T, class... A>
  T scalar(std::string_view sql, const A&... args) {
    Statement statement = prepare(sql);
    statement.bind_all(args...);
    if (!statement.step()) {
      if constexpr (detail::is_optional_v<T>) {
        return std::nullopt;
      } else {
        throw_no_row(sql);
      }
    }
    return statement.get<T>(0);
  }

  // Runs a multi-statement script (no parameters) inside a write transaction.
  void exec_script(std::string_view sql);

  // Takes the write lock now (BEGIN IMMEDIATE), waiting up to the busy timeout.
  // A no-op when this session already writes; an error inside a read transaction.
  void begin_write();
  void commit();
  void rollback();
  // What the transaction commits, once it has: `prepare` runs inside it just before COMMIT (so
  // what it reads is what the commit stores) and answers the step to run once COMMIT succeeded.
  // Both are dropped when the transaction rolls back or the session closes. Not on a nested
  // session, whose commit is another's.
  using CommitStep = std::function<std::function<void()>(Session&)>;
  void at_commit(CommitStep prepare);
  // Rolls back what is uncommitted and gives the connection back. Never throws.
  void close() noexcept;

  bool in_transaction() const noexcept { return transaction_open_; }
  std::int64_t last_insert_rowid() const;
  // The leased connection, for work outside any transaction (no BEGIN is issued).
  Connection& connection();

 private:
  Connection& ensure_connection();
  void check_transaction() const;
  void begin(bool write);
  void release_if_idle() noexcept;
  [[noreturn]] static void throw_no_row(std::string_view sql);

  Connection* active() const noexcept { return borrowed_ ? borrowed_ : lease_.get(); }

  std::shared_ptr<Pool> pool_;
  PooledConnection lease_;
  Connection* borrowed_ = nullptr;  // a nested session's connection
  bool transaction_open_ = false;
  std::vector<CommitStep> at_commit_;
  std::int64_t last_insert_rowid_ = 0;
};

// Opens a session for one unit of work of its own (background work, a health check).
using SessionOpener = std::function<Session()>;

// A handle on a pool: what the application keeps and opens sessions from.
class Engine {
 public:
  Engine(std::filesystem::path file, ConnectionOptions connection = {}, PoolOptions pool = {})
      : pool_(Pool::create(std::move(file), std::move(connection), pool)) {}

  Session session() const { return Session(pool_); }
  PooledConnection connect() const { return pool_->acquire(); }
  const std::filesystem::path& file() const noexcept { return pool_->file(); }
  std::size_t idle_connections() const { return pool_->idle_count(); }
  const std::shared_ptr<Pool>& pool() const noexcept { return pool_; }
  // Sessions of this engine for work that may outlive its owner (a Bot API worker the process
  // never joins): the opener does not keep the pool open, and once the engine and every session
  // of it are gone it throws Error (SQLITE_MISUSE) instead.
  SessionOpener opener() const;

 private:
  std::shared_ptr<Pool> pool_;
};

// ---- templates --------------------------------------------------------------

template <class T>
T Row::get(int index) const {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::is_optional_v<U>) {
    if (is_null(index)) return std::nullopt;
    return U(get<typename U::value_type>(index));
  } else {
    if (is_null(index)) throw_null(index);
    if constexpr (std::is_same_v<U, bool>) {
      return column_int64(index) != 0;
    } else if constexpr (std::is_integral_v<U>) {
      static_assert(!std::is_same_v<U, char>, "read text as std::string");
      const std::int64_t value = column_int64(index);
      if constexpr (sizeof(U) < sizeof(std::int64_t) || std::is_unsigned_v<U>) {
        if (value < static_cast<std::int64_t>(std::numeric_limits<U>::min()) ||
            (sizeof(U) < sizeof(std::int64_t) &&
             value > static_cast<std::int64_t>(std::numeric_limits<U>::max()))) {
          throw Error(20 /* SQLITE_MISMATCH */,
                      "integer column " + std::to_string(index) + " out of range for the requested type");
        }
      }
      return static_cast<U>(value);
    } else if constexpr (std::is_floating_point_v<U>) {
      return static_cast<U>(column_double(index));
    } else if constexpr (std::is_same_v<U, std::string>) {
      return std::string(column_text(index));
    } else if constexpr (std::is_same_v<U, std::string_view>) {
      return column_text(index);
    } else if constexpr (std::is_same_v<U, Blob>) {
      const auto bytes = column_blob(index);
      return Blob(bytes.begin(), bytes.end());
    } else {
      static_assert(detail::always_false_v<U>, "unsupported column type");
    }
  }
}

template <class T>
Statement& Statement::bind(int index, const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t>) {
    return bind_null(index);
  } else if constexpr (detail::is_optional_v<U>) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  } else if constexpr (std::is_same_v<U, bool>) {
    return bind_int64(index, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<U>) {
    static_assert(!std::is_same_v<U, char>, "bind text as std::string_view");
    if constexpr (std::is_unsigned_v<U> && sizeof(U) >= sizeof(std::int64_t)) {
      if (value > static_cast<U>(std::numeric_limits<std::int64_t>::max())) {
        throw Error(20 /* SQLITE_MISMATCH */, "unsigned value too large for an SQLite integer");
      }
    }
    return bind_int64(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<U>) {
    return bind_double(index, static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return bind_text(index, std::string_view(value));
  } else if constexpr (std::is_convertible_v<const U&, std::span<const std::uint8_t>>) {
    return bind_blob(index, std::span<const std::uint8_t>(value));
  } else {
    static_assert(detail::always_false_v<U>, "unsupported parameter type");
  }
}

}  // namespace zentill::db
