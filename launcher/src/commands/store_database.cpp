#include "commands/store_database.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <cctype>
#include <string_view>

namespace zentill::launcher {

namespace {

constexpr int kBusyTimeoutMs = 5000;
// The store's own rows are a handful; a file that makes these reads slow is not a store's.
constexpr std::chrono::seconds kSmallReadLimit{5};
// A store has one profile and one row of each setting: no more rows than these are read.
constexpr int kRowsRead = 1;
// No value of a store comes near this; one of the file's formulas making a longer one stops at it.
constexpr int kValueLimit = 32 * 1024 * 1024;
// How many steps SQLite takes between two looks at the clock: one step stays short under the
// value limit, so a statement ends soon after its time is up.
constexpr int kStepsBetweenLooks = 100;

// The statement's first column of every row, as texts (NULL rows skipped); none when the
// statement cannot be made (a file without the table). `bound` is its first parameter, if any,
// and the number of rows to read the next.
std::vector<std::string> texts_of(sqlite3* db, const char* sql, const char* bound = nullptr) {
  std::vector<std::string> out;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
    if (bound != nullptr) sqlite3_bind_text(stmt, 1, bound, -1, SQLITE_STATIC);
    sqlite3_bind_int(stmt, bound != nullptr ? 2 : 1, kRowsRead);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      if (const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) out.emplace_back(text);
    }
  }
  sqlite3_finalize(stmt);
  return out;
}

int past_deadline(void* bound) {
  auto& b = *static_cast<DatabaseConnection::Bound*>(bound);
  if (b.reached || (b.clock ? b.clock() : std::chrono::steady_clock::now()) >= b.deadline) b.reached = true;
  return b.reached ? 1 : 0;
}

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || (c & 0x80) != 0; }

// Past white space and comments, as SQLite reads them, from `at`.
std::size_t past_space(std::string_view sql, std::size_t at) {
  while (at < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[at])) != 0) {
      ++at;
    } else if (sql.substr(at, 2) == "--") {
      at = sql.find('\n', at);
      if (at == std::string_view::npos) return sql.size();
    } else if (sql.substr(at, 2) == "/*") {
      at = sql.find("*/", at + 2);
      if (at == std::string_view::npos) return sql.size();
      at += 2;
    } else {
      break;
    }
  }
  return at;
}

// Past a quoted string or name opened at `at` ('…', "…", `…` with the quote written twice
// inside, or […]).
std::size_t past_quoted(std::string_view sql, std::size_t at) {
  const char close = sql[at] == '[' ? ']' : sql[at];
  for (++at; at < sql.size(); ++at) {
    if (sql[at] != close) continue;
    if (close != ']' && at + 1 < sql.size() && sql[at + 1] == close) {
      ++at;
      continue;
    }
    return at + 1;
  }
  return sql.size();
}

// Whether `sql` (a table's statement) holds a CHECK constraint: the word CHECK outside strings,
// names and comments, then "(" past any white space and comments.
bool declares_check(std::string_view sql) {
  std::size_t at = 0;
  while ((at = past_space(sql, at)) < sql.size()) {
    const char c = sql[at];
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      at = past_quoted(sql, at);
    } else if (is_name_char(c)) {
      const std::size_t start = at;
      while (at < sql.size() && is_name_char(sql[at])) ++at;
      if (at - start == 5 && sqlite3_strnicmp(sql.data() + start, "CHECK", 5) == 0) {
        const std::size_t next = past_space(sql, at);
        if (next < sql.size() && sql[next] == '(') return true;
      }
    } else {
      ++at;
    }
  }
  return false;
}

// Whether `sql` (a table's statement) makes a virtual table: CREATE, then VIRTUAL as the next word
// past any white space and comments, as SQLite reads it.
bool declares_virtual(std::string_view sql) {
  std::size_t at = past_space(sql, 0);
  auto word_at = [&](const char* word) {
    const std::size_t n = std::strlen(word);
    if (sql.size() - at < n || sqlite3_strnicmp(sql.data() + at, word, static_cast<int>(n)) != 0) return false;
    if (at + n < sql.size() && is_name_char(sql[at + n])) return false;
    at += n;
    return true;
  };
  if (!word_at("CREATE")) return false;
  at = past_space(sql, at);
  return word_at("VIRTUAL");
}

// Whether a column's default is a literal: a signed number, a string, a blob, or a constant word.
bool is_literal(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  if (text.empty()) return false;
  if (text.find_first_not_of("0123456789.eE+-") == std::string_view::npos) return std::isdigit(static_cast<unsigned char>(text.front())) != 0 || text.front() == '.';
  if (text.size() >= 2 && (text.front() == 'x' || text.front() == 'X') && text[1] == '\'') text.remove_prefix(1);
  if (text.front() == '\'') {
    std::size_t at = 1;
    while (at < text.size()) {
      if (text[at] != '\'') {
        ++at;
      } else if (at + 1 < text.size() && text[at + 1] == '\'') {
        at += 2;  // a quote written twice stands for itself
      } else {
        return at + 1 == text.size();
      }
    }
    return false;
  }
  for (const char* word : {"NULL", "TRUE", "FALSE", "CURRENT_TIME", "CURRENT_DATE", "CURRENT_TIMESTAMP"})
    if (text.size() == std::strlen(word) && sqlite3_strnicmp(text.data(), word, static_cast<int>(text.size())) == 0) return true;
  return false;
}

}  // namespace

DatabaseConnection::DatabaseConnection(const std::string& path, int flags) {
  rc_ = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (db_ != nullptr) {
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, kValueLimit);
    // The file's own CHECK formulas are its code too; the launcher relies on none of them.
    sqlite3_exec(db_, "PRAGMA ignore_check_constraints=ON", nullptr, nullptr, nullptr);
  }
}

DatabaseConnection::~DatabaseConnection() { close(); }

bool DatabaseConnection::ok() const { return rc_ == SQLITE_OK; }

std::string DatabaseConnection::error() const { return db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc_); }

void DatabaseConnection::limit_work(std::chrono::milliseconds limit, Clock clock) {
  if (db_ == nullptr) return;
  bound_.clock = std::move(clock);
  bound_.deadline = (bound_.clock ? bound_.clock() : std::chrono::steady_clock::now()) + limit;
  bound_.reached = false;
  sqlite3_progress_handler(db_, kStepsBetweenLooks, past_deadline, &bound_);
}

int DatabaseConnection::close() {
  int rc = sqlite3_close(db_);
  db_ = nullptr;
  return rc;
}

// No code of the file's own anywhere: views, triggers, virtual tables, and the formulas a table or
// an index can carry (CHECK, generated columns, indexes on expressions or with a WHERE, defaults
// that are expressions). The backend makes none of them, and would run them on every write.
// One statement over the schema, each entry judged by what it alone holds (its own columns and
// indexes), so the check grows with the schema and never with its square.
StoreShape code_of(sqlite3* db) {
  const char* sql =
      // Each entry: its kind, its statement, and whether SQLite's own pragmas find code in it.
      "SELECT s.type, s.sql, s.type IN ('view', 'trigger') "
      "OR (s.type = 'index' AND EXISTS (SELECT 1 FROM pragma_index_xinfo(s.name) WHERE cid = -2)) "
      // A virtual table has no pages of its own; a table without them is none of a store's.
      "OR (s.type = 'table' AND (s.rootpage = 0 "
      "OR EXISTS (SELECT 1 FROM pragma_table_xinfo(s.name) WHERE hidden IN (2, 3)) "
      "OR EXISTS (SELECT 1 FROM pragma_index_list(s.name) WHERE partial))) "
      "FROM sqlite_schema AS s "
      // Each default of a column, to be a literal.
      "UNION ALL SELECT 'default', d.dflt_value, 0 FROM sqlite_schema AS s, pragma_table_info(s.name) AS d "
      "WHERE s.type = 'table' AND d.dflt_value IS NOT NULL "
      // SQLite's own word on virtual tables, once for the whole schema (a virtual table runs its
      // module's code on every use).
      "UNION ALL SELECT 'virtual', name, 1 FROM pragma_table_list WHERE schema = 'main' AND type = 'virtual'";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return StoreShape::unreadable;
  StoreShape shape = StoreShape::store;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    const std::string_view kind = type != nullptr ? type : "";
    bool code = sqlite3_column_int(stmt, 2) != 0;
    if (kind == "table" && text != nullptr) code = code || declares_check(text) || declares_virtual(text);
    if (kind == "default") code = text != nullptr && !is_literal(text);
    if (!code) continue;
    shape = StoreShape::foreign;
    break;
  }
  if (shape == StoreShape::store && rc != SQLITE_DONE) shape = StoreShape::unreadable;
  sqlite3_finalize(stmt);
  return shape;
}

StoreShape store_shape_of(sqlite3* db) {
  // The store's own tables: each there once, and a plain table.
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT type, sql FROM sqlite_schema WHERE name = ?1 COLLATE NOCASE", -1, &stmt, nullptr) !=
      SQLITE_OK)
    return StoreShape::unreadable;
  StoreShape shape = StoreShape::store;
  for (const char* table : kStoreTables) {
    sqlite3_reset(stmt);
    sqlite3_bind_text(stmt, 1, table, -1, SQLITE_STATIC);
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      shape = StoreShape::unreadable;
      break;
    }
    const auto* type = rc == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)) : nullptr;
    const auto* sql = rc == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)) : nullptr;
    const bool plain = type != nullptr && std::strcmp(type, "table") == 0 && sql != nullptr &&
                       sqlite3_strnicmp(sql, "CREATE TABLE", 12) == 0 && sqlite3_step(stmt) == SQLITE_DONE;
    if (!plain) {
      shape = StoreShape::foreign;
      break;
    }
  }
  sqlite3_finalize(stmt);
  return shape == StoreShape::store ? code_of(db) : shape;
}

std::vector<std::string> store_logo_paths(sqlite3* db) {
  if (code_of(db) != StoreShape::store) return {};
  std::vector<std::string> named = texts_of(db, "SELECT logo_path FROM store_profiles ORDER BY id LIMIT ?1");
  for (auto& path : texts_of(db, "SELECT value FROM system_settings WHERE key = ?1 LIMIT ?2", kStoreLogoKey))
    if (std::find(named.begin(), named.end(), path) == named.end()) named.push_back(std::move(path));
  named.erase(std::remove(named.begin(), named.end(), std::string()), named.end());
  return named;
}

std::vector<std::string> store_logo_paths(const std::string& database_path) {
  DatabaseConnection db(database_path, SQLITE_OPEN_READONLY);
  if (!db.ok()) return {};
  db.limit_work(kSmallReadLimit);
  return store_logo_paths(db.get());
}

Done move_store_logos(const std::string& database_path, const std::vector<std::pair<std::string, std::string>>& moves) {
  DatabaseConnection db(database_path, SQLITE_OPEN_READWRITE);
  if (!db.ok()) return Failure{db.error()};
  db.limit_work(kSmallReadLimit);
  // Only the columns the store has: an older store may keep its logo in one place alone.
  auto has_column = [&](const char* table, const char* column) {
    const std::string sql = std::string("SELECT name FROM pragma_table_info('") + table + "') WHERE name = ?1 LIMIT ?2";
    return !texts_of(db.get(), sql.c_str(), column).empty();
  };
  std::vector<const char*> updates;
  if (has_column("store_profiles", "logo_path")) updates.push_back("UPDATE store_profiles SET logo_path = ?1 WHERE logo_path = ?2");
  if (has_column("system_settings", "key") && has_column("system_settings", "value"))
    updates.push_back("UPDATE system_settings SET value = ?1 WHERE value = ?2 AND key = ?3");
  if (sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return Failure{db.error()};
  for (const auto& [from, to] : moves) {
    for (const char* sql : updates) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db.get(), sql, -1, &stmt, nullptr) != SQLITE_OK) return Failure{db.error()};
      sqlite3_bind_text(stmt, 1, to.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, from.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 3, kStoreLogoKey, -1, SQLITE_STATIC);
      const int rc = sqlite3_step(stmt);
      sqlite3_finalize(stmt);
      if (rc != SQLITE_DONE) return Failure{db.error()};
    }
  }
  if (sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return Failure{db.error()};
  if (db.close() != SQLITE_OK) return Failure{sqlite3_errstr(SQLITE_IOERR)};
  // A file in WAL mode takes its log in when its last connection closes; one left means it did not.
  if (::access((database_path + "-wal").c_str(), F_OK) == 0) return Failure{sqlite3_errstr(SQLITE_IOERR)};
  return done();
}

Result<StorePort> keep_store_port(const std::string& database_path, std::uint16_t port) {
  // Without SQLITE_OPEN_CREATE: a missing file stays missing.
  DatabaseConnection db(database_path, SQLITE_OPEN_READWRITE);
  if (!db.ok()) {
    if (::access(database_path.c_str(), F_OK) != 0 && errno == ENOENT) return StorePort::none;
    return Failure{db.error()};
  }
  db.limit_work(kSmallReadLimit);
  // What the file would run on the write (an index on a formula) cannot be switched off.
  const StoreShape code = code_of(db.get());
  if (code != StoreShape::store) return Failure{code == StoreShape::foreign ? kCarriesCode : db.error()};
  const std::string text = std::to_string(port);
  const std::vector<std::string> kept = texts_of(db.get(), "SELECT value FROM system_settings WHERE key = ?1 LIMIT ?2", kStorePortKey);
  if (kept.empty()) return StorePort::none;  // no settings, or no store port among them
  if (kept.front() == text) return StorePort::already;
  // The stored times are UTC text with six places, as the backend writes them; an older settings
  // table has no time of change.
  const bool timed = !texts_of(db.get(), "SELECT name FROM pragma_table_info('system_settings') WHERE name = ?1 LIMIT ?2",
                               "updated_at")
                          .empty();
  const char* sql = timed ? "UPDATE system_settings SET value = ?1, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') || '000' "
                            "WHERE key = ?2"
                          : "UPDATE system_settings SET value = ?1 WHERE key = ?2";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), sql, -1, &stmt, nullptr) != SQLITE_OK) return Failure{db.error()};
  sqlite3_bind_text(stmt, 1, text.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, kStorePortKey, -1, SQLITE_STATIC);
  const int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return Failure{db.error()};
  const bool changed = sqlite3_changes(db.get()) > 0;
  if (db.close() != SQLITE_OK) return Failure{sqlite3_errstr(SQLITE_IOERR)};
  return changed ? StorePort::set : StorePort::none;
}

}  // namespace zentill::launcher
