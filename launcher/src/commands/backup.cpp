#include "commands/backup.hpp"

#include "commands/launcher_log.hpp"
#include "commands/logo.hpp"
#include "commands/process_tools.hpp"
#include "commands/store_database.hpp"
#include "commands/store_owner.hpp"
#include "platform/files.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

namespace zentill::launcher {

namespace fs = std::filesystem;

namespace {

// A store's log stays near SQLite's checkpoint size; one past this is no store's.
constexpr std::uintmax_t kBackupLogMaxBytes = std::uintmax_t{1} << 30;
// Room the disk must keep beyond a restore's copy, for the backup of the store it replaces.
constexpr std::uintmax_t kSpareBytes = std::uintmax_t{64} << 20;
// Copies left by a restore that was killed; a running one writes its copy steadily.
constexpr std::chrono::minutes kStaleCopyAge{10};
// A sound store's check reads tens of MiB a second.
constexpr std::chrono::milliseconds kJudgeBaseTime{10000};
constexpr std::chrono::milliseconds kJudgeTimePerMiB{100};

// In the name of the backup a restore keeps of the store it replaces.
constexpr const char* kReplacedMark = "-replaced";

constexpr char kSqliteHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

std::string with_suffix(const fs::path& path, const char* suffix) { return path.string() + suffix; }

void remove_side_files(const fs::path& path) {
  for (const char* suffix : kDatabaseSideSuffixes) (void)remove_file_if_exists(with_suffix(path, suffix));
}

// Where `file` lies inside `dir`, as a path relative to it; none for a file elsewhere.
std::optional<fs::path> inside(const fs::path& dir, const fs::path& file) {
  if (!file.is_absolute()) return std::nullopt;
  fs::path relative = file.lexically_normal().lexically_relative(dir.lexically_normal());
  if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
  return relative;
}

// A logo the store names, where it lies in the uploads folder ("logo/shop.png"): only a file of
// the logo folder itself, under its own name.
std::optional<fs::path> logo_place(const AppPaths& paths, const std::string& logo) {
  auto folder = inside(paths.uploads_dir, paths.logo_dir);
  auto relative = inside(paths.uploads_dir, logo);
  if (!folder || !relative || relative->parent_path() != *folder) return std::nullopt;
  return relative;
}

// Where a backup's folder keeps a logo its store names, and whether the restored store must name
// it anew. A path of this account's own folder is a logo only at its place in the logo folder, as
// `logo_place` takes it. Any other path (a store of another user name or PC) is one by its file
// name, kept in the folder's "logo/" as that account's logo folder held it; it is put back into
// this account's logo folder, where the restored store then names it.
struct LogoSource {
  fs::path place;
  bool moved = false;
};
std::optional<LogoSource> logo_source(const AppPaths& paths, const std::string& logo) {
  if (inside(paths.app_data_dir, logo)) {
    auto place = logo_place(paths, logo);
    if (!place) return std::nullopt;
    return LogoSource{*place, false};
  }
  auto folder = inside(paths.uploads_dir, paths.logo_dir);
  const fs::path name = fs::path(logo).lexically_normal().filename();
  if (!folder || name.empty() || name == "." || name == "..") return std::nullopt;
  return LogoSource{*folder / name, true};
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

// A folder beside `target` that becomes `target` only by `commit`; dropped unfinished, it goes.
class TempFolder {
 public:
  explicit TempFolder(fs::path target)
      : target_(std::move(target)), path_(target_.parent_path() / hidden_name_beside(target_, ".tmp")) {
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

// The logos the store of the database copy `copy` names in the logo folder, copied into
// `folder` by their place there; whether there was any. Only regular files are kept: an entry
// that is a link, or a file past the logo bound, is no logo of the store's.
Result<bool> keep_store_logos(const AppPaths& paths, const fs::path& copy, const fs::path& folder) {
  const auto named = store_logo_paths(copy.string());
  remove_side_files(copy);
  bool kept = false;
  for (const auto& logo : named) {
    auto place = logo_place(paths, logo);
    if (!place) continue;
    auto found = read_file_beneath(paths.uploads_dir, *place, kLogoMaxBytes);
    if (!found) return Failure{found.error()};
    if (found->kind != FileBeneath::Kind::file) continue;
    if (auto made = make_dirs((folder / *place).parent_path()); !made) return Failure{made.error()};
    if (auto written = write_file_atomic(folder / *place, found->bytes, 0600); !written) return Failure{written.error()};
    kept = true;
  }
  return kept;
}

// A logo of the backup's folder, read whole, and where it goes.
struct LogoToPutBack {
  fs::path target;
  std::string bytes;
};

// What a restore puts back of the logos: the files, and the paths of another account's that the
// restored store is to name in this account's logo folder instead (each from, to).
struct LogosToPutBack {
  std::vector<LogoToPutBack> files;
  std::vector<std::pair<std::string, std::string>> moves;
};

// The logos that the restored store names, read from the backup's `folder` before anything is
// written. One the folder does not hold (an older backup, another account's logo it never kept)
// is passed over, and the store keeps naming it as it did; a link anywhere on its way, or
// anything but a regular file within the logo bound, refuses the restore, as does a logo that
// the logo folder cannot take (a name too long for it, a folder in its place).
Result<LogosToPutBack> logos_to_put_back(const AppPaths& paths, const std::vector<std::string>& named, const fs::path& folder) {
  LogosToPutBack logos;
  for (const auto& logo : named) {
    auto source = logo_source(paths, logo);
    if (!source) continue;
    auto found = read_file_beneath(folder, source->place, kLogoMaxBytes);
    if (!found) return Failure{found.error()};
    if (found->kind == FileBeneath::Kind::refused) return Failure{kBackupLogoInvalid};
    if (found->kind != FileBeneath::Kind::file) continue;
    const std::string name = source->place.filename().string();
    const fs::path target = fs::path(paths.logo_dir) / name;
    if (auto fits = can_put_file_at(target); !fits) return Failure{fits.error()};
    if (source->moved) logos.moves.emplace_back(logo, paths.logo_dir + "/" + name);
    logos.files.push_back({target, std::move(found->bytes)});
  }
  return logos;
}

// The side files that SQLite leaves beside a file of ours, removed with the scope.
struct SideFilesGone {
  fs::path path;
  ~SideFilesGone() { remove_side_files(path); }
};

// A file of the backup opened for the restore, and how many of its bytes are read.
struct OpenedFile {
  Fd fd;
  std::uintmax_t size = 0;
};

std::uint32_t big_endian(const unsigned char* at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | at[i];
  return v;
}

// What SQLite reads of the database file open at `fd`, which must be a regular file beginning
// with the SQLite header: the size its header gives where the header says it is valid (bytes past
// it are never read, however many a file carries), else the whole file.
Result<std::uintmax_t> database_content_size(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Failure{io_error_text(errno)};
  if (!S_ISREG(st.st_mode)) return Failure{kBackupNotFile};
  unsigned char head[100];
  std::size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof kSqliteHeader) return Failure{kBackupUnreadable};
  if (std::memcmp(head, kSqliteHeader, sizeof kSqliteHeader) != 0) return Failure{kBackupNotDatabase};
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  if (got < sizeof head) return size;
  std::uint32_t page = big_endian(head + 16, 2);
  if (page == 1) page = 65536;
  const std::uint32_t pages = big_endian(head + 28, 4);
  const bool valid = page >= 512 && (page & (page - 1)) == 0 && pages > 0 && big_endian(head + 24, 4) == big_endian(head + 92, 4);
  return valid ? std::min<std::uintmax_t>(size, std::uintmax_t{page} * pages) : size;
}

// The backup's log (`-wal`) beside it, opened without following a link; none when there is none.
// A log that is a link, no regular file, or larger than a store's log grows refuses the restore.
Result<std::optional<OpenedFile>> open_backup_log(const std::string& backup_path) {
  const std::string log = backup_path + "-wal";
  Fd fd(::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<OpenedFile>{};
    if (errno == ELOOP || errno == ENXIO) return Failure{kBackupNotFile};
    return Failure{io_error_text(errno)};
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Failure{io_error_text(errno)};
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kBackupLogMaxBytes) return Failure{kBackupNotFile};
  return std::optional<OpenedFile>(OpenedFile{std::move(fd), static_cast<std::uintmax_t>(st.st_size)});
}

// `target` becomes a synced copy of what is left of `source` (or its next `limit` bytes), whole
// or not at all.
Done copy_into(const fs::path& target, int source, std::optional<std::uintmax_t> limit = std::nullopt) {
  auto temp = TempFile::beside(target, 0600);
  if (!temp) return Failure{temp.error()};
  if (auto copied = temp->copy_from(source, limit); !copied) return Failure{copied.error()};
  if (auto synced = temp->sync(); !synced) return Failure{synced.error()};
  return temp->commit(target);
}

// Copies the log beside the staged copy, where SQLite takes its commits in.
Done stage_backup_log(const OpenedFile& log, const fs::path& staged) {
  return copy_into(with_suffix(staged, "-wal"), log.fd.get(), log.size);
}

// The first column of a one-row pragma's answer; "" when it gives none.
std::string pragma_answer(sqlite3* db, const char* sql) {
  std::string answer;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    // Copied before the next step, which frees the row's text.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    std::string first = text != nullptr ? text : "";
    if (text != nullptr && sqlite3_step(stmt) == SQLITE_DONE) answer = std::move(first);
  }
  sqlite3_finalize(stmt);
  return answer;
}

// The staged copy judged through SQLite: sound, shaped as a store, and its log (if any) taken
// into the file itself. Answers the logos its store names. A check that outlasts what a store of
// its size needs (the file's own formulas made slow, by the platform's clock) refuses the copy as
// one whose check took too long: unfinished, it says nothing of the file being sound or not.
Result<std::vector<std::string>> judge_staged_copy(Platform& platform, const fs::path& staged, std::uintmax_t size,
                                                   bool with_log) {
  DatabaseConnection db(staged.string(), SQLITE_OPEN_READWRITE);
  db.limit_work(kJudgeBaseTime + kJudgeTimePerMiB * static_cast<std::int64_t>(size >> 20), [&platform] { return platform.now(); });
  if (!db.ok()) return Failure{kBackupCorrupt};
  // The schema first: a file carrying code of its own is refused before any of it could run.
  const StoreShape shape = store_shape_of(db.get());
  if (db.ran_out_of_time()) return Failure{kBackupCheckTooLong};
  if (shape == StoreShape::foreign) return Failure{kBackupNotDatabase};
  if (shape == StoreShape::unreadable) return Failure{kBackupCorrupt};
  const bool sound = pragma_answer(db.get(), "PRAGMA integrity_check") == "ok";
  if (db.ran_out_of_time()) return Failure{kBackupCheckTooLong};
  if (!sound) return Failure{kBackupCorrupt};
  std::vector<std::string> named = store_logo_paths(db.get());
  if (db.ran_out_of_time()) return Failure{kBackupCheckTooLong};
  // Every commit of the log into the file, which is then its own: nothing stays in a log.
  if (with_log && sqlite3_stricmp(pragma_answer(db.get(), "PRAGMA journal_mode=DELETE").c_str(), "delete") != 0)
    return Failure{db.ran_out_of_time() ? kBackupCheckTooLong : kBackupCorrupt};
  if (db.close() != SQLITE_OK) return Failure{sqlite3_errstr(SQLITE_IOERR)};
  if (with_log && path_exists(with_suffix(staged, "-wal"))) return Failure{kBackupCorrupt};
  return named;
}

// The store file that a restore is about to replace, kept in the backups folder under a name of
// its own that no other backup takes ("zentill-backup-<seconds>-replaced.db", then "-replaced-2"
// and on); one that SQLite cannot copy (torn, or no database at all) is kept as its bytes. None
// without a store file.
Result<std::optional<std::string>> keep_replaced_store(const LauncherApp& app, const AppPaths& paths) {
  if (!store_file_holds_data(paths.database_path)) return std::optional<std::string>{};
  const std::string stem = fs::path(backup_file_name(app.platform.unix_seconds())).stem().string() + kReplacedMark;
  fs::path target = fs::path(paths.backups_dir) / (stem + ".db");
  for (int n = 2; path_exists(target) || path_exists(backup_logo_folder(target)); ++n)
    target = fs::path(paths.backups_dir) / (stem + "-" + std::to_string(n) + ".db");
  if (validate_backup_file(paths.database_path)) {
    if (auto saved = backup_database(app, paths, target)) return std::optional<std::string>(*saved);
  }
  Fd fd(::open(paths.database_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return Failure{io_error_text(errno)};
  if (auto copied = copy_into(target, fd.get()); !copied) return Failure{copied.error()};
  return std::optional<std::string>(target.string());
}

// Whether anything lies at the backup's path. Only a path where nothing does (no such entry, or
// a part of the path that is no folder) is a missing backup; a lookup that fails otherwise (a
// folder this user may not enter) says so in the system's own text.
Done backup_is_there(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return done();
  if (errno == ENOENT || errno == ENOTDIR) return Failure{kBackupMissing};
  return Failure{io_error_text(errno)};
}

}  // namespace

Done validate_backup_file(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Failure{kBackupNotFile};
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return Failure{io_error_text(errno)};
  auto size = database_content_size(fd.get());
  if (!size) return Failure{size.error()};
  return done();
}

std::string backup_file_name(std::optional<std::int64_t> unix_seconds) {
  return "zentill-backup-" + std::to_string(unix_seconds.value_or(0)) + ".db";
}

fs::path backup_logo_folder(const fs::path& backup) {
  return backup.parent_path() / (backup.stem().string() + "-logos");
}

Result<std::string> backup_database(const LauncherApp& app, const AppPaths& paths, std::optional<fs::path> named) {
  const fs::path target = named ? *named : fs::path(paths.backups_dir) / backup_file_name(app.platform.unix_seconds());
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

bool store_file_holds_data(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && !(S_ISREG(st.st_mode) && st.st_size == 0);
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
  // The store file's one owner until the new file is in place: refused while any backend serves
  // it (one started by hand, or for another data folder, too), and no backend starts meanwhile.
  // One restore or wipe at a time, also across launchers: a second waits for the first.
  StoreClaim claim = claim_store_to_replace(paths->database_path);
  if (claim.state == StoreClaim::State::served) return Failure{kStopBeforeRestore};
  if (claim.state != StoreClaim::State::claimed) return Failure{claim.error};
  // With the claim no other restore runs: what a killed one left beside the database, and its
  // copy of the store it replaced, go at once. Other temporary backups may be another launcher's
  // backup being written.
  const fs::path database = paths->database_path;
  TempFile::remove_stale_in(database.parent_path(), std::chrono::seconds(0));
  TempFile::remove_stale_in(paths->backups_dir, std::chrono::seconds(0), kReplacedMark);
  TempFile::remove_stale_in(paths->backups_dir, kStaleCopyAge);
  if (auto there = backup_is_there(backup_path); !there) return there;
  struct stat st{};
  if (::stat(backup_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Failure{kBackupNotFile};
  // One descriptor for the checks and the copy: what was judged is what is read.
  OpenedFile backup{Fd(::open(backup_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC))};
  if (backup.fd.get() < 0) return Failure{io_error_text(errno)};
  auto size = database_content_size(backup.fd.get());
  if (!size) return Failure{size.error()};
  backup.size = *size;
  auto log = open_backup_log(backup_path);
  if (!log) return Failure{log.error()};

  // Every check before the first write: the backup and its log are judged as a copy of ours, and
  // the logos are read whole, so a refused restore leaves the store as it was.
  auto space = free_bytes(database.parent_path());
  if (!space) return Failure{space.error()};
  if (*space < backup.size + (*log ? (*log)->size : 0) + kSpareBytes) return Failure{io_error_text(ENOSPC)};
  auto staged = TempFile::beside(database, 0600);
  if (!staged) return Failure{staged.error()};
  const SideFilesGone staged_side_files{staged->path()};
  if (auto copied = staged->copy_from(backup.fd.get(), backup.size); !copied) return Failure{copied.error()};
  if (auto synced = staged->sync(); !synced) return Failure{synced.error()};
  if (*log) {
    if (auto staged_log = stage_backup_log(**log, staged->path()); !staged_log) return staged_log;
  }
  auto named = judge_staged_copy(app.platform, staged->path(), backup.size, log->has_value());
  if (!named) return Failure{named.error()};
  auto logos = logos_to_put_back(*paths, *named, backup_logo_folder(backup_path));
  if (!logos) return Failure{logos.error()};
  // A store of another account's folders names its logos where this account keeps them.
  if (!logos->moves.empty()) {
    if (auto moved = move_store_logos(staged->path().string(), logos->moves); !moved) return moved;
  }

  // The store it replaces is kept first: the wrong backup restored by mistake loses nothing.
  const fs::path logs_dir = fs::path(paths->app_data_dir) / "logs";
  (void)make_dirs(logs_dir);  // where to find it must not be lost with a first run's missing folder
  auto kept = keep_replaced_store(app, *paths);
  if (!kept) return Failure{kept.error()};
  if (*kept) append_launcher_log(app, logs_dir, "restore: the store it replaces is kept in " + **kept);

  // From here a failure leaves that backup to bring the store back.
  for (const auto& logo : logos->files)
    if (auto written = write_file_atomic(logo.target, logo.bytes, 0644); !written) return written;
  // The old file's log and journal go first: SQLite would replay them onto the restored data.
  for (const char* suffix : kDatabaseSideSuffixes)
    if (auto removed = remove_file_if_exists(with_suffix(database, suffix)); !removed) return Failure{removed.error()};
  if (auto committed = staged->commit(database); !committed) return Failure{committed.error()};
  append_launcher_log(app, logs_dir, "restore: the store now holds " + backup_path);
  return done();
}

}  // namespace zentill::launcher
