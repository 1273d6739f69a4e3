#pragma once
// A store file with a schema of many tables, made in linear time: CREATE TABLE reads the whole
// schema again for each new table, so 20 000 of them would take the test minutes.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zentill::launcher::testing {

// Adds `count` empty tables "wide_<i>(id INTEGER PRIMARY KEY, label TEXT)" to the SQLite file at
// `path` (a rollback journal, no free pages) as CREATE TABLE leaves them: each an empty leaf page
// of its own at the end of the file, named by its row in the schema. "" when done, else why not.
inline std::string add_empty_tables(const std::filesystem::path& path, int count) {
  sqlite3* db = nullptr;
  auto fail = [&](const std::string& why) {
    std::string text = why + ": " + (db != nullptr ? sqlite3_errmsg(db) : "");
    sqlite3_close(db);
    return text;
  };
  auto number = [&](const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    std::int64_t n = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return n;
  };
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return fail("open");
  const std::int64_t page_size = number("PRAGMA page_size");
  const std::int64_t pages = number("PRAGMA page_count");
  if (number("PRAGMA freelist_count") != 0 || page_size < 512) return fail("a file with free pages");
  sqlite3_close(db);
  db = nullptr;
  {
    // An empty leaf of a table: its kind, no cells, the cell area starting at the page's end.
    std::vector<char> leaf(static_cast<std::size_t>(page_size), '\0');
    leaf[0] = 0x0D;
    leaf[5] = static_cast<char>((page_size >> 8) & 0xFF);
    leaf[6] = static_cast<char>(page_size & 0xFF);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(pages * page_size);
    for (int i = 0; i < count; ++i) file.write(leaf.data(), static_cast<std::streamsize>(leaf.size()));
    const auto total = static_cast<std::uint32_t>(pages + count);
    const char size_field[4] = {static_cast<char>(total >> 24), static_cast<char>(total >> 16), static_cast<char>(total >> 8),
                                static_cast<char>(total)};
    file.seekp(28);
    file.write(size_field, 4);
    if (!file.flush()) return "write " + path.string();
  }
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return fail("open again");
  if (sqlite3_exec(db, "PRAGMA writable_schema=ON; BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return fail("begin");
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO sqlite_schema(type, name, tbl_name, rootpage, sql) VALUES('table', ?1, ?1, ?2, ?3)", -1,
                         &stmt, nullptr) != SQLITE_OK)
    return fail("insert");
  for (int i = 0; i < count; ++i) {
    const std::string name = "wide_" + std::to_string(i);
    const std::string sql = "CREATE TABLE " + name + "(id INTEGER PRIMARY KEY, label TEXT)";
    sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, pages + 1 + i);
    sqlite3_bind_text(stmt, 3, sql.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) != SQLITE_DONE) {
      sqlite3_finalize(stmt);
      return fail("insert " + name);
    }
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  if (sqlite3_exec(db, "COMMIT; PRAGMA writable_schema=OFF", nullptr, nullptr, nullptr) != SQLITE_OK) return fail("commit");
  sqlite3_close(db);
  return "";
}

}  // namespace zentill::launcher::testing
