#include "commands/backup.hpp"

#include "commands/process_tools.hpp"
#include "commands/store_database.hpp"
#include "platform/files.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace zentill::launcher {

namespace fs = std::filesystem;

namespace {

constexpr char kSqliteHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

std::string with_suffix(const fs::path& path, const char* suffix) { return path.string() + suffix; }

void remove_side_files(const fs::path& path) {
  for (const char* suffix : kDatabaseSideSuffixes) (void)remove_file_if_exists(with_suffix(path, suffix));
}

// PRAGMA integrity_check answers the one row "ok" for a sound file.
bool passes_integrity_check(const std::string& path) {
  bool sound = false;
  {
    DatabaseConnection db(path, SQLITE_OPEN_READONLY);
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

// Where `file` lies inside `dir`, as a path relative to it; none for a file elsewhere.
std::optional<fs::path> inside(const fs::path& dir, const fs::path& file) {
  if (!file.is_absolute()) return std::nullopt;
  fs::path relative = file.lexically_normal().lexically_relative(dir.lexically_normal());
  if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
  return relative;
}

// Copies the regular file at `from` to `to` (its folders made), replacing `to` whole. A missing
// source answers false, so a logo the store names but no longer has is passed over.
Result<bool> copy_regular_file(const fs::path& from, const fs::path& to, mode_t mode) {
  // Non-blocking, so a FIFO never hangs the command loop; only a regular file is read.
  int fd = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return Failure{io_error_text(errno)};
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Failure{io_error_text(errno)};
  if (!S_ISREG(st.st_mode)) return false;
  if (auto made = make_dirs(to.parent_path()); !made) return Failure{made.error()};
  auto temp = TempFile::beside(to, mode);
  if (!temp) return Failure{temp.error()};
  if (auto copied = temp->copy_from(fd); !copied) return Failure{copied.error()};
  if (auto committed = temp->commit(to); !committed) return Failure{committed.error()};
  return true;
}

// Removes a folder with everything in it, or the entry at `path` (a link itself, never what it
// names); nothing there is no failure.
Done remove_tree(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? done() : Done(Failure{io_error_text(errno)});
  if (!S_ISDIR(st.st_mode)) return remove_file_if_exists(path);
  if (auto emptied = remove_dir_entries(path); !emptied) return emptied;
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return Failure{io_error_text(errno)};
  return done();
}

// ".<name>.tmp", appended in steps: GCC 12 warns falsely (-Wrestrict) on `"." + name + ".tmp"`.
std::string hidden_temp_name(const fs::path& target) {
  std::string name = ".";
  name += target.filename().string();
  name += ".tmp";
  return name;
}

// A folder beside `target` that becomes `target` only by `commit`; dropped unfinished, it goes.
class TempFolder {
 public:
  explicit TempFolder(fs::path target)
      : target_(std::move(target)), path_(target_.parent_path() / hidden_temp_name(target_)) {
    (void)remove_tree(path_);  // one an earlier run left
  }
  ~TempFolder() {
    if (!committed_) (void)remove_tree(path_);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }
  Done commit() {
    if (auto removed = remove_tree(target_); !removed) return removed;
    if (::rename(path_.c_str(), target_.c_str()) != 0) return Failure{io_error_text(errno)};
    committed_ = true;
    sync_dir(target_.parent_path());
    return done();
  }

 private:
  fs::path target_;
  fs::path path_;
  bool committed_ = false;
};

// The logos the store of the database copy `copy` names that lie in the uploads folder (the ones
// a reset deletes), copied into `folder` by their place there; whether there was any.
Result<bool> keep_store_logos(const AppPaths& paths, const fs::path& copy, const fs::path& folder) {
  const auto named = store_logo_paths(copy.string());
  remove_side_files(copy);
  bool kept = false;
  for (const auto& logo : named) {
    auto relative = inside(paths.uploads_dir, logo);
    if (!relative) continue;
    auto copied = copy_regular_file(logo, folder / *relative, 0600);
    if (!copied) return Failure{copied.error()};
    kept = kept || *copied;
  }
  return kept;
}

// The logos the restored store of `copy` names in the uploads folder, put back there from the
// backup's `folder`; one the folder does not hold (an older backup) is passed over.
Done put_back_store_logos(const AppPaths& paths, const fs::path& copy, const fs::path& folder) {
  const auto named = store_logo_paths(copy.string());
  remove_side_files(copy);
  for (const auto& logo : named) {
    auto relative = inside(paths.uploads_dir, logo);
    if (!relative) continue;
    auto copied = copy_regular_file(folder / *relative, fs::path(paths.uploads_dir) / *relative, 0644);
    if (!copied) return Failure{copied.error()};
  }
  return done();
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

fs::path backup_logo_folder(const fs::path& backup) {
  return backup.parent_path() / (backup.stem().string() + "-logos");
}

Result<std::string> backup_database(const LauncherApp& app, const AppPaths& paths) {
  fs::path target = fs::path(paths.backups_dir) / backup_file_name(app.platform.unix_seconds());
  auto temp = TempFile::beside(target, 0600);  // backups hold customers' phone numbers
  if (!temp) return Failure{temp.error()};
  std::string failure;
  {
    // Read-only: the backend's file is never changed, and no checkpoint runs from here.
    DatabaseConnection source(paths.database_path, SQLITE_OPEN_READONLY);
    DatabaseConnection copy(temp->path().string(), SQLITE_OPEN_READWRITE);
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
  // The store's logos go beside its copy: a reset deletes them with the uploads.
  const fs::path logo_folder = backup_logo_folder(target);
  std::optional<TempFolder> logos;
  bool any_logo = false;
  if (failure.empty()) {
    logos.emplace(logo_folder);
    auto kept = keep_store_logos(paths, temp->path(), logos->path());
    if (kept) any_logo = *kept;
    else failure = kept.error();
  }
  if (failure.empty()) {
    if (auto committed = temp->commit(target); !committed) failure = committed.error();
  }
  if (failure.empty()) {
    // A backup of the same second replaces the one before, its logos too.
    auto placed = any_logo ? logos->commit() : remove_tree(logo_folder);
    if (!placed) failure = placed.error();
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
  // Before the database: a failure here leaves the store as it was, with at most a logo more.
  if (auto logos = put_back_store_logos(*paths, temp->path(), backup_logo_folder(backup_path)); !logos)
    return Failure{logos.error()};
  // The old file's log and journal go first: SQLite would replay them onto the restored data.
  for (const char* suffix : kDatabaseSideSuffixes)
    if (auto removed = remove_file_if_exists(with_suffix(database, suffix)); !removed) return Failure{removed.error()};
  if (auto committed = temp->commit(database); !committed) return Failure{committed.error()};
  return done();
}

}  // namespace zentill::launcher
