#pragma once
// The backend's database file as the launcher touches it: one connection at a time, and the few
// rows of the store that the launcher must know while no backend has it open (the logo files the
// store names, the port it is served on). A store file may come from elsewhere (a backup brought
// on a stick): none of its code runs here, and what the launcher reads of it is bounded.
#include "platform/result.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

namespace zentill::launcher {

// One connection, closed with its scope. Never follows a link; no view or trigger of the file
// runs (a statement that names a view fails), nor any function the file's schema names.
class DatabaseConnection {
 public:
  DatabaseConnection(const std::string& path, int flags);
  ~DatabaseConnection();
  DatabaseConnection(const DatabaseConnection&) = delete;
  DatabaseConnection& operator=(const DatabaseConnection&) = delete;

  [[nodiscard]] bool ok() const;
  [[nodiscard]] sqlite3* get() const { return db_; }
  [[nodiscard]] std::string error() const;
  // From now on a statement still running `limit` after this call is interrupted.
  void limit_work(std::chrono::milliseconds limit);
  int close();

 private:
  sqlite3* db_ = nullptr;
  int rc_ = 0;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

// The setting in which the backend keeps the store's port, and the store's logo path beside the
// profile's own.
inline constexpr const char* kStorePortKey = "launcher_server_port";
inline constexpr const char* kStoreLogoKey = "store_logo_path";

// The tables that a store's file has had in every version of its data model; the backend makes
// the others at its start.
inline constexpr const char* kStoreTables[] = {"users", "sessions", "products", "invoices", "store_profiles", "system_settings"};

// Whether the open file is shaped as a store: each of its tables a plain table, and no view or
// trigger anywhere (the backend makes none, and would run them).
bool has_store_shape(sqlite3* db);

// The logo paths the store names (its profile's and its setting's), each once, in that order;
// none for a file without a store. Only read.
std::vector<std::string> store_logo_paths(sqlite3* db);
std::vector<std::string> store_logo_paths(const std::string& database_path);

// What `keep_store_port` did.
enum class StorePort { set, already, none };
// Makes `port` the store's port where the file has a store that keeps one; a file without one
// (none yet, no store set up, a link) is left as it is.
Result<StorePort> keep_store_port(const std::string& database_path, std::uint16_t port);

}  // namespace zentill::launcher
