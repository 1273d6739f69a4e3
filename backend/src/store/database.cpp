#include "store/database.hpp"

#include "framework/log/log.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace zentill::database {

namespace {

constexpr std::string_view kUnsupportedUrl = "DATABASE_URL غير مدعوم: ";
constexpr int kBusyTimeoutMs = 5000;
// What a WAL file is cut back to when it starts over: a long busy stretch grows it far past this.
constexpr std::int64_t kJournalSizeLimit = 16 * 1024 * 1024;
// Sessions hold a connection only while a transaction is open, so a handful of
// idle ones covers the event loop plus the background workers.
constexpr std::size_t kMaxIdleConnections = 5;

std::filesystem::path executable_dir() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && exe.has_parent_path()) return exe.parent_path();
  return std::filesystem::current_path();
}

}  // namespace

const std::filesystem::path& base_dir() {
  static const std::filesystem::path value = executable_dir();
  return value;
}

const std::filesystem::path& default_sqlite_path() {
  static const std::filesystem::path value = base_dir() / "supermarket.db";
  return value;
}

const std::string& database_url() {
  static const std::string value = read_database_url();
  return value;
}

std::string sqlite_url_for(const std::filesystem::path& file) {
  std::string text = file.generic_string();
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return "sqlite:///" + text;
}

std::string read_database_url() {
  if (const char* value = std::getenv("DATABASE_URL"); value != nullptr) return value;
  return sqlite_url_for(default_sqlite_path());
}

DatabaseKind database_kind(std::string_view url) {
  if (url.starts_with("postgres")) return DatabaseKind::postgresql;
  if (url.starts_with("sqlite")) return DatabaseKind::sqlite;
  throw std::runtime_error(std::string(kUnsupportedUrl) + std::string(url));
}

std::filesystem::path sqlite_path(std::string_view url) {
  const auto bad = [&] {
    return std::runtime_error("DATABASE_URL: not a SQLite file URL (expected sqlite:///path): " + std::string(url));
  };
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) throw bad();
  const std::string_view scheme = url.substr(0, separator);
  if (scheme != "sqlite" && !scheme.starts_with("sqlite+")) throw bad();
  std::string_view rest = url.substr(separator + 3);
  // No host part: the path follows the third slash.
  if (!rest.starts_with('/')) throw bad();
  rest.remove_prefix(1);
  rest = rest.substr(0, rest.find('?'));
  if (rest.empty()) throw bad();
  return std::filesystem::path(std::string(rest));
}

db::FileOwner own_store_file(std::string_view url) {
  if (database_kind(url) != DatabaseKind::sqlite) return {};
  const std::filesystem::path file = sqlite_path(url);
  return db::FileOwner::serve(file, [&file] {
    log::warning("the database file " + file.string() + " is being restored or wiped; the server starts once that ends");
  });
}

db::ConnectionOptions sqlite_connection_options(Checkpoints checkpoints) {
  db::ConnectionOptions options;
  options.pragmas = {"PRAGMA foreign_keys=ON", "PRAGMA journal_mode=WAL",
                     "PRAGMA busy_timeout=" + std::to_string(kBusyTimeoutMs),
                     "PRAGMA journal_size_limit=" + std::to_string(kJournalSizeLimit),
                     // Sorts and temporary tables in memory: the temporary folder is where long
                     // answers are spilled, and a full one must not fail the reads.
                     "PRAGMA temp_store=MEMORY"};
  // The checkpoint thread copies pages back while the shop sells, but under a steady stream of
  // commits its passes never catch the last frame, and the WAL only starts again from its
  // beginning after a checkpoint that did: so the writer still checkpoints once the WAL passes
  // 16 MiB, which then finds little left to copy and lets the next commit start the file over.
  if (checkpoints == Checkpoints::own_thread) options.pragmas.emplace_back("PRAGMA wal_autocheckpoint=4096");
  // Switching a new file to WAL needs a lock too; wait for it like any statement.
  options.open_busy_timeout_ms = kBusyTimeoutMs;
  return options;
}

db::Engine make_engine(std::string_view url, Checkpoints checkpoints) {
  switch (database_kind(url)) {
    case DatabaseKind::postgresql:
      // The URL may carry a password: keep it out of the message.
      throw std::runtime_error(
          "DATABASE_URL names a PostgreSQL database, but this build has no PostgreSQL driver; use a "
          "sqlite:/// URL");
    case DatabaseKind::sqlite:
      break;
  }
  return db::Engine(sqlite_path(url), sqlite_connection_options(checkpoints), db::PoolOptions{kMaxIdleConnections});
}

}  // namespace zentill::database
