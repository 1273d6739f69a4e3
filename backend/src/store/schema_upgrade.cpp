#include "store/schema_upgrade.hpp"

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

namespace zentill::backend_app {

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

struct UpgradeIndex {
  std::string_view table;
  std::string_view create_sql;
  [[nodiscard]] std::string_view name() const {
    constexpr std::string_view marker = "IF NOT EXISTS ";
    std::string_view rest = create_sql.substr(create_sql.find(marker) + marker.size());
    return rest.substr(0, rest.find(' '));
  }
};

struct UpgradeColumn {
  std::string_view table;
  std::string_view column;
  std::string_view declaration;
};

// Columns added after the first releases, in the order they are added.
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
constexpr std::string_view kSessionsBootstrapIndex =
    "CREATE INDEX IF NOT EXISTS idx_sessions_mobile_bootstrap_token ON sessions (mobile_bootstrap_token)";

// Indexes that today's queries rely on; older files may lack any of them.
constexpr std::array<UpgradeIndex, 11> kUpgradeIndexes{{
    {"products", "CREATE INDEX IF NOT EXISTS idx_products_default_supplier ON products (default_supplier_id)"},
    {"products", "CREATE INDEX IF NOT EXISTS idx_products_is_sellable ON products (is_sellable)"},
    {"products",
     "CREATE INDEX IF NOT EXISTS idx_products_active_sellable_name ON products (is_active, is_sellable, name)"},
    {"products", "CREATE INDEX IF NOT EXISTS idx_products_category_active ON products (category_id, is_active)"},
    {"invoices", "CREATE INDEX IF NOT EXISTS idx_invoices_cancelled_created ON invoices (is_cancelled, created_at)"},
    {"invoices", "CREATE INDEX IF NOT EXISTS idx_invoices_cashier_created ON invoices (cashier_id, created_at)"},
    {"invoices", "CREATE INDEX IF NOT EXISTS idx_invoices_payment_created ON invoices (payment_method, created_at)"},
    {"stock_movements",
     "CREATE INDEX IF NOT EXISTS idx_stock_movements_product_created ON stock_movements (product_id, created_at)"},
    {"stock_movements", "CREATE INDEX IF NOT EXISTS idx_stock_movements_created ON stock_movements (created_at)"},
    {"product_batches",
     "CREATE INDEX IF NOT EXISTS idx_product_batches_product_available_expiry ON product_batches (product_id, "
     "available_quantity, expiry_date)"},
    // A product's extra barcodes are read with it on every lookup and list.
    {"product_barcodes",
     "CREATE INDEX IF NOT EXISTS idx_product_barcodes_product_id ON product_barcodes (product_id)"},
}};

bool index_exists(db::Connection& connection, std::string_view name) {
  db::Statement statement = connection.prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1");
  statement.bind(1, name);
  return statement.step();
}

void create_upgrade_indexes(db::Connection& connection, std::string_view only_table = {}) {
  for (const UpgradeIndex& index : kUpgradeIndexes) {
    if (only_table.empty() || index.table == only_table) connection.exec(index.create_sql);
  }
}

// The products table as a rebuild leaves it. Built under a name of its own and renamed at the
// end: renaming the old table away instead would make SQLite point every child table's
// foreign keys at the old name, and dropping it would leave them dangling.
constexpr std::string_view kRebuiltProductsTable = "products_rebuilt";
constexpr std::string_view kRebuiltProductsSql = R"(CREATE TABLE products_rebuilt (
  id INTEGER NOT NULL PRIMARY KEY,
  barcode VARCHAR(100) UNIQUE,
  name VARCHAR(200) NOT NULL,
  name_en VARCHAR(200),
  category_id INTEGER REFERENCES categories (id),
  default_supplier_id INTEGER REFERENCES suppliers (id),
  buy_price NUMERIC(10, 2) DEFAULT 0,
  price NUMERIC(10, 2) NOT NULL,
  stock NUMERIC(10, 3) DEFAULT 0,
  min_stock NUMERIC(10, 3) DEFAULT 5,
  unit VARCHAR(20) DEFAULT 'قطعة',
  is_weighted BOOLEAN DEFAULT 0,
  is_sellable BOOLEAN DEFAULT 1,
  track_expiry BOOLEAN DEFAULT 0,
  track_batch BOOLEAN DEFAULT 0,
  image VARCHAR(500),
  expiry_date DATETIME,
  is_active BOOLEAN DEFAULT 1,
  created_at DATETIME,
  updated_at DATETIME
))";

constexpr std::array<std::string_view, 20> kProductColumns{
    "id",          "barcode",      "name",          "name_en",   "category_id",  "default_supplier_id", "buy_price",
    "price",       "stock",        "min_stock",     "unit",      "is_weighted",  "is_sellable",         "track_expiry",
    "track_batch", "image",        "expiry_date",   "is_active", "created_at",   "updated_at"};

constexpr std::array<std::string_view, 4> kProductIndexes{
    "CREATE INDEX IF NOT EXISTS idx_products_barcode ON products (barcode)",
    "CREATE INDEX IF NOT EXISTS idx_products_is_active ON products (is_active)",
    "CREATE INDEX IF NOT EXISTS idx_products_is_sellable ON products (is_sellable)",
    "CREATE INDEX IF NOT EXISTS idx_products_default_supplier ON products (default_supplier_id)"};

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

  const auto current = table_columns(connection, "products");
  std::string missing;
  for (std::string_view name : kProductColumns) {
    if (find_column(current, name) == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(name);
  }
  if (!missing.empty()) {
    throw std::runtime_error("the products table must be rebuilt, but it lacks the column(s) " + missing +
                             "; the file cannot be upgraded");
  }

  // References that were already dangling are not this upgrade's to mend; only new ones stop it.
  const auto violations_before = foreign_key_violations(connection);

  std::string columns;
  std::string values;
  for (std::string_view name : kProductColumns) {
    if (!columns.empty()) {
      columns += ", ";
      values += ", ";
    }
    columns += name;
    values += name == "is_sellable" ? std::string("COALESCE(is_sellable, 1)") : std::string(name);
  }
  connection.exec(kRebuiltProductsSql);
  connection.exec("INSERT INTO " + std::string(kRebuiltProductsTable) + " (" + columns + ") SELECT " + values +
                  " FROM products ORDER BY id");
  // Enforcement is off, so the drop deletes no row of any child table.
  connection.exec("DROP TABLE products");
  connection.exec("ALTER TABLE " + std::string(kRebuiltProductsTable) + " RENAME TO products");
  for (std::string_view sql : kProductIndexes) connection.exec(sql);
  // The drop took the composite indexes along; put them back now rather than at the next start.
  create_upgrade_indexes(connection, "products");

  const auto violations_after = foreign_key_violations(connection);
  std::vector<std::string> added;
  std::set_difference(violations_after.begin(), violations_after.end(), violations_before.begin(),
                      violations_before.end(), std::back_inserter(added));
  if (!added.empty()) {
    throw std::runtime_error("rebuilding the products table would leave " + std::to_string(added.size()) +
                             " reference(s) dangling, first: " + added.front());
  }
}

}  // namespace

bool _database_needs_changes(db::Connection& connection, bool auto_apply_sqlite_compatibility) {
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
  for (const UpgradeIndex& index : kUpgradeIndexes) {
    if (!index_exists(connection, index.name())) return true;
  }
  if (!index_exists(connection, "idx_sessions_mobile_bootstrap_token")) return true;
  db::Statement pending =
      connection.prepare("SELECT EXISTS (SELECT 1 FROM products WHERE " + std::string(kTrackExpiryPending) + ")");
  if (pending.step() && pending.get<bool>(0)) return true;
  return _products_table_needs_rebuild(connection);
}

bool _products_table_needs_rebuild(db::Connection& connection) {
  return rebuild_needed(table_columns(connection, "products"));
}

void _ensure_sqlite_compatibility_schema(db::Connection& connection) {
  if (!connection.in_transaction()) {
    throw std::logic_error("the schema upgrade runs inside the caller's write transaction");
  }

  // One snapshot serves the column tests and the rebuild test, also after columns were added.
  const auto products = table_columns(connection, "products");
  if (products.empty()) throw std::runtime_error("the database has no products table to upgrade");

  for (std::size_t i = 0; i < 4; ++i) {
    const UpgradeColumn& c = kUpgradeColumns[i];
    bool added = false;
    add_column_if_missing(connection, products, c.table, c.column, c.declaration, &added);
    if (added && c.column == "is_sellable") connection.exec("UPDATE products SET is_sellable = 1 WHERE is_sellable IS NULL");
  }

  connection.exec("UPDATE products SET track_expiry = 1 WHERE " + std::string(kTrackExpiryPending));

  create_upgrade_indexes(connection);

  const auto invoices = table_columns(connection, "invoices");
  const auto sessions = table_columns(connection, "sessions");
  for (std::size_t i = 4; i < kUpgradeColumns.size(); ++i) {
    const UpgradeColumn& c = kUpgradeColumns[i];
    add_column_if_missing(connection, c.table == "invoices" ? invoices : sessions, c.table, c.column, c.declaration);
  }
  connection.exec(kSessionsBootstrapIndex);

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
    if (!_database_needs_changes(connection, auto_apply_sqlite_compatibility)) return;
    // Foreign-key enforcement can only change outside a transaction, so decide on the rebuild first.
    // The upgrade checks again inside and refuses a rebuild if the file changed in between.
    if (auto_apply_sqlite_compatibility && foreign_keys_enabled(connection) &&
        _products_table_needs_rebuild(connection)) {
      connection.exec("PRAGMA foreign_keys=OFF");
      enforcement_switched_off = true;
    }
    connection.exec("BEGIN IMMEDIATE");
    created = models::create_missing_tables(connection);
    if (auto_apply_sqlite_compatibility) _ensure_sqlite_compatibility_schema(connection);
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

}  // namespace zentill::backend_app
