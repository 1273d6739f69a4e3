#pragma once
// The backend's database file as the launcher touches it: one connection at a time, and the few
// rows of the store that the launcher must know while no backend has it open (the logo files the
// store names, the port it is served on). A store file may come from elsewhere (a backup brought
// on a stick): none of its code runs here, and what the launcher reads of it is bounded.
#include "platform/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

namespace zentill::launcher {

// One connection, closed with its scope. Never follows a link; no view, trigger or CHECK of the
// file runs (a statement that names a view fails), nor any function the file's schema names that
// has effects; no value longer than 32 MiB is made.
class DatabaseConnection {
 public:
  DatabaseConnection(const std::string& path, int flags);
  ~DatabaseConnection();
  DatabaseConnection(const DatabaseConnection&) = delete;
  DatabaseConnection& operator=(const DatabaseConnection&) = delete;

  [[nodiscard]] bool ok() const;
  [[nodiscard]] sqlite3* get() const { return db_; }
  [[nodiscard]] std::string error() const;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // From now on a statement still running `limit` after this call is interrupted; the time is
  // read from `clock` (the steady clock when none is given).
  void limit_work(std::chrono::milliseconds limit, Clock clock = {});
  // Whether a statement was interrupted so: its answer is unfinished, not the file's.
  [[nodiscard]] bool ran_out_of_time() const { return bound_.reached; }
  int close();

  // The time a connection's statements may take, as its progress handler sees it.
  struct Bound {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    Clock clock;
    bool reached = false;
  };

 private:
  sqlite3* db_ = nullptr;
  int rc_ = 0;
  Bound bound_;
};

// The setting in which the backend keeps the store's port, and the store's logo path beside the
// profile's own.
inline constexpr const char* kStorePortKey = "launcher_server_port";
inline constexpr const char* kStoreLogoKey = "store_logo_path";

// The tables that a store's file has had in every version of its data model; the backend makes
// the others at its start.
inline constexpr const char* kStoreTables[] = {"users", "sessions", "products", "invoices", "store_profiles", "system_settings"};

// What the open file is: one SQLite cannot read as a database, one of another program or carrying
// code of its own (a store table missing or not a plain table; a view, trigger, CHECK, generated
// column, expression default, expression or partial index anywhere: the backend makes none, and
// would run them), or a store's.
enum class StoreShape { unreadable, foreign, store };
StoreShape store_shape_of(sqlite3* db);
// The same of the code alone: `foreign` for a file carrying any, `store` for one without.
StoreShape code_of(sqlite3* db);
inline constexpr const char* kCarriesCode = "the file carries views, triggers or formulas of its own";

// The logo paths the store names (its first profile's and its setting's), each once, in that
// order; none for a file without a store, or one carrying code of its own. Only read.
std::vector<std::string> store_logo_paths(sqlite3* db);
std::vector<std::string> store_logo_paths(const std::string& database_path);

// Makes the store name `to` where it named `from` as its logo, in its profiles and its logo
// setting, each pair in turn; every other row as it was. Only for a file judged free of code of
// its own, that no backend has open; it is left without a log beside it.
Done move_store_logos(const std::string& database_path, const std::vector<std::pair<std::string, std::string>>& moves);

// What `keep_store_port` did.
enum class StorePort { set, already, none };
// Makes `port` the store's port where the file has a store that keeps one; a file without one
// (none yet, no store set up) is left as it is, and one that carries code of its own or is a link
// is not written.
Result<StorePort> keep_store_port(const std::string& database_path, std::uint16_t port);

}  // namespace zentill::launcher
