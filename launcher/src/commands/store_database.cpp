#include "commands/store_database.hpp"

#include <sqlite3.h>

#include <algorithm>

namespace zentill::launcher {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// The statement's first column of every row, as texts (NULL rows skipped); none when the
// statement cannot be made (a file without the table). `bound` is its one parameter, if any.
std::vector<std::string> texts_of(sqlite3* db, const char* sql, const char* bound = nullptr) {
  std::vector<std::string> out;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
    if (bound != nullptr) sqlite3_bind_text(stmt, 1, bound, -1, SQLITE_STATIC);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      if (const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) out.emplace_back(text);
    }
  }
  sqlite3_finalize(stmt);
  return out;
}

}  // namespace

DatabaseConnection::DatabaseConnection(const std::string& path, int flags) {
  rc_ = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (db_ != nullptr) {
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // Files from elsewhere are only read: no schema code of theirs may run here.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  }
}

DatabaseConnection::~DatabaseConnection() { close(); }

bool DatabaseConnection::ok() const { return rc_ == SQLITE_OK; }

std::string DatabaseConnection::error() const { return db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc_); }

int DatabaseConnection::close() {
  int rc = sqlite3_close(db_);
  db_ = nullptr;
  return rc;
}

std::vector<std::string> store_logo_paths(const std::string& database_path) {
  DatabaseConnection db(database_path, SQLITE_OPEN_READONLY);
  if (!db.ok()) return {};
  std::vector<std::string> paths = texts_of(db.get(), "SELECT logo_path FROM store_profiles ORDER BY id");
  for (auto& path : texts_of(db.get(), "SELECT value FROM system_settings WHERE key = ?1", kStoreLogoKey)) paths.push_back(std::move(path));
  std::vector<std::string> named;
  for (auto& path : paths) {
    if (path.empty() || std::find(named.begin(), named.end(), path) != named.end()) continue;
    named.push_back(std::move(path));
  }
  return named;
}

Done keep_store_port(const std::string& database_path, std::uint16_t port) {
  // Without SQLITE_OPEN_CREATE: a missing file stays missing.
  DatabaseConnection db(database_path, SQLITE_OPEN_READWRITE);
  if (!db.ok()) return done();
  sqlite3_stmt* stmt = nullptr;
  // The stored times are UTC text with six places, as the backend writes them.
  const char* sql =
      "UPDATE system_settings SET value = ?1, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') || '000' "
      "WHERE key = ?2 AND value IS NOT ?1";
  if (sqlite3_prepare_v2(db.get(), sql, -1, &stmt, nullptr) != SQLITE_OK) return done();  // no settings: no store
  const std::string text = std::to_string(port);
  sqlite3_bind_text(stmt, 1, text.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, kStorePortKey, -1, SQLITE_STATIC);
  const int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return Failure{db.error()};
  if (db.close() != SQLITE_OK) return Failure{sqlite3_errstr(SQLITE_IOERR)};
  return done();
}

}  // namespace zentill::launcher
