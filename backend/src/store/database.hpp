// Where the backend's database lives and how its connections are set up. The engine itself is
// the start-up's (`startup::main` makes it and hands it to the app); nothing here keeps one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "framework/db/file_owner.hpp"
#include "framework/db/sqlite.hpp"

namespace zentill::database {

// Values fixed at first use (start-up) and never read again.
// The folder of the running executable.
const std::filesystem::path& base_dir();
// supermarket.db in BASE_DIR.
const std::filesystem::path& default_sqlite_path();
// The environment variable DATABASE_URL, else "sqlite:///" + DEFAULT_SQLITE_PATH.
const std::string& database_url();

// Reads DATABASE_URL from the environment now (database_url() keeps the first answer).
std::string read_database_url();
// "sqlite:///" followed by the path with forward slashes.
std::string sqlite_url_for(const std::filesystem::path& file);

enum class DatabaseKind { sqlite, postgresql };

// By the start of the URL: "postgres" first, then "sqlite". Anything else throws
// std::runtime_error("DATABASE_URL غير مدعوم: " + url).
DatabaseKind database_kind(std::string_view url);

// The file of a SQLite URL: "sqlite:///rel.db" is relative, "sqlite:////abs.db"
// absolute; the scheme may name a driver ("sqlite+aiosqlite:///...") and a query
// string is ignored. Throws std::runtime_error for any other form.
std::filesystem::path sqlite_path(std::string_view url);

// Claims the file of a SQLite URL for this server (`db::FileOwner::serve`), saying so in the log
// while a restore or a wipe of it is waited for; owns nothing for another kind of database, which
// `make_engine` refuses.
db::FileOwner own_store_file(std::string_view url);

// Who copies the WAL back into the file: each connection after its commits (SQLite's automatic
// checkpoints), or a db::WalCheckpoints thread of its own (the backend), which the committing
// connections then leave it to.
enum class Checkpoints { on_commit, own_thread };

// Applied to every new connection, in this order: foreign_keys=ON, journal_mode=WAL,
// busy_timeout=5000, journal_size_limit=16 MiB, and wal_autocheckpoint=4096 pages for own_thread.
db::ConnectionOptions sqlite_connection_options(Checkpoints checkpoints = Checkpoints::on_commit);

// An engine for the URL. No connection is opened until a session needs one, so a
// missing folder shows as db::Error (SQLITE_CANTOPEN) at the first statement.
// A PostgreSQL URL throws std::runtime_error: this build has no driver for it.
db::Engine make_engine(std::string_view url, Checkpoints checkpoints = Checkpoints::on_commit);

}  // namespace zentill::database
