/*
 * Builds SQLite files in a temporary directory, runs `schema_upgrade::prepare_database` over them
 * and checks what became of their schema and rows. Most tests start from a file in an early table
 * layout; the others let the upgrade code create the file. The before and after checks rest on a
 * text dump of schema and rows, so a stray change to a column, index or value shows up as unequal
 * text. The fixture opens its engine on first use, so a legacy file has to be written before any
 * helper that queries the database is called.
 */
#include "store/schema_upgrade.hpp"
#include "store/schema_upgrade_detail.hpp"

#include "store/database.hpp"
#include "framework/db/codec.hpp"
#include "store/models.hpp"
#include "framework/time/zone.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace zentill;
using decimal::Decimal;

namespace {

// A file as an early version of the backend left it: products with a mandatory barcode, whole-number
// stock and without the later columns; invoices and sessions without their later columns; and
// rows in the tables that refer to products.
std::string legacy_script(bool with_name_en) {
  // This piece stops after a comma and the last piece starts on a new line, so the optional column
  // can go between them and the SQL parses either way.
  std::string products = R"(
CREATE TABLE products (
  id INTEGER NOT NULL PRIMARY KEY,
  barcode VARCHAR(100) NOT NULL UNIQUE,
  name VARCHAR(200) NOT NULL,)";
  // Without this column the products table cannot be rebuilt: the upgrade throws an error that
  // names `name_en`, and one test depends on that.
  if (with_name_en) products += "\n  name_en VARCHAR(200),";
  products += R"(
  category_id INTEGER REFERENCES categories (id),
  buy_price NUMERIC(10, 2),
  price NUMERIC(10, 2) NOT NULL,
  stock INTEGER,
  min_stock INTEGER,
  unit VARCHAR(20),
  is_weighted BOOLEAN,
  image VARCHAR(500),
  expiry_date DATETIME,
  is_active BOOLEAN,
  created_at DATETIME,
  updated_at DATETIME
);
CREATE INDEX idx_products_barcode ON products (barcode);
CREATE INDEX idx_products_is_active ON products (is_active);
)";
  // The inserts run with foreign keys enforced, so parents come before children: categories before
  // products, invoices before their items, batches before stock movements. Product ids 3, 7 and 12
  // leave gaps on purpose-sized distances, so a rebuild that numbered the rows afresh would show
  // at once.
  return R"(
CREATE TABLE users (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(100) NOT NULL, username VARCHAR(50) NOT NULL UNIQUE,
  hashed_password VARCHAR(255) NOT NULL, role VARCHAR(20), is_active BOOLEAN, created_at DATETIME);
CREATE TABLE categories (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(100) NOT NULL);
CREATE TABLE suppliers (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(150) NOT NULL, is_active BOOLEAN);
)" + products + R"(
CREATE TABLE product_barcodes (id INTEGER NOT NULL PRIMARY KEY,
  product_id INTEGER NOT NULL REFERENCES products (id) ON DELETE CASCADE,
  barcode VARCHAR(100) NOT NULL UNIQUE, created_at DATETIME);
CREATE TABLE sessions (id INTEGER NOT NULL PRIMARY KEY, user_id INTEGER REFERENCES users (id),
  session_token VARCHAR(100) UNIQUE, is_active BOOLEAN, opened_at DATETIME);
CREATE TABLE invoices (id INTEGER NOT NULL PRIMARY KEY, cashier_id INTEGER REFERENCES users (id),
  payment_method VARCHAR(20), total NUMERIC(10, 2), final_total NUMERIC(10, 2), is_cancelled BOOLEAN,
  created_at DATETIME);
CREATE TABLE invoice_items (id INTEGER NOT NULL PRIMARY KEY, invoice_id INTEGER REFERENCES invoices (id),
  product_id INTEGER REFERENCES products (id), quantity NUMERIC(10, 3) NOT NULL, price NUMERIC(10, 2) NOT NULL,
  subtotal NUMERIC(10, 2) NOT NULL);
CREATE TABLE purchases (id INTEGER NOT NULL PRIMARY KEY, supplier_id INTEGER NOT NULL REFERENCES suppliers (id),
  invoice_number VARCHAR(100) NOT NULL, created_by INTEGER NOT NULL REFERENCES users (id));
CREATE TABLE purchase_items (id INTEGER NOT NULL PRIMARY KEY,
  purchase_id INTEGER NOT NULL REFERENCES purchases (id) ON DELETE CASCADE,
  product_id INTEGER NOT NULL REFERENCES products (id), quantity NUMERIC(10, 3) NOT NULL);
CREATE TABLE product_batches (id INTEGER NOT NULL PRIMARY KEY, product_id INTEGER NOT NULL REFERENCES products (id),
  purchase_item_id INTEGER REFERENCES purchase_items (id), expiry_date DATETIME,
  available_quantity NUMERIC(10, 3) NOT NULL);
CREATE TABLE stock_movements (id INTEGER NOT NULL PRIMARY KEY, product_id INTEGER NOT NULL REFERENCES products (id),
  batch_id INTEGER REFERENCES product_batches (id), movement_type VARCHAR(30) NOT NULL,
  quantity NUMERIC(10, 3) NOT NULL, reference_type VARCHAR(30) NOT NULL, created_at DATETIME NOT NULL);

INSERT INTO users VALUES (1, 'Owner', 'admin', 'h', 'admin', 1, '2023-05-01 08:00:00.000000');
INSERT INTO categories VALUES (4, 'Bakery');
INSERT INTO suppliers VALUES (2, 'Mill', 1);
INSERT INTO products (id, barcode, name, category_id, buy_price, price, stock, min_stock, unit, is_weighted,
  expiry_date, is_active, created_at, updated_at) VALUES
  (3, '6291041500213', 'Bread', 4, 1.2, 2.5, 3, 5, 'piece', 0, NULL, 1, '2023-05-01 08:00:00.000000', NULL),
  (7, '111', 'Milk', NULL, 2, 4.75, 0, 2, NULL, 0, '2026-01-01 00:00:00.000000', 1, NULL, NULL),
  (12, '222', 'Rice', 4, 5, 7, 40, 5, 'kg', 0, NULL, 0, NULL, NULL);
INSERT INTO product_barcodes VALUES (1, 3, 'X1', NULL), (2, 3, 'X2', NULL), (5, 7, 'X3', NULL);
INSERT INTO sessions VALUES (1, 1, 'tok', 0, '2023-05-01 08:00:00.000000');
INSERT INTO invoices VALUES (1, 1, 'cash', 7.25, 7.25, 0, '2023-05-02 10:00:00.000000');
INSERT INTO invoice_items VALUES (1, 1, 3, 1, 2.5, 2.5), (2, 1, 7, 1, 4.75, 4.75);
INSERT INTO purchases VALUES (1, 2, 'P-1', 1);
INSERT INTO purchase_items VALUES (1, 1, 12, 40);
INSERT INTO product_batches VALUES (1, 12, 1, NULL, 40), (2, 3, NULL, '2023-05-09 00:00:00.000000', 3);
INSERT INTO stock_movements VALUES (1, 12, 1, 'purchase', 40, 'purchase', '2023-05-01 09:00:00.000000'),
  (2, 3, 2, 'sale', 1, 'invoice', '2023-05-02 10:00:00.000000');
)";
}

// Gives each test its own directory and database file, with helpers that turn the file's state
// into values that can be compared.
class SchemaUpgradeTest : public ::testing::Test {
 protected:
  SchemaUpgradeTest() {
    std::random_device rd;
    // The process id and a random number keep test processes that run at the same time out of each
    // other's directories.
    dir_ = fs::temp_directory_path() / ("zentill-upgrade-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
    file_ = dir_ / "zentill.db";
  }
  ~SchemaUpgradeTest() override {
    // The engine goes first, so that its connections are closed before their files are deleted.
    // The `error_code` overload keeps a failed removal from throwing out of the destructor, which
    // would end the test program.
    engine_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Uses a connection of its own that closes on return, so the engine opened later finds a
  // finished file and not one still being written.
  void write_legacy_file(bool with_name_en = true) {
    db::ConnectionOptions options;
    // WAL mode is stored in the file and outlasts this connection; foreign key enforcement belongs
    // to the connection alone. SQLite ignores a change to enforcement inside a transaction, so it
    // is set before the BEGIN below.
    options.pragmas = {"PRAGMA journal_mode=WAL", "PRAGMA foreign_keys=ON"};
    db::Connection connection(file_, options);
    connection.exec("BEGIN;" + legacy_script(with_name_en) + "COMMIT;");
  }

  // Opens the engine on first use, and again after `close_engine`, on whatever file is at the path
  // by then.
  db::Engine& engine() {
    if (!engine_) engine_.emplace(file_, database::sqlite_connection_options());
    return *engine_;
  }
  void close_engine() { engine_.reset(); }

  // The whole file as text: every schema entry and every row, values quoted with their kind.
  std::string dump(const std::set<std::string>& only_tables = {}) {
    db::Session s = engine().session();
    std::string out;
    std::vector<std::string> tables;
    // Sorting by type and name makes the text independent of the order in which entries were
    // created, so files built along different routes can be compared. The indexes SQLite makes for
    // UNIQUE constraints have no SQL, hence the `coalesce`.
    for (const db::Row& row :
         s.query("SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_master ORDER BY type, name")) {
      const auto table = row.get<std::string>(2);
      // The filter looks at the table an entry belongs to, not at its own name, so an index added
      // to a chosen table is in the dump too.
      if (!only_tables.empty() && !only_tables.count(table)) continue;
      out += row.get<std::string>(0) + " " + row.get<std::string>(1) + ": " + row.get<std::string>(3) + "\n";
      if (row.get<std::string>(0) == "table") tables.push_back(table);
    }
    for (const std::string& table : tables) {
      std::string select;
      for (const db::Row& column : s.query("SELECT name FROM pragma_table_info(?1)", table)) {
        // Builds one expression such as `quote("id") || '|' || quote("barcode")`. `quote` writes a
        // null as the word NULL and puts text in quotes; joining the bare columns would make the
        // whole row null as soon as one value was, and would hide the difference between 1 and
        // '1'.
        select += (select.empty() ? "quote(\"" : " || '|' || quote(\"") + column.get<std::string>(0) + "\")";
      }
      for (const db::Row& row : s.query("SELECT " + select + " FROM \"" + table + "\" ORDER BY rowid")) {
        out += table + ": " + row.get<std::string>(0) + "\n";
      }
    }
    s.commit();
    return out;
  }

  // Keeps just the row lines of the dump. Schema lines start with "table" or "index" and so do not
  // match the prefix, even for the same table. An empty table gives an empty string.
  std::string rows_of(const std::string& table) {
    const std::string all = dump({table});
    std::string rows;
    std::size_t at = 0;
    const std::string prefix = table + ": ";
    while (at < all.size()) {
      // Each piece of the dump ends with a newline, so the search finds one for every line, the
      // last included.
      const std::size_t end = all.find('\n', at);
      const std::string line = all.substr(at, end - at);
      if (line.rfind(prefix, 0) == 0) rows += line + "\n";
      at = end + 1;
    }
    return rows;
  }

  // Reads the main database file alone. Changes still in the WAL are not in it, so the engine has
  // to be closed before the bytes are compared.
  std::string file_bytes() {
    std::ifstream in(file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::map<std::string, std::string> column_types(const std::string& table) {
    db::Session s = engine().session();
    std::map<std::string, std::string> out;
    // `notnull` is quoted because SQLite also reads it as an operator. The legacy barcode column
    // comes out as "VARCHAR(100) NOT NULL".
    for (const db::Row& row : s.query("SELECT name, type, \"notnull\" FROM pragma_table_info(?1)", table)) {
      out[row.get<std::string>(0)] = row.get<std::string>(1) + (row.get<bool>(2) ? " NOT NULL" : "");
    }
    s.commit();
    return out;
  }

  bool has_index(const std::string& name) {
    db::Session s = engine().session();
    const bool found =
        s.scalar<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?1", name) == 1;
    s.commit();
    return found;
  }

  std::vector<std::string> foreign_key_check() {
    db::Session s = engine().session();
    std::vector<std::string> out;
    for (const db::Row& row : s.query("PRAGMA foreign_key_check")) {
      out.push_back(row.get<std::string>(0) + " -> " + row.get<std::string>(2));
    }
    s.commit();
    return out;
  }

  bool enforcement_on() {
    // Enforcement is a setting of the connection, so this asks one from the engine's pool, where a
    // connection left switched off by the upgrade could turn up again.
    db::PooledConnection c = engine().connect();
    db::Statement st = c->prepare("PRAGMA foreign_keys");
    return st.step() && st.get<bool>(0);
  }

  fs::path dir_;
  fs::path file_;
  std::optional<db::Engine> engine_;
};

// Has to name the same twelve tables as `legacy_script`; a table missing here would drop out of
// the comparison made with the upgrade switched off.
const std::set<std::string> kLegacyTables = {"users",          "categories",    "suppliers", "products",
                                             "product_barcodes", "sessions",    "invoices",  "invoice_items",
                                             "purchases",      "purchase_items", "product_batches", "stock_movements"};

// Includes `invoice_return_items` and `stock_count_items`, which the legacy file lacks, so the
// reference check also covers tables added by the upgrade.
const std::vector<std::string> kProductChildren = {"product_barcodes", "invoice_items",   "invoice_return_items",
                                                   "purchase_items",   "product_batches", "stock_movements",
                                                   "stock_count_items"};

// Replacing a table others refer to has two dangers in SQLite: dropping it under enforcement
// deletes its rows and cascades into `product_barcodes`, and renaming it can redirect the
// children's references. The row comparisons watch for the first, the foreign key lists for the
// second.
TEST_F(SchemaUpgradeTest, LegacyProductsAreRebuiltWithIdsAndChildrenIntact) {
  write_legacy_file();
  std::map<std::string, std::string> children_before;
  for (const char* table : {"product_barcodes", "invoice_items", "purchase_items", "product_batches",
                                   "stock_movements"}) {
    children_before[table] = rows_of(table);
  }
  // The inner query puts the rows in id order before they are joined into one string. A barcode
  // whose product was lost would vanish from the text, and a renumbered product would show under
  // the wrong name.
  const std::string barcodes_joined =
      "SELECT group_concat(b.barcode || '=' || p.name, ',') FROM "
      "(SELECT * FROM product_barcodes ORDER BY id) b JOIN products p ON p.id = b.product_id";
  const std::string lines_joined =
      "SELECT group_concat(i.id || '=' || p.name, ',') FROM "
      "(SELECT * FROM invoice_items ORDER BY id) i JOIN products p ON p.id = i.product_id";
  auto joined = [&](const std::string& sql) {
    db::Session s = engine().session();
    auto text = s.scalar<std::string>(sql);
    s.commit();
    return text;
  };
  // The same two strings are expected after the upgrade, so this confirms that the starting point
  // and the queries themselves are right.
  EXPECT_EQ(joined(barcodes_joined), "X1=Bread,X2=Bread,X3=Milk");
  EXPECT_EQ(joined(lines_joined), "1=Bread,2=Milk");

  ASSERT_NO_THROW(schema_upgrade::prepare_database(engine(), true));

  // Every row of the other tables is untouched and still finds its product.
  for (const auto& [table, rows] : children_before) EXPECT_EQ(rows_of(table), rows) << table;
  EXPECT_EQ(joined(barcodes_joined), "X1=Bread,X2=Bread,X3=Milk");
  EXPECT_EQ(joined(lines_joined), "1=Bread,2=Milk");
  EXPECT_TRUE(foreign_key_check().empty());

  {
    db::Session s = engine().session();
    for (const std::string& table : kProductChildren) {
      // A set holding exactly "products" rules out both a reference that was lost, which would
      // leave it empty, and one that still points at a table used during the rebuild.
      std::set<std::string> parents;
      for (const db::Row& row : s.query("SELECT \"table\", \"from\" FROM pragma_foreign_key_list(?1)", table)) {
        if (row.get<std::string>(1) == "product_id") parents.insert(row.get<std::string>(0));
      }
      EXPECT_EQ(parents, std::set<std::string>{"products"}) << table;
    }
    // No reference anywhere names a table that is gone.
    EXPECT_EQ(s.scalar<std::int64_t>("SELECT count(*) FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
                                     "WHERE m.type = 'table' AND f.\"table\" NOT IN "
                                     "(SELECT name FROM sqlite_master WHERE type = 'table')"),
              0);
    s.commit();
  }

  // The products table has today's shape and every old row with its id.
  const auto types = column_types("products");
  // Before the upgrade this column was NOT NULL and both stock columns were INTEGER.
  EXPECT_EQ(types.at("barcode"), "VARCHAR(100)");
  EXPECT_EQ(types.at("stock"), "NUMERIC(10, 3)");
  EXPECT_EQ(types.at("min_stock"), "NUMERIC(10, 3)");
  EXPECT_EQ(types.at("is_sellable"), "BOOLEAN");
  // The legacy table has 16 columns with `name_en`; `is_sellable`, `track_expiry`, `track_batch`
  // and `default_supplier_id` make 20.
  EXPECT_EQ(types.size(), 20u);
  {
    db::Session s = engine().session();
    std::vector<std::int64_t> ids;
    for (const db::Row& row : s.query("SELECT id FROM products ORDER BY id")) ids.push_back(row.get<std::int64_t>(0));
    EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 7, 12}));
    const auto bread = models::find<models::Product>(s, 3).value();
    EXPECT_EQ(bread.barcode, "6291041500213");
    EXPECT_EQ(bread.stock->to_string(), "3.000");
    EXPECT_EQ(bread.min_stock->to_string(), "5.000");
    EXPECT_EQ(bread.price.to_string(), "2.50");
    EXPECT_EQ(bread.is_sellable, true);
    EXPECT_EQ(bread.track_expiry, false);
    EXPECT_EQ(bread.created_at, *time::parse_timestamp("2023-05-01 08:00:00"));
    const auto milk = models::find<models::Product>(s, 7).value();
    EXPECT_EQ(milk.track_expiry, true);  // it has an expiry date
    EXPECT_EQ(milk.track_batch, false);
    EXPECT_EQ(milk.default_supplier_id, std::nullopt);
    // Rice was stored as inactive, so a rebuild that filled `is_active` with a default would be
    // caught here.
    EXPECT_EQ(models::find<models::Product>(s, 12)->is_active, false);
    s.commit();
  }

  // The later columns and indexes of the other tables, and the composite product indexes at once.
  const auto invoice_types = column_types("invoices");
  EXPECT_EQ(invoice_types.at("invoice_sent_to_telegram"), "BOOLEAN");
  EXPECT_EQ(invoice_types.at("invoice_telegram_sent_at"), "DATETIME");
  EXPECT_EQ(invoice_types.at("invoice_telegram_delivery_status"), "VARCHAR(20)");
  const auto session_types = column_types("sessions");
  EXPECT_EQ(session_types.at("mobile_bootstrap_token"), "VARCHAR(255)");
  EXPECT_EQ(session_types.at("mobile_bootstrap_expires_at"), "DATETIME");
  // The first two were already in the old file. SQLite drops a table's indexes along with the
  // table, so the rebuild has to create them again.
  for (const char* index :
       {"idx_products_barcode", "idx_products_is_active", "idx_products_is_sellable", "idx_products_default_supplier",
        "idx_products_active_sellable_name", "idx_products_category_active", "idx_invoices_cancelled_created",
        "idx_invoices_cashier_created", "idx_invoices_payment_created", "idx_stock_movements_product_created",
        "idx_stock_movements_created", "idx_product_batches_product_available_expiry",
        "idx_sessions_mobile_bootstrap_token"}) {
    EXPECT_TRUE(has_index(index)) << index;
  }
  EXPECT_TRUE(enforcement_on());

  // A second start changes nothing.
  const std::string after_first = dump();
  ASSERT_NO_THROW(schema_upgrade::prepare_database(engine(), true));
  EXPECT_EQ(dump(), after_first);

  // Enforcement is back on, and the references resolve: a product still sold cannot be deleted,
  // and a product without a barcode can now be stored.
  {
    db::Session s = engine().session();
    try {
      // Bread is still referred to by an invoice line, a batch and a stock movement, none of which
      // cascade.
      s.exec("DELETE FROM products WHERE id = 3");
      ADD_FAILURE() << "a sold product was deleted";
    } catch (const db::Error& e) {
      EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_FOREIGNKEY);
    }
    // The refused statement leaves the transaction open, so it is ended before the insert starts a
    // new one.
    s.rollback();
    models::Product loose{.name = "Loose dates", .price = Decimal::parse("9.5"), .is_weighted = true};
    EXPECT_NO_THROW(models::insert(s, loose));
    // SQLite hands out one more than the highest id in the table, here 12 + 1.
    EXPECT_EQ(loose.id, 13);
    s.commit();
  }
}

TEST_F(SchemaUpgradeTest, WithTheSwitchOffAnOlderFileKeepsItsShape) {
  write_legacy_file();
  const std::string before = dump();
  ASSERT_NO_THROW(schema_upgrade::prepare_database(engine(), false));
  // Limited to the legacy tables because new tables are expected; an index added to an old table
  // would still make the texts differ.
  EXPECT_EQ(dump(kLegacyTables), before);
  // Only the tables the file lacked were added.
  db::Session s = engine().session();
  // The twelve legacy tables and eight new ones.
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), 20);
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT \"notnull\" FROM pragma_table_info('products') WHERE name = 'barcode'"), 1);
  s.commit();
}

// The failure has to leave no partial upgrade behind, which is checked twice: by content through
// the dump and by the bytes of the file.
TEST_F(SchemaUpgradeTest, AFileThatCannotBeRebuiltStopsTheStartAndStaysAsItWas) {
  write_legacy_file(/*with_name_en=*/false);
  // Taken before `dump` opens the engine, so these are the bytes as the legacy writer left them.
  const std::string bytes = file_bytes();
  const std::string before = dump();
  try {
    schema_upgrade::prepare_database(engine(), true);
    FAIL() << "the start went on";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("name_en"), std::string::npos) << e.what();
  }
  EXPECT_EQ(dump(), before);  // no column, index or table was added either
  EXPECT_TRUE(enforcement_on());
  // When the last connection closes, SQLite moves what the WAL holds into the main file, so a
  // committed change could not escape the byte comparison.
  close_engine();
  EXPECT_EQ(file_bytes(), bytes);
}

// Calls the inner step directly, without the preparation `prepare_database` makes, to show that it
// checks enforcement itself before it touches products.
TEST_F(SchemaUpgradeTest, RebuildRefusesWhileEnforcementIsOn) {
  write_legacy_file();
  const std::string before = dump();
  {
    db::PooledConnection c = engine().connect();
    // Inside a transaction SQLite ignores an attempt to switch enforcement off, so the step cannot
    // get round the condition and has to throw.
    c->exec("BEGIN IMMEDIATE");
    EXPECT_THROW(schema_upgrade::detail::_ensure_sqlite_compatibility_schema(*c), std::runtime_error);
    // The connection goes back to the pool at the end of the block and must not take an open
    // transaction with it.
    c->exec("ROLLBACK");
  }
  EXPECT_EQ(dump(), before);
  // These rows are spelled out because their cascading reference makes them the first to be lost
  // if products were dropped under enforcement.
  EXPECT_EQ(rows_of("product_barcodes"),
            "product_barcodes: 1|3|'X1'|NULL\nproduct_barcodes: 2|3|'X2'|NULL\nproduct_barcodes: 5|7|'X3'|NULL\n");
}

TEST_F(SchemaUpgradeTest, ReferencesAlreadyDanglingDoNotStopTheRebuild) {
  write_legacy_file();
  {
    db::Connection c(file_);  // enforcement off, as an old writer may have had it
    // Product 99 does not exist. The null batch is no violation, so the file has exactly one
    // dangling reference.
    c.exec("INSERT INTO stock_movements VALUES (9, 99, NULL, 'sale', 1, 'invoice', '2023-05-03 10:00:00.000000')");
  }
  ASSERT_NO_THROW(schema_upgrade::prepare_database(engine(), true));
  // The old violation is still there and no other has joined it: the rebuild neither repairs such
  // rows nor takes them for damage of its own.
  EXPECT_EQ(foreign_key_check(), std::vector<std::string>{"stock_movements -> products"});
  EXPECT_EQ(column_types("products").at("stock"), "NUMERIC(10, 3)");
}

// The indexes the queries rely on come with a new file whether or not the upgrade step runs, and
// the two files have the same schema, entry by entry.
TEST_F(SchemaUpgradeTest, AFreshFileHasEveryIndexWithOrWithoutTheUpgrade) {
  std::set<std::string> defined;
  for (const models::TableSchema& table : models::tables()) {
    for (const models::IndexSchema& index : table.indexes) defined.insert(std::string(index.name));
  }
  std::map<bool, std::string> schema_of;
  for (const bool upgrade : {false, true}) {
    SCOPED_TRACE(upgrade ? "with the upgrade" : "without the upgrade");
    close_engine();
    // The WAL and shared memory files belong to the database just removed and must not be left for
    // the new one. Removing a file that is not there is no error, which covers the first pass.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file_.string() + suffix);
    ASSERT_NO_THROW(schema_upgrade::prepare_database(engine(), upgrade));
    std::set<std::string> found;
    {
      db::Session s = engine().session();
      // Indexes without SQL are those SQLite makes for UNIQUE constraints; the model definitions
      // do not list them by name.
      for (const db::Row& row : s.query("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL")) {
        found.insert(row.get<std::string>(0));
      }
      s.commit();
    }
    EXPECT_EQ(found, defined);
    // The comparison above would still hold if an index vanished from the model definitions, since
    // both sets would lose it. This fixed list would not.
    for (const char* index :
         {"idx_products_active_sellable_name", "idx_products_category_active", "idx_invoices_cancelled_created",
          "idx_invoices_cashier_created", "idx_invoices_payment_created", "idx_stock_movements_product_created",
          "idx_stock_movements_created", "idx_product_batches_product_available_expiry",
          "idx_product_barcodes_product_id", "idx_sessions_mobile_bootstrap_token"}) {
      EXPECT_TRUE(has_index(index)) << index;
    }
    // The dump holds rows as well as schema, so the two new files also have to agree in any data
    // they start with.
    schema_of[upgrade] = dump();
  }
  EXPECT_EQ(schema_of[false], schema_of[true]);
}

// An older table that lacks a column of a defined index keeps its rows and goes without that
// index; the upgraded file then asks for no further change.
TEST_F(SchemaUpgradeTest, AnIndexOverAColumnTheFileLacksIsLeftOut) {
  write_legacy_file();
  ASSERT_NO_THROW(schema_upgrade::prepare_database(engine(), true));
  EXPECT_FALSE(has_index("idx_purchases_status"));  // the early purchases table has no status
  // The early purchases table does have `supplier_id`, so leaving out one index must not cost the
  // table its others.
  EXPECT_TRUE(has_index("idx_purchases_supplier_id"));
  EXPECT_TRUE(has_index("idx_stock_movements_product_created"));
  db::PooledConnection c = engine().connect();
  // The index left out must not count as work to do, or each start would find this file in need of
  // a change it cannot make.
  EXPECT_FALSE(schema_upgrade::detail::_database_needs_changes(*c, true));
}

// On a file already in today's shape, the upgrade sets `track_expiry` for products that have an
// expiry date and does nothing else.
TEST_F(SchemaUpgradeTest, CurrentFileOnlyGetsTheExpiryBackfill) {
  ASSERT_NO_THROW(schema_upgrade::prepare_database(engine(), true));
  {
    db::Session s = engine().session();
    // `track_expiry` is not set here although there is a date, which is the state the backfill
    // looks for; Salt has no date and must stay at 0.
    models::Product dated{.name = "Yoghurt", .price = Decimal::from_int(3),
                          .expiry_date = *time::parse_timestamp("2026-02-01 00:00:00")};
    models::insert(s, dated);
    models::Product plain{.name = "Salt", .price = Decimal::from_int(1)};
    models::insert(s, plain);
    s.commit();
  }
  const std::string before = dump();
  ASSERT_NO_THROW(schema_upgrade::prepare_database(engine(), true));
  const std::string after = dump();
  EXPECT_NE(after, before);
  {
    db::Session s = engine().session();
    EXPECT_EQ(s.scalar<std::string>("SELECT group_concat(name || '=' || track_expiry, ',') FROM "
                                    "(SELECT * FROM products ORDER BY id)"),
              "Yoghurt=1,Salt=0");
    // Takes the backfilled value back by hand. If the upgrade had also changed another column,
    // such as `updated_at`, the dump would not return to its earlier text.
    s.exec("UPDATE products SET track_expiry = 0 WHERE name = 'Yoghurt'");
    s.commit();
  }
  EXPECT_EQ(dump(), before);  // the backfill was the only change
  // The first call repeats the backfill just undone and the second finds nothing left to do, so
  // both together must end at the same text as before.
  ASSERT_NO_THROW(schema_upgrade::prepare_database(engine(), true));
  ASSERT_NO_THROW(schema_upgrade::prepare_database(engine(), true));
  EXPECT_EQ(dump(), after);
}

}  // namespace
