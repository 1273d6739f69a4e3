#pragma once
// Backups of the backend's database: a consistent copy made while the backend writes, with the
// store's logos beside it, and a restore that puts only a sound store file (with the commits of
// its log, and those logos) in place, only while no backend of ours runs, and keeps the store it
// replaces as a backup. A backup may come from anywhere: nothing in it is followed as a link or
// run as code, and a refused restore has written nothing.
#include "commands/app.hpp"
#include "commands/paths.hpp"
#include "commands/server.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace zentill::launcher {

inline constexpr const char* kDatabaseMissing = "ملف قاعدة البيانات غير موجود بعد";
inline constexpr const char* kBackupMissing = "ملف النسخة الاحتياطية غير موجود";
inline constexpr const char* kBackupNotFile = "ملف النسخة الاحتياطية غير صالح";
inline constexpr const char* kBackupUnreadable = "تعذر قراءة ملف النسخة الاحتياطية";
inline constexpr const char* kBackupNotDatabase = "ملف النسخة الاحتياطية ليس قاعدة بيانات Zentill صالحة";
inline constexpr const char* kBackupCorrupt = "ملف النسخة الاحتياطية تالف ولا يمكن استعادته";
inline constexpr const char* kBackupCheckTooLong = "استغرق فحص ملف النسخة الاحتياطية وقتاً أطول من المسموح";
inline constexpr const char* kBackupLogoInvalid = "شعار المتجر في النسخة الاحتياطية غير صالح";
inline constexpr const char* kStateLockFailed = "تعذر قفل حالة السيرفر الحالية";
inline constexpr const char* kStopBeforeRestore = "يجب إيقاف السيرفر قبل الاستعادة";

// The side files SQLite keeps beside a database: its log, shared memory and rollback journal.
inline constexpr const char* kDatabaseSideSuffixes[] = {"-wal", "-shm", "-journal"};

// A regular file that begins with the SQLite header.
Done validate_backup_file(const std::string& path);
// "zentill-backup-<seconds>.db", 0 for a clock before 1970.
std::string backup_file_name(std::optional<std::int64_t> unix_seconds);
// Beside a backup, the folder of the logos its store names in the uploads folder, each at its
// place there ("zentill-backup-<seconds>-logos/logo/shop.png"); a restore puts them back.
std::filesystem::path backup_logo_folder(const std::filesystem::path& backup);
// The backup itself, for the command and the store data reset: `database_path` copied through
// SQLite's online backup into `backups_dir` (as `named`, else by the current second), and the
// store's logos into its logo folder; the backup's path.
Result<std::string> backup_database(const LauncherApp& app, const AppPaths& paths,
                                    std::optional<std::filesystem::path> named = std::nullopt);
// Whether a store file lies at `path`: anything but nothing or an empty file (which holds no store).
bool store_file_holds_data(const std::string& path);
// Whether a backend of ours runs: a child is held (caller holds the lock) or the process list
// shows one of this data folder.
bool backend_of_ours_runs(const LauncherApp& app, const ServerState& state);

// Commands.
Result<std::string> create_backup(const LauncherApp& app);
Done restore_backup(const LauncherApp& app, ServerState& state, const std::string& backup_path);

}  // namespace zentill::launcher
