#include "commands/backup.hpp"

#include "commands/process_tools.hpp"
#include "platform/files.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zentill::launcher {

namespace fs = std::filesystem;

namespace {

constexpr char kSqliteHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
constexpr int kBusyTimeoutMs = 5000;

// One connection, closed with its scope.
class Connection {
 public:
  Connection(const std::string& path, int flags) {
    rc_ = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (db_ != nullptr) {
      sqlite3_busy_timeout(db_, kBusyTimeoutMs);
      // Files from elsewhere are only read: no schema code of theirs may run here.
      sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
      sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    }
  }
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] bool ok() const { return rc_ == SQLITE_OK; }
  [[nodiscard]] sqlite3* get() const { return db_; }
  [[nodiscard]] std::string error() const { return db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc_); }
  int close() {
    int rc = sqlite3_close(db_);
    db_ = nullptr;
    return rc;
  }

 private:
  sqlite3* db_ = nullptr;
  int rc_ = SQLITE_OK;
};

std::string with_suffix(const fs::path& path, const char* suffix) { return path.string() + suffix; }

void remove_side_files(const fs::path& path) {
  for (const char* suffix : kDatabaseSideSuffixes) (void)remove_file_if_exists(with_suffix(path, suffix));
}

// PRAGMA integrity_check answers the one row "ok" for a sound file.
bool passes_integrity_check(const std::string& path) {
  bool sound = false;
  {
    Connection db(path, SQLITE_OPEN_READONLY);
    sqlite3_stmt* stmt = nullptr;
    if (db.ok() && sqlite3_prepare_v2(db.get(), "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK) {
      if (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sound = text != nullptr && std::strcmp(text, "ok") == 0 && sqlite3_step(stmt) == SQLITE_DONE;
      }
    }
    sqlite3_finalize(stmt);
  }
  remove_side_files(path);  // a read-only look still leaves an empty log beside the copy
  return sound;
}

}  // namespace

Done validate_backup_file(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Failure{kBackupNotFile};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failure{io_error_text(errno)};
  char head[sizeof kSqliteHeader];
  std::size_t got = 0;
  bool failed = false;
  while (got < sizeof head) {
    ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = true;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed) return Failure{kBackupUnreadable};
  if (std::memcmp(head, kSqliteHeader, sizeof head) != 0) return Failure{kBackupNotDatabase};
  return done();
}

std::string backup_file_name(std::optional<std::int64_t> unix_seconds) {
  return "zentill-backup-" + std::to_string(unix_seconds.value_or(0)) + ".db";
}

Result<std::string> backup_database(const LauncherApp& app, const AppPaths& paths) {
  fs::path target = fs::path(paths.backups_dir) / backup_file_name(app.platform.unix_seconds());
  auto temp = TempFile::beside(target, 0600);  // backups hold customers' phone numbers
  if (!temp) return Failure{temp.error()};
  std::string failure;
  {
    // Read-only: the backend's file is never changed, and no checkpoint runs from here.
    Connection source(paths.database_path, SQLITE_OPEN_READONLY);
    Connection copy(temp->path().string(), SQLITE_OPEN_READWRITE);
    if (!source.ok()) {
      failure = source.error();
    } else if (!copy.ok()) {
      failure = copy.error();
    } else if (sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", source.get(), "main")) {
      // One step: every page is read under one read transaction, a snapshot of the last commit
      // whether it is still in the log or already in the file.
      int rc = sqlite3_backup_step(backup, -1);
      sqlite3_backup_finish(backup);  // leaves the step's error on the copy's connection
      if (rc != SQLITE_DONE) {
        failure = copy.error();
        if (failure == sqlite3_errstr(SQLITE_OK)) failure = sqlite3_errstr(rc);
      } else if (sqlite3_exec(copy.get(), "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        // A file of its own: opening the backup later leaves no log beside it.
        failure = copy.error();
      }
    } else {
      failure = copy.error();
    }
    if (copy.close() != SQLITE_OK && failure.empty()) failure = sqlite3_errstr(SQLITE_IOERR);
  }
  if (failure.empty()) {
    if (auto committed = temp->commit(target); !committed) failure = committed.error();
  }
  if (!failure.empty()) {
    (void)remove_file_if_exists(with_suffix(temp->path(), "-journal"));
    return Failure{failure};
  }
  return target.string();
}

bool backend_of_ours_runs(const LauncherApp& app, const ServerState& state) {
  if (state.child) return true;
  auto paths = app_paths_of(app);
  if (!paths) return false;
  return !find_stray_backends(app, paths->app_data_dir).empty();
}

Result<std::string> create_backup(const LauncherApp& app) {
  auto paths = resolve_app_paths(app);
  if (!paths) return Failure{paths.error()};
  if (!path_exists(paths->database_path)) return Failure{kDatabaseMissing};
  if (auto valid = validate_backup_file(paths->database_path); !valid) return Failure{valid.error()};
  return backup_database(app, *paths);
}

Done restore_backup(const LauncherApp& app, ServerState& state, const std::string& backup_path) {
  {
    StateLock lock(state);
    if (!lock.usable()) return Failure{kStateLockFailed};
    // Here nothing stops a running backend's file from being replaced under it: refuse instead.
    if (backend_of_ours_runs(app, state)) return Failure{kStopBeforeRestore};
  }
  auto paths = resolve_app_paths(app);
  if (!paths) return Failure{paths.error()};
  if (!path_exists(backup_path)) return Failure{kBackupMissing};
  if (auto valid = validate_backup_file(backup_path); !valid) return Failure{valid.error()};

  fs::path database = paths->database_path;
  auto temp = TempFile::beside(database, 0600);
  if (!temp) return Failure{temp.error()};
  {
    int fd = ::open(backup_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Failure{io_error_text(errno)};
    auto copied = temp->copy_from(fd);
    ::close(fd);
    if (!copied) return Failure{copied.error()};
  }
  if (auto synced = temp->sync(); !synced) return Failure{synced.error()};
  if (!passes_integrity_check(temp->path().string())) return Failure{kBackupCorrupt};
  // The old file's log and journal go first: SQLite would replay them onto the restored data.
  for (const char* suffix : kDatabaseSideSuffixes)
    if (auto removed = remove_file_if_exists(with_suffix(database, suffix)); !removed) return Failure{removed.error()};
  if (auto committed = temp->commit(database); !committed) return Failure{committed.error()};
  return done();
}

}  // namespace zentill::launcher
