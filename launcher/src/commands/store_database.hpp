#pragma once
// The backend's database file as the launcher touches it: one connection at a time, and the few
// rows of the store that the launcher must know while no backend has the file open (the logo
// files the store names, the port it is served on).
#include "platform/result.hpp"

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

namespace zentill::launcher {

// One connection, closed with its scope. Never follows a link; no schema code of the file runs.
class DatabaseConnection {
 public:
  DatabaseConnection(const std::string& path, int flags);
  ~DatabaseConnection();
  DatabaseConnection(const DatabaseConnection&) = delete;
  DatabaseConnection& operator=(const DatabaseConnection&) = delete;

  [[nodiscard]] bool ok() const;
  [[nodiscard]] sqlite3* get() const { return db_; }
  [[nodiscard]] std::string error() const;
  int close();

 private:
  sqlite3* db_ = nullptr;
  int rc_ = 0;
};

// The setting in which the backend keeps the store's port, and the store's logo path beside the
// profile's own.
inline constexpr const char* kStorePortKey = "launcher_server_port";
inline constexpr const char* kStoreLogoKey = "store_logo_path";

// The logo paths the store of `database_path` names (its profile's and its setting's), each once,
// in that order; none for a file without a store. Only read.
std::vector<std::string> store_logo_paths(const std::string& database_path);
// Makes `port` the store's port where the file has a store that keeps one; a file without one
// (none yet, no store set up) is left as it is.
Done keep_store_port(const std::string& database_path, std::uint16_t port);

}  // namespace zentill::launcher
