#pragma once
// Real SQLite files for the tests: a connection that throws on failure and small queries.
#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace zentill::launcher::testing {

class Db {
 public:
  explicit Db(const std::filesystem::path& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      std::string e = sqlite3_errmsg(db_);
      sqlite3_close(db_);
      throw std::runtime_error("open " + path.string() + ": " + e);
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string e = err != nullptr ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(sql + ": " + e);
    }
  }
  // The first column of the first row as text; "" without a row; the error text on failure.
  std::string text(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return sqlite3_errmsg(db_);
    std::string out;
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      out = t != nullptr ? t : "";
    } else if (rc != SQLITE_DONE) {
      out = sqlite3_errmsg(db_);
    }
    sqlite3_finalize(stmt);
    return out;
  }
  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// The tables every store's file has, cut to a column or two: what makes a file a store's.
inline void add_store_tables(Db& db) {
  db.exec("CREATE TABLE IF NOT EXISTS users (id INTEGER PRIMARY KEY, username VARCHAR(50) NOT NULL UNIQUE)");
  db.exec("CREATE TABLE IF NOT EXISTS sessions (id INTEGER PRIMARY KEY, session_token VARCHAR(255))");
  db.exec("CREATE TABLE IF NOT EXISTS products (id INTEGER PRIMARY KEY, name VARCHAR(200) NOT NULL)");
  db.exec("CREATE TABLE IF NOT EXISTS invoices (id INTEGER PRIMARY KEY, total NUMERIC(10, 2))");
  db.exec("CREATE TABLE IF NOT EXISTS store_profiles (id INTEGER PRIMARY KEY, store_name VARCHAR(150) NOT NULL, "
          "logo_path VARCHAR(500))");
  db.exec("CREATE TABLE IF NOT EXISTS system_settings (id INTEGER PRIMARY KEY, key VARCHAR(100) NOT NULL UNIQUE, "
          "value TEXT, description VARCHAR(255), updated_at DATETIME)");
}

// A WAL database of a store's tables with `rows` rows of `label` in table `notes` (a few KiB
// per 10 rows).
inline void make_database(const std::filesystem::path& path, int rows, const std::string& label = "row") {
  std::filesystem::create_directories(path.parent_path());
  Db db(path);
  db.exec("PRAGMA journal_mode=WAL");
  add_store_tables(db);
  db.exec("CREATE TABLE IF NOT EXISTS notes(id INTEGER PRIMARY KEY, label TEXT, body TEXT)");
  db.exec("BEGIN");
  for (int i = 0; i < rows; ++i)
    db.exec("INSERT INTO notes(label, body) VALUES('" + label + "', hex(randomblob(200)))");
  db.exec("COMMIT");
}

// A WAL database holding a store as the backend keeps it, cut to what the launcher reads: its
// profile (name, logo path) and its settings (the logo path again, which may differ).
inline void make_store_database(const std::filesystem::path& path, const std::string& store_name,
                                const std::string& profile_logo, const std::string& setting_logo) {
  std::filesystem::create_directories(path.parent_path());
  Db db(path);
  db.exec("PRAGMA journal_mode=WAL");
  add_store_tables(db);
  db.exec("DELETE FROM store_profiles");
  db.exec("DELETE FROM system_settings");
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db.get(), "INSERT INTO store_profiles(store_name, logo_path) VALUES(?1, nullif(?2, ''))", -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, store_name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, profile_logo.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db.get()));
  sqlite3_finalize(stmt);
  sqlite3_prepare_v2(db.get(), "INSERT INTO system_settings(key, value) VALUES('store_logo_path', ?1)", -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, setting_logo.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db.get()));
  sqlite3_finalize(stmt);
}

inline std::string store_name_of(const std::filesystem::path& path) {
  Db db(path, SQLITE_OPEN_READONLY);
  return db.text("SELECT store_name FROM store_profiles");
}

inline std::string integrity_of(const std::filesystem::path& path) {
  Db db(path, SQLITE_OPEN_READONLY);
  return db.text("PRAGMA integrity_check");
}

inline std::string count_of(const std::filesystem::path& path, const std::string& where = "1") {
  Db db(path, SQLITE_OPEN_READONLY);
  return db.text("SELECT count(*) FROM notes WHERE " + where);
}

}  // namespace zentill::launcher::testing
