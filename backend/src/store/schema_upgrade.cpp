#include "store/schema_upgrade.hpp"
#include "store/schema_upgrade_detail.hpp"

#include "framework/log/log.hpp"
#include "store/models.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zentill::schema_upgrade {

namespace {

struct ColumnInfo {
  std::string name;
  std::string type;
  bool not_null = false;
};

// Table names here are this file's own constants, never outside text.
std::vector<ColumnInfo> table_columns(db::Connection& connection, std::string_view table) {
  db::Statement statement = connection.prepare("SELECT name, type, \"notnull\" FROM pragma_table_info(?1)");
  statement.bind(1, table);
  std::vector<ColumnInfo> columns;
  while (statement.step()) {
    columns.push_back({statement.get<std::string>(0), statement.get<std::string>(1), statement.get<bool>(2)});
  }
  return columns;
}

const ColumnInfo* find_column(const std::vector<ColumnInfo>& columns, std::string_view name) {
  for (const ColumnInfo& column : columns) {
    if (column.name.size() != name.size()) continue;
    if (std::equal(name.begin(), name.end(), column.name.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                               std::tolower(static_cast<unsigned char>(b)); })) {
      return &column;
    }
  }
  return nullptr;
}

bool declared_integer(const ColumnInfo* column) {
  if (column == nullptr) return false;
  std::string type;
  for (char c : column->type) {
    if (c != ' ') type += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return type == "INTEGER";
}

bool rebuild_needed(const std::vector<ColumnInfo>& products) {
  const ColumnInfo* barcode = find_column(products, "barcode");
  if (barcode != nullptr && barcode->not_null) return true;
  return declared_integer(find_column(products, "stock")) || declared_integer(find_column(products, "min_stock"));
}

bool foreign_keys_enabled(db::Connection& connection) {
  db::Statement statement = connection.prepare("PRAGMA foreign_keys");
  return statement.step() && statement.get<bool>(0);
}

void add_column_if_missing(db::Connection& connection, const std::vector<ColumnInfo>& columns, std::string_view table,
                           std::string_view column, std::string_view declaration, bool* added = nullptr) {
  if (added != nullptr) *added = false;
  if (find_column(columns, column) != nullptr) return;
  connection.exec("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " +
                  std::string(declaration));
  if (added != nullptr) *added = true;
}

struct UpgradeColumn {
  std::string_view table;
  std::string_view column;
  std::string_view declaration;
};

// Columns added after the first releases, in the order they are added. A default here fills
// the rows the file already holds.
constexpr std::array<UpgradeColumn, 9> kUpgradeColumns{{
    {"products", "default_supplier_id", "INTEGER"},
    {"products", "track_expiry", "BOOLEAN DEFAULT 0"},
    {"products", "track_batch", "BOOLEAN DEFAULT 0"},
    {"products", "is_sellable", "BOOLEAN DEFAULT 1"},
    {"invoices", "invoice_sent_to_telegram", "BOOLEAN DEFAULT 0"},
    {"invoices", "invoice_telegram_sent_at", "DATETIME"},
    {"invoices", "invoice_telegram_delivery_status", "VARCHAR(20)"},
    {"sessions", "mobile_bootstrap_token", "VARCHAR(255)"},
    {"sessions", "mobile_bootstrap_expires_at", "DATETIME"},
}};

constexpr std::string_view kTrackExpiryPending =
    "expiry_date IS NOT NULL AND (track_expiry = 0 OR track_expiry IS NULL)";

bool index_exists(db::Connection& connection, std::string_view name) {
  db::Statement statement = connection.prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1");
  statement.bind(1, name);
  return statement.step();
}

// The columns an index definition names: "CREATE INDEX x ON t (a, b)" gives a and b.
std::vector<std::string_view> index_columns(std::string_view create_sql) {
  std::vector<std::string_view> out;
  const auto open = create_sql.rfind('(');
  const auto close = create_sql.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return out;
  std::string_view list = create_sql.substr(open + 1, close - open - 1);
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// The indexes of the table definitions that the file lacks and can hold: an older table that
// lacks a column of an index keeps going without that index rather than refusing to start.
std::vector<const models::IndexSchema*> missing_indexes(db::Connection& connection, std::string_view only_table = {}) {
  std::vector<const models::IndexSchema*> out;
  for (const models::TableSchema& table : models::tables()) {
    if (!only_table.empty() && table.name != only_table) continue;
    std::optional<std::vector<ColumnInfo>> columns;
    for (const models::IndexSchema& index : table.indexes) {
      if (index_exists(connection, index.name)) continue;
      if (!columns) columns = table_columns(connection, table.name);
      const auto needed = index_columns(index.create_sql);
      const bool creatable = !columns->empty() && std::all_of(needed.begin(), needed.end(), [&](std::string_view c) {
        return find_column(*columns, c) != nullptr;
      });
      if (creatable) out.push_back(&index);
    }
  }
  return out;
}

void create_missing_indexes(db::Connection& connection, std::string_view only_table = {}) {
  for (const models::IndexSchema* index : missing_indexes(connection, only_table)) connection.exec(index->create_sql);
}

// A rebuild makes the products table of the definitions under a name of its own and renames it
// at the end: renaming the old table away instead would make SQLite point every child table's
// foreign keys at the old name, and dropping it would leave them dangling.
constexpr std::string_view kRebuiltProductsTable = "products_rebuilt";

const models::TableSchema& products_schema() {
  for (const models::TableSchema& table : models::tables()) {
    if (table.name == "products") return table;
  }
  throw std::logic_error("the table definitions hold no products table");
}

// The definition's CREATE TABLE statement with the table's name replaced.
std::string create_sql_named(const models::TableSchema& table, std::string_view name) {
  const std::string prefix = "CREATE TABLE " + std::string(table.name) + " (";
  if (table.create_sql.substr(0, prefix.size()) != prefix) {
    throw std::logic_error("the definition of " + std::string(table.name) + " does not start as expected");
  }
  return "CREATE TABLE " + std::string(name) + " (" + std::string(table.create_sql.substr(prefix.size()));
}

// Each dangling reference as "table rowid -> parent (constraint n)".
std::vector<std::string> foreign_key_violations(db::Connection& connection) {
  db::Statement statement = connection.prepare("PRAGMA foreign_key_check");
  std::vector<std::string> out;
  while (statement.step()) {
    const auto rowid = statement.get<std::optional<std::int64_t>>(1);
    out.push_back(statement.get<std::string>(0) + " " + (rowid ? std::to_string(*rowid) : std::string("?")) + " -> " +
                  statement.get<std::string>(2) + " (constraint " + std::to_string(statement.get<std::int64_t>(3)) +
                  ")");
  }
  std::sort(out.begin(), out.end());
  return out;
}

void rebuild_products(db::Connection& connection) {
  if (foreign_keys_enabled(connection)) {
    // With enforcement on, dropping the old table would delete (or cascade from) every row.
    throw std::runtime_error(
        "the products table must be rebuilt, but foreign-key enforcement is on inside the transaction; switch it "
        "off before the transaction begins");
  }

  // References that were already dangling are not this upgrade's to mend; only new ones stop it.
  const auto violations_before = foreign_key_violations(connection);

  // The new table's columns, as the definition gives them, are the ones to copy.
  connection.exec(create_sql_named(products_schema(), kRebuiltProductsTable));
  const auto current = table_columns(connection, "products");
  std::string missing;
  std::string columns;
  std::string values;
  for (const ColumnInfo& column : table_columns(connection, kRebuiltProductsTable)) {
    const std::string& name = column.name;
    if (find_column(current, name) == nullptr) missing += (missing.empty() ? "" : ", ") + name;
    if (!columns.empty()) {
      columns += ", ";
      values += ", ";
    }
    columns += name;
    values += name == "is_sellable" ? std::string("COALESCE(is_sellable, 1)") : name;
  }
  if (!missing.empty()) {
    throw std::runtime_error("the products table must be rebuilt, but it lacks the column(s) " + missing +
                             "; the file cannot be upgraded");
  }
  connection.exec("INSERT INTO " + std::string(kRebuiltProductsTable) + " (" + columns + ") SELECT " + values +
                  " FROM products ORDER BY id");
  // Enforcement is off, so the drop deletes no row of any child table.
  connection.exec("DROP TABLE products");
  connection.exec("ALTER TABLE " + std::string(kRebuiltProductsTable) + " RENAME TO products");
  // The drop took the indexes along; put them back now rather than at the next start.
  create_missing_indexes(connection, "products");

  const auto violations_after = foreign_key_violations(connection);
  std::vector<std::string> added;
  std::set_difference(violations_after.begin(), violations_after.end(), violations_before.begin(),
                      violations_before.end(), std::back_inserter(added));
  if (!added.empty()) {
    throw std::runtime_error("rebuilding the products table would leave " + std::to_string(added.size()) +
                             " reference(s) dangling, first: " + added.front());
  }
}

// True when the products table is of the early shape that only a rebuild mends: its barcode is
// declared NOT NULL, or its stock or min_stock is declared INTEGER. False without a products table.
bool _products_table_needs_rebuild(db::Connection& connection) {
  return rebuild_needed(table_columns(connection, "products"));
}

}  // namespace

bool detail::_database_needs_changes(db::Connection& connection, bool auto_apply_sqlite_compatibility) {
  for (const models::TableSchema& table : models::tables()) {
    if (table_columns(connection, table.name).empty()) return true;
  }
  if (!auto_apply_sqlite_compatibility) return false;
  std::string table;
  std::vector<ColumnInfo> columns;
  for (const UpgradeColumn& c : kUpgradeColumns) {
    if (table != c.table) columns = table_columns(connection, table = std::string(c.table));
    if (find_column(columns, c.column) == nullptr) return true;
  }
  if (!missing_indexes(connection).empty()) return true;
  db::Statement pending =
      connection.prepare("SELECT EXISTS (SELECT 1 FROM products WHERE " + std::string(kTrackExpiryPending) + ")");
  if (pending.step() && pending.get<bool>(0)) return true;
  return _products_table_needs_rebuild(connection);
}

void detail::_ensure_sqlite_compatibility_schema(db::Connection& connection) {
  if (!connection.in_transaction()) {
    throw std::logic_error("the schema upgrade runs inside the caller's write transaction");
  }

  // One snapshot serves the column tests and the rebuild test, also after columns were added.
  const auto products = table_columns(connection, "products");
  if (products.empty()) throw std::runtime_error("the database has no products table to upgrade");

  std::string table = "products";
  std::vector<ColumnInfo> columns = products;
  for (const UpgradeColumn& c : kUpgradeColumns) {
    if (table != c.table) columns = table_columns(connection, table = std::string(c.table));
    bool added = false;
    add_column_if_missing(connection, columns, c.table, c.column, c.declaration, &added);
    if (added && c.table == "products" && c.column == "is_sellable") {
      connection.exec("UPDATE products SET is_sellable = 1 WHERE is_sellable IS NULL");
    }
  }

  connection.exec("UPDATE products SET track_expiry = 1 WHERE " + std::string(kTrackExpiryPending));

  create_missing_indexes(connection);

  if (!rebuild_needed(products)) return;
  rebuild_products(connection);
  log::line("Rebuilt the products table to the current shape (nullable barcode, decimal stock).");
}

void prepare_database(const db::Engine& engine, bool auto_apply_sqlite_compatibility) {
  db::PooledConnection lease;
  try {
    lease = engine.connect();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("cannot open the database: ") + e.what());
  }
  db::Connection& connection = *lease;

  bool enforcement_switched_off = false;
  std::vector<std::string> created;
  try {
    // Nothing to change: write nothing, so a read-only file still serves.
    if (!detail::_database_needs_changes(connection, auto_apply_sqlite_compatibility)) return;
    // Foreign-key enforcement can only change outside a transaction, so decide on the rebuild first.
    // The upgrade checks again inside and refuses a rebuild if the file changed in between.
    if (auto_apply_sqlite_compatibility && foreign_keys_enabled(connection) &&
        _products_table_needs_rebuild(connection)) {
      connection.exec("PRAGMA foreign_keys=OFF");
      enforcement_switched_off = true;
    }
    connection.exec("BEGIN IMMEDIATE");
    created = models::create_missing_tables(connection);
    if (auto_apply_sqlite_compatibility) detail::_ensure_sqlite_compatibility_schema(connection);
    connection.exec("COMMIT");
  } catch (const std::exception& e) {
    if (connection.in_transaction()) {
      try {
        connection.exec("ROLLBACK");
      } catch (...) {
      }
    }
    if (enforcement_switched_off) {
      try {
        connection.exec("PRAGMA foreign_keys=ON");
      } catch (...) {
      }
    }
    throw std::runtime_error(std::string("database preparation failed, nothing was changed: ") + e.what());
  }

  if (enforcement_switched_off) {
    connection.exec("PRAGMA foreign_keys=ON");
    if (!foreign_keys_enabled(connection)) {
      throw std::runtime_error("foreign-key enforcement could not be switched on again after the upgrade");
    }
  }
  if (!created.empty()) log::line("Created " + std::to_string(created.size()) + " missing database table(s).");
}

}  // namespace zentill::schema_upgrade
