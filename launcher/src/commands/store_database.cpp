#include "commands/store_database.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

namespace zentill::launcher {

namespace {

constexpr int kBusyTimeoutMs = 5000;
// The store's own rows are a handful; a file that makes these reads slow is not a store's.
constexpr std::chrono::seconds kSmallReadLimit{5};
// A store has one profile and one logo setting; more rows than this are not read.
constexpr int kLogoRowsRead = 64;

// The statement's first column of every row, as texts (NULL rows skipped); none when the
// statement cannot be made (a file without the table). `bound` is its first parameter, if any,
// and the number of rows to read the next.
std::vector<std::string> texts_of(sqlite3* db, const char* sql, const char* bound = nullptr) {
  std::vector<std::string> out;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
    if (bound != nullptr) sqlite3_bind_text(stmt, 1, bound, -1, SQLITE_STATIC);
    sqlite3_bind_int(stmt, bound != nullptr ? 2 : 1, kLogoRowsRead);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      if (const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) out.emplace_back(text);
    }
  }
  sqlite3_finalize(stmt);
  return out;
}

int past_deadline(void* deadline) {
  return std::chrono::steady_clock::now() >= *static_cast<std::chrono::steady_clock::time_point*>(deadline) ? 1 : 0;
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
  }
}

DatabaseConnection::~DatabaseConnection() { close(); }

bool DatabaseConnection::ok() const { return rc_ == SQLITE_OK; }

std::string DatabaseConnection::error() const { return db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc_); }

void DatabaseConnection::limit_work(std::chrono::milliseconds limit) {
  if (db_ == nullptr) return;
  deadline_ = std::chrono::steady_clock::now() + limit;
  sqlite3_progress_handler(db_, 1000, past_deadline, &deadline_);
}

int DatabaseConnection::close() {
  int rc = sqlite3_close(db_);
  db_ = nullptr;
  return rc;
}

bool has_store_shape(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT type, sql FROM sqlite_schema WHERE name = ?1 COLLATE NOCASE", -1, &stmt, nullptr) !=
      SQLITE_OK)
    return false;
  bool shaped = true;
  for (const char* table : kStoreTables) {
    sqlite3_reset(stmt);
    sqlite3_bind_text(stmt, 1, table, -1, SQLITE_STATIC);
    bool plain = false;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      plain = type != nullptr && std::strcmp(type, "table") == 0 && sql != nullptr &&
              sqlite3_strnicmp(sql, "CREATE TABLE", 12) == 0;
      plain = plain && sqlite3_step(stmt) == SQLITE_DONE;  // one entry of that name
    }
    if (!plain) {
      shaped = false;
      break;
    }
  }
  sqlite3_finalize(stmt);
  if (!shaped) return false;
  stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_schema WHERE type IN ('view', 'trigger') LIMIT 1", -1, &stmt,
                         nullptr) != SQLITE_OK)
    return false;
  const bool code = sqlite3_step(stmt) != SQLITE_DONE;
  sqlite3_finalize(stmt);
  return !code;
}

std::vector<std::string> store_logo_paths(sqlite3* db) {
  std::vector<std::string> paths = texts_of(db, "SELECT logo_path FROM store_profiles ORDER BY id LIMIT ?1");
  for (auto& path : texts_of(db, "SELECT value FROM system_settings WHERE key = ?1 LIMIT ?2", kStoreLogoKey))
    paths.push_back(std::move(path));
  std::vector<std::string> named;
  std::unordered_set<std::string> seen;
  for (auto& path : paths) {
    if (path.empty() || !seen.insert(path).second) continue;
    named.push_back(std::move(path));
  }
  return named;
}

std::vector<std::string> store_logo_paths(const std::string& database_path) {
  DatabaseConnection db(database_path, SQLITE_OPEN_READONLY);
  if (!db.ok()) return {};
  db.limit_work(kSmallReadLimit);
  return store_logo_paths(db.get());
}

Result<StorePort> keep_store_port(const std::string& database_path, std::uint16_t port) {
  // Without SQLITE_OPEN_CREATE: a missing file stays missing.
  DatabaseConnection db(database_path, SQLITE_OPEN_READWRITE);
  if (!db.ok()) {
    if (::access(database_path.c_str(), F_OK) != 0 && errno == ENOENT) return StorePort::none;
    return Failure{db.error()};
  }
  db.limit_work(kSmallReadLimit);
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
