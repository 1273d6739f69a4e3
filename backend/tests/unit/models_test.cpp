/*
 * Checks the row structs and table creation of the store against a real SQLite file in a temporary
 * directory. The fixture gives a test its own engine; a test creates the tables through it, writes
 * rows with the insert and update helpers, and reads them back with find, read_row or plain SQL.
 * Commit and rollback matter throughout: a refused statement is followed by a rollback, so
 * whatever a test still needs must be committed before it. Times come from a pinned clock, which
 * lets stored timestamps be compared exactly. The last part needs no database and checks the texts
 * of the enums in both directions.
 */
#include "store/models.hpp"

#include "store/database.hpp"
#include "framework/db/codec.hpp"
#include "framework/time/zone.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace zentill;
using namespace std::chrono;
using decimal::Decimal;

namespace {

// 09:00 on 1 March 2025, the instant the pinned clocks start from. Stored timestamps are compared
// with it for equality, so a test that checks them must hold a ScopedClock while it inserts.
const time::Timestamp kT0 = sys_days{year{2025} / March / 1} + 9h;

// gtest builds a new fixture object for each test, so no test sees rows or tables left by another
// one.
class ModelsTest : public ::testing::Test {
 protected:
  // The process id and a random number together keep the directories of test programs running at
  // the same time apart.
  ModelsTest() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("zentill-models-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
    // Comes after create_directories because SQLite can create a missing database file but not a
    // missing directory.
    engine_.emplace(dir_ / "shop.db", database::sqlite_connection_options());
  }
  ~ModelsTest() override {
    // The engine goes first, so that the database file is no longer in use when its directory is
    // deleted.
    engine_.reset();
    // With an error_code, remove_all reports a failure instead of throwing it; an exception
    // leaving a destructor would end the whole test program.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Commits the new tables before handing the session over. Tests roll back after refused
  // statements, and an uncommitted schema would vanish with the first rollback.
  db::Session create_all() {
    db::Session s = engine_->session();
    models::create_missing_tables(s);
    s.commit();
    return s;
  }

  // name -> (type, sql) of every schema object SQLite did not make itself.
  std::map<std::string, std::pair<std::string, std::string>> schema(db::Session& s) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    // The filter drops names such as sqlite_autoindex_users_1, the indexes SQLite makes by itself
    // for UNIQUE and PRIMARY KEY constraints.
    for (const db::Row& row : s.query("SELECT name, type, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'")) {
      // The type and the owning table are joined into one text, for example "index on suppliers",
      // so an index that moved to another table would also show up as a difference. The sql column
      // can be NULL in sqlite_master, hence the optional read.
      out[row.get<std::string>(0)] = {row.get<std::string>(1) + " on " + row.get<std::string>(2),
                                      row.get<std::optional<std::string>>(3).value_or("")};
    }
    // Ends the read here, so the helper leaves no transaction open for its caller.
    s.commit();
    return out;
  }

  fs::path dir_;
  // Optional for two reasons: the engine can only be built once the constructor has made the
  // directory, and the destructor must be able to drop it before the directory goes.
  std::optional<db::Engine> engine_;
};

// Runs f and turns a db::Error into its code; an exception of another type passes through and
// fails the test. Callers compare the result with extended codes such as SQLITE_CONSTRAINT_UNIQUE,
// so e.code() has to carry the extended code and not just the general SQLITE_CONSTRAINT.
int constraint_code(const std::function<void()>& f) {
  try {
    f();
  } catch (const db::Error& e) {
    return e.code();
  }
  // Reached when f did not throw. A statement that was wrongly accepted then yields SQLITE_OK,
  // which differs from the expected constraint code and fails the check.
  return SQLITE_OK;
}

// Compares the whole schema at once, then creates the tables a second time to show that the second
// run changes nothing.
TEST_F(ModelsTest, FreshFileHoldsTheTwentyTablesWithTheirNamedIndexes) {
  // Table name to the names of its indexes. An empty set means the table has no named index.
  // Adding a table or an index to the models requires an entry here.
  const std::map<std::string, std::set<std::string>> expected = {
      {"users", {}},
      {"sessions", {"idx_sessions_token", "idx_sessions_user_id", "idx_sessions_mobile_bootstrap_token"}},
      {"categories", {}},
      {"suppliers", {"idx_suppliers_name", "idx_suppliers_is_active"}},
      {"products",
       {"idx_products_barcode", "idx_products_is_active", "idx_products_is_sellable", "idx_products_default_supplier",
        "idx_products_active_sellable_name", "idx_products_category_active",
        "idx_products_category_active_sellable_name"}},
      {"product_barcodes", {"idx_product_barcodes_barcode", "idx_product_barcodes_product_id"}},
      {"customers", {"idx_customers_phone_number", "idx_customers_telegram_status"}},
      {"store_profiles", {"idx_store_profiles_store_id"}},
      {"system_settings", {}},
      {"invoices",
       {"idx_invoices_created_at", "idx_invoices_cashier_id", "idx_invoices_is_cancelled", "idx_invoices_is_paid",
        "idx_invoices_cancelled_created", "idx_invoices_cashier_created", "idx_invoices_payment_created",
        "idx_invoices_cancelled_created_cover"}},
      {"invoice_items", {"idx_invoice_items_invoice_id", "idx_invoice_items_product_id", "idx_invoice_items_invoice_cover"}},
      {"invoice_item_batch_allocations",
       {"idx_invoice_item_batch_allocations_item_id", "idx_invoice_item_batch_allocations_batch_id"}},
      {"invoice_returns", {"idx_returns_invoice_id", "idx_returns_cashier_id", "idx_returns_created_at"}},
      {"invoice_return_items", {"idx_return_items_return_id", "idx_return_items_product_id", "idx_return_items_invoice_item_id"}},
      {"purchases",
       {"idx_purchases_supplier_id", "idx_purchases_purchase_date", "idx_purchases_status", "idx_purchases_invoice_number"}},
      {"purchase_items", {"idx_purchase_items_purchase_id", "idx_purchase_items_product_id"}},
      {"product_batches",
       {"idx_product_batches_product_id", "idx_product_batches_expiry_date", "idx_product_batches_status",
        "idx_product_batches_product_available_expiry"}},
      {"stock_movements",
       {"idx_stock_movements_product_id", "idx_stock_movements_batch_id", "idx_stock_movements_created_at",
        "idx_stock_movements_reference", "idx_stock_movements_product_created", "idx_stock_movements_created"}},
      {"stock_counts", {"idx_stock_counts_count_date", "idx_stock_counts_status"}},
      {"stock_count_items", {"idx_stock_count_items_stock_count_id", "idx_stock_count_items_product_id"}},
  };
  db::Session s = create_all();

  std::map<std::string, std::set<std::string>> found;
  // The bare found[...] is enough to insert an empty set, so tables without a named index still
  // take part in the comparison. This query has no sqlite_ filter: an AUTOINCREMENT column would
  // make SQLite add its sqlite_sequence table and the test would fail.
  for (const db::Row& row : s.query("SELECT name FROM sqlite_master WHERE type = 'table'")) found[row.get<std::string>(0)];
  for (const db::Row& row : s.query("SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'")) {
    found[row.get<std::string>(1)].insert(row.get<std::string>(0));
  }
  // Map equality works in both directions: a missing table or index fails, and so does one that is
  // not listed.
  EXPECT_EQ(found, expected);
  // The comparison above covers names only. This looks at the columns of one two-column index;
  // SQLite keeps the text of the statement, so column order and spacing count too.
  EXPECT_EQ(s.scalar<std::string>("SELECT sql FROM sqlite_master WHERE name = 'idx_stock_movements_reference'"),
            "CREATE INDEX idx_stock_movements_reference ON stock_movements (reference_type, reference_id)");
  s.commit();

  // Snapshot of the definitions as well as the names, taken before the second run.
  const auto before = schema(s);
  // The returned list holds the tables made by this call, so it is empty when they all exist
  // already.
  EXPECT_TRUE(models::create_missing_tables(s).empty());
  s.commit();
  EXPECT_EQ(schema(s), before);
}

// Starts from a hand-made suppliers table that has only two columns and expects it to survive as
// it is.
TEST_F(ModelsTest, AnExistingTableAndItsIndexesAreLeftAlone) {
  {
    // The inner block ends this session after the commit, so the session below meets the table as
    // already stored.
    db::Session s = engine_->session();
    s.exec("CREATE TABLE suppliers (id INTEGER PRIMARY KEY, name TEXT)");
    s.commit();
  }
  db::Session s = engine_->session();
  const auto created = models::create_missing_tables(s);
  s.commit();
  // Twenty tables less the one that was there: 20 - 1 = 19.
  EXPECT_EQ(created.size(), 19u);
  EXPECT_EQ(std::count(created.begin(), created.end(), "suppliers"), 0);
  // The stored statement is unchanged, so no column was added to bring the old table up to the
  // struct.
  EXPECT_EQ(s.scalar<std::string>("SELECT sql FROM sqlite_master WHERE name = 'suppliers'"),
            "CREATE TABLE suppliers (id INTEGER PRIMARY KEY, name TEXT)");
  // Indexes come only with the table they belong to. One of the suppliers indexes is named after
  // is_active, a column this old table does not have.
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE tbl_name = 'suppliers' AND type = 'index'"), 0);
}

// Table creation must not commit by itself, because the caller may want to combine it with other
// work and undo both.
TEST_F(ModelsTest, CreationBelongsToTheCallersTransaction) {
  db::Session s = engine_->session();
  s.begin_write();
  EXPECT_EQ(models::create_missing_tables(s).size(), 20u);
  // SQLite's CREATE statements are part of the transaction, so the rollback takes the twenty
  // tables and their indexes away again.
  s.rollback();
  // No name filter here: the file must hold no schema object at all. A commit inside
  // create_missing_tables would leave a count above 0.
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT count(*) FROM sqlite_master"), 0);
}

// The row structs and the created tables name the same columns in the same order.
template <class T>
void expect_columns_match(db::Session& s) {
  // Builds the same form that select_list returns, such as "id, name, icon, color" for a category,
  // in the order the table declares its columns.
  std::string names;
  for (const db::Row& row : s.query("SELECT name FROM pragma_table_info(?1)", T::kTable)) {
    names += (names.empty() ? "" : ", ") + row.get<std::string>(0);
  }
  // The order matters as much as the names, since read_row takes columns by position. The table
  // name is added to the message because one test runs this for many structs, and EXPECT lets the
  // remaining ones continue.
  EXPECT_EQ(models::select_list<T>(), names) << T::kTable;
}

// A new row struct needs its own line here; nothing in this test finds structs by itself.
TEST_F(ModelsTest, RowStructsMatchTheTables) {
  db::Session s = create_all();
  using namespace models;
  expect_columns_match<User>(s);
  // This is models::Session, the row of a cashier's session, while the argument s is a
  // db::Session.
  expect_columns_match<Session>(s);
  expect_columns_match<Category>(s);
  expect_columns_match<Supplier>(s);
  expect_columns_match<Product>(s);
  expect_columns_match<ProductBarcode>(s);
  expect_columns_match<Customer>(s);
  expect_columns_match<StoreProfile>(s);
  expect_columns_match<SystemSetting>(s);
  expect_columns_match<Invoice>(s);
  expect_columns_match<InvoiceItem>(s);
  expect_columns_match<InvoiceItemBatchAllocation>(s);
  expect_columns_match<InvoiceReturn>(s);
  expect_columns_match<InvoiceReturnItem>(s);
  expect_columns_match<Purchase>(s);
  expect_columns_match<PurchaseItem>(s);
  expect_columns_match<ProductBatch>(s);
  expect_columns_match<StockMovement>(s);
  expect_columns_match<StockCount>(s);
  expect_columns_match<StockCountItem>(s);
  // With an alias, the prefix goes on each column, which lets the list be used in a join where two
  // tables share column names.
  EXPECT_EQ(models::select_list<Category>("c"), "c.id, c.name, c.icon, c.color");
}

// Defaults are filled in by models::insert and not by DEFAULT clauses. Code that writes rows with
// its own SQL has to supply the values itself.
TEST_F(ModelsTest, DefaultsAreTheProgramsNotTheSchemas) {
  db::Session s = create_all();
  // Joins each table in sqlite_master with its own column list and counts the columns that carry a
  // default. One DEFAULT clause anywhere would make the count 1.
  EXPECT_EQ(s.scalar<std::int64_t>(
                "SELECT count(*) FROM sqlite_master m, pragma_table_info(m.name) c "
                "WHERE m.type = 'table' AND c.dflt_value IS NOT NULL"),
            0);
  // A row written by other means gets NULL where the program would have filled a default.
  s.exec("INSERT INTO users (name, username, hashed_password) VALUES ('x', 'raw', 'h')");
  // Both columns are read as optional so that NULL can be told from an empty text or from false.
  auto raw = s.query_one<std::optional<std::string>, std::optional<bool>>(
      "SELECT role, is_active FROM users WHERE username = 'raw'");
  EXPECT_EQ(std::get<0>(*raw), std::nullopt);
  EXPECT_EQ(std::get<1>(*raw), std::nullopt);
  s.commit();
}

// Sets only the fields without a default, inserts, and reads the stored rows back, so the values
// checked are the ones in the database and not the ones in the struct.
TEST_F(ModelsTest, InsertFillsTheDefaults) {
  db::Session s = create_all();
  // Pins the clock that fills created_at and updated_at; without it they could not be compared
  // with a fixed instant.
  tz::ScopedClock clock(kT0);

  models::User user;
  user.name = "Cashier";
  user.username = "c1";
  user.hashed_password = "$2b$12$hash";
  const auto user_id = models::insert(s, user);
  // insert returns the new id and also writes it into the struct. The calls to find below depend
  // on the second part, for example with product.id.
  EXPECT_EQ(user.id, user_id);

  models::Product product;
  product.name = "Bread";
  product.price = Decimal::parse("3.50");
  models::insert(s, product);

  models::Invoice invoice;
  invoice.cashier_id = user_id;
  models::insert(s, invoice);

  models::StoreProfile store{.store_id = "zentill-0123456789ab", .store_name = "S", .country = "PS", .currency = "ILS",
                             .store_type = "supermarket"};
  models::insert(s, store);
  s.commit();

  const auto u = models::find<models::User>(s, user_id).value();
  EXPECT_EQ(u.role, "cashier");
  EXPECT_EQ(u.is_active, true);
  EXPECT_EQ(u.created_at, kT0);

  const auto p = models::find<models::Product>(s, product.id).value();
  EXPECT_EQ(p.unit, "قطعة");
  // Quantities carry three decimals and money two, so a default of 5 reads as "5.000" and a price
  // of 0 as "0.00". Fields reached with -> are optional in the struct, the others are plain
  // values.
  EXPECT_EQ(p.min_stock->to_string(), "5.000");
  EXPECT_EQ(p.stock->to_string(), "0.000");
  EXPECT_EQ(p.buy_price->to_string(), "0.00");
  EXPECT_EQ(p.price.to_string(), "3.50");
  // Barcode has no default: left unset it stays NULL and does not become an empty text, which
  // matters because the column is unique.
  EXPECT_EQ(p.barcode, std::nullopt);
  EXPECT_EQ(p.is_sellable, true);
  EXPECT_EQ(p.is_weighted, false);
  EXPECT_EQ(p.created_at, kT0);
  EXPECT_EQ(p.updated_at, kT0);

  const auto i = models::find<models::Invoice>(s, invoice.id).value();
  EXPECT_EQ(i.payment_method, "cash");
  // Six amounts share one default, and the loop checks them together.
  for (const auto& money : {i.total, i.discount, i.tax_rate, i.tax_amount, i.final_total, i.returned_amount}) {
    EXPECT_EQ(money->to_string(), "0.00");
  }
  EXPECT_EQ(i.is_paid, true);
  EXPECT_EQ(i.is_cancelled, false);
  EXPECT_EQ(i.is_returned, false);
  EXPECT_EQ(i.invoice_sent_to_telegram, false);
  EXPECT_EQ(i.created_at, kT0);

  const auto st = models::find<models::StoreProfile>(s, store.id).value();
  EXPECT_EQ(st.initialized_at, kT0);
  EXPECT_EQ(st.created_at, kT0);
  EXPECT_EQ(st.updated_at, kT0);

  // An explicit value wins over the default; a given id is kept.
  models::Supplier supplier{.id = 40, .name = "Mill", .created_at = kT0 - 24h};
  // The supplier brings id 40 and a created_at one day before the clock, and both are kept. Its
  // updated_at was left unset, so that one comes from the clock.
  models::insert(s, supplier);
  s.commit();
  const auto sup = models::find<models::Supplier>(s, 40).value();
  EXPECT_EQ(sup.created_at, kT0 - 24h);
  EXPECT_EQ(sup.updated_at, kT0);
  // An id without a row gives nullopt and no exception.
  EXPECT_EQ(models::find<models::Supplier>(s, 41), std::nullopt);
}

// Writes a product whose listed values differ from the defaults and reads it back through a join.
// Parents are inserted before their children because each child needs the id that insert put into
// the parent.
TEST_F(ModelsTest, AllocationDefaultsAndFullRowRoundTrip) {
  db::Session s = create_all();
  tz::ScopedClock clock(kT0);
  models::User user{.name = "A", .username = "a", .hashed_password = "h"};
  models::insert(s, user);
  models::Supplier supplier{.name = "Mill"};
  models::insert(s, supplier);
  models::Category category{.name = "Bakery", .icon = "bread", .color = "#fff"};
  models::insert(s, category);

  models::Product full{.barcode = "6291041500213", .name = "خبز", .name_en = "Bread", .category_id = category.id,
                       .default_supplier_id = supplier.id, .buy_price = Decimal::parse("1.2"),
                       .price = Decimal::parse("2.5"), .stock = Decimal::parse("10.125"),
                       .min_stock = Decimal::from_int(2), .unit = "كغ", .is_weighted = true, .is_sellable = false,
                       .track_expiry = true, .track_batch = true, .image = "/u/b.png",
                       .expiry_date = kT0 + 72h + 1us, .is_active = false};
  // The values are chosen so that a dropped field would be noticed: min_stock is 2 instead of the
  // default 5, is_sellable and is_active are false instead of true, and expiry_date has one extra
  // microsecond to show that the full precision is stored.
  models::insert(s, full);

  models::Invoice invoice{.cashier_id = user.id};
  models::insert(s, invoice);
  models::InvoiceItem item{.invoice_id = invoice.id, .product_id = full.id, .price = Decimal::parse("2.5"),
                           .subtotal = Decimal::parse("2.5")};
  // No quantity is given for the line, so the check further down sees the default of 1.000.
  models::insert(s, item);
  models::ProductBatch batch{.product_id = full.id, .received_quantity = Decimal::from_int(10),
                             .available_quantity = Decimal::from_int(10), .purchase_price = Decimal::parse("1.2")};
  models::insert(s, batch);
  models::InvoiceItemBatchAllocation allocation{.invoice_item_id = item.id, .batch_id = batch.id,
                                                .quantity = Decimal::from_int(1)};
  // returned_quantity is left out and must be stored as 0.000, while the given quantity of 1 reads
  // back as 1.000.
  models::insert(s, allocation);
  s.commit();

  const auto a = models::find<models::InvoiceItemBatchAllocation>(s, allocation.id).value();
  EXPECT_EQ(a.returned_quantity.to_string(), "0.000");
  EXPECT_EQ(a.quantity.to_string(), "1.000");
  const auto it = models::find<models::InvoiceItem>(s, item.id).value();
  EXPECT_EQ(it.quantity.to_string(), "1.000");  // the line's default quantity
  const auto b = models::find<models::ProductBatch>(s, batch.id).value();
  EXPECT_EQ(b.status, "active");
  EXPECT_EQ(b.received_at, kT0);

  // Read through a join, the row's columns starting after another one.
  auto rows = s.query("SELECT c.name, " + models::select_list<models::Product>("p") +
                          " FROM products p JOIN categories c ON c.id = p.category_id WHERE p.id = ?1",
                      full.id);
  auto row = rows.begin();
  // Must be an ASSERT: row is dereferenced next, and an end iterator may not be.
  ASSERT_NE(row, rows.end());
  EXPECT_EQ(row->get<std::string>(0), "Bakery");
  // The second argument is the position where the product's columns start. Column 0 holds the
  // category name, so the product begins at 1; a start of 0 would shift the fields by one.
  const auto p = models::read_row<models::Product>(*row, 1);
  EXPECT_EQ(p.id, full.id);
  EXPECT_EQ(p.barcode, full.barcode);
  EXPECT_EQ(p.name, "خبز");
  EXPECT_EQ(p.name_en, "Bread");
  EXPECT_EQ(p.category_id, category.id);
  EXPECT_EQ(p.default_supplier_id, supplier.id);
  // Parsed from "1.2" and read back as "1.20": the column's scale decides the number of decimals,
  // not the text that was given.
  EXPECT_EQ(p.buy_price->to_string(), "1.20");
  EXPECT_EQ(p.price.to_string(), "2.50");
  EXPECT_EQ(p.stock->to_string(), "10.125");
  EXPECT_EQ(p.min_stock->to_string(), "2.000");
  EXPECT_EQ(p.unit, "كغ");
  EXPECT_EQ(p.is_weighted, true);
  EXPECT_EQ(p.is_sellable, false);
  EXPECT_EQ(p.track_expiry, true);
  EXPECT_EQ(p.track_batch, true);
  EXPECT_EQ(p.image, "/u/b.png");
  EXPECT_EQ(p.expiry_date, kT0 + 72h + 1us);
  EXPECT_EQ(p.is_active, false);
}

// SQLite treats NULLs in a UNIQUE column as different from one another, so rows without a barcode
// or an offline_uuid do not collide, while equal values still do.
TEST_F(ModelsTest, UniqueColumnsAllowManyNulls) {
  db::Session s = create_all();
  // Three rounds leave three products without a barcode and three invoices without an
  // offline_uuid.
  for (int i = 0; i < 3; ++i) {
    models::Product weighed{.name = "Loose " + std::to_string(i), .price = Decimal::from_int(1)};
    models::insert(s, weighed);
    models::Invoice offline_less;
    models::insert(s, offline_less);
  }
  models::Product first{.barcode = "6291041500213", .name = "A", .price = Decimal::from_int(1)};
  models::insert(s, first);
  s.commit();

  // Tries to insert a copy of the row and returns the resulting code. The rollback clears the
  // failed attempt and also drops other uncommitted work, so rows a later check needs are
  // committed before each call.
  const auto refused = [&](auto row) {
    const int code = constraint_code([&] { models::insert(s, row); });
    s.rollback();
    return code;
  };
  EXPECT_EQ(refused(models::Product{.barcode = "6291041500213", .name = "B", .price = Decimal::from_int(1)}),
            SQLITE_CONSTRAINT_UNIQUE);
  models::Invoice synced{.offline_uuid = "u-1"};
  models::insert(s, synced);
  s.commit();
  EXPECT_EQ(refused(models::Invoice{.offline_uuid = "u-1"}), SQLITE_CONSTRAINT_UNIQUE);
  s.exec("INSERT INTO system_settings (key, value) VALUES ('k', '1')");
  s.commit();
  // The first 'k' was written with plain SQL, so the refusal comes from the table's constraint and
  // not from bookkeeping in the insert helper.
  EXPECT_EQ(refused(models::SystemSetting{.key = "k"}), SQLITE_CONSTRAINT_UNIQUE);
  s.exec("INSERT INTO product_barcodes (product_id, barcode) VALUES (?1, '111')", first.id);
  s.commit();
  EXPECT_EQ(refused(models::ProductBarcode{.product_id = first.id, .barcode = "111"}), SQLITE_CONSTRAINT_UNIQUE);
  // Only the three loose products count: the one named A has a barcode, and the refused rows left
  // nothing behind.
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT count(*) FROM products WHERE barcode IS NULL"), 3);
}

// Builds one small chain of dependent rows, first tries deletions that must be refused, then
// removes the chain in an order the constraints permit.
TEST_F(ModelsTest, ForeignKeysCascadeWhereDeclaredAndRefuseElsewhere) {
  db::Session s = create_all();
  models::User user{.name = "A", .username = "a", .hashed_password = "h"};
  models::insert(s, user);
  models::Session cashier_session{.user_id = user.id, .session_token = "tok"};
  models::insert(s, cashier_session);
  models::Product product{.barcode = "1", .name = "P", .price = Decimal::from_int(1)};
  models::insert(s, product);
  // Two further barcodes, so that the cascade at the end has more than one row to remove.
  for (const char* code : {"2", "3"}) {
    models::ProductBarcode extra{.product_id = product.id, .barcode = code};
    models::insert(s, extra);
  }
  models::StockCount count{.count_type = "daily", .count_date = kT0, .created_by = user.id};
  models::insert(s, count);
  models::StockCountItem counted{.stock_count_id = count.id, .product_id = product.id,
                                 .system_quantity = Decimal::from_int(1), .counted_quantity = Decimal::from_int(1)};
  models::insert(s, counted);
  models::Supplier supplier{.name = "S"};
  models::insert(s, supplier);
  models::Purchase purchase{.supplier_id = supplier.id, .invoice_number = "P-1", .created_by = user.id};
  models::insert(s, purchase);
  models::PurchaseItem line{.purchase_id = purchase.id, .product_id = product.id, .quantity = Decimal::from_int(1),
                            .purchase_price = Decimal::from_int(1), .line_total = Decimal::from_int(1)};
  models::insert(s, line);
  models::ProductBatch batch{.product_id = product.id, .purchase_item_id = line.id, .received_quantity = Decimal::from_int(1),
                             .available_quantity = Decimal::from_int(1), .purchase_price = Decimal::from_int(1)};
  models::insert(s, batch);
  // Committed here because the two refused deletions below are rolled back, and the rollback must
  // not take these rows with it.
  s.commit();

  // The session, the stock count and the purchase all refer to this user, so the row cannot go.
  EXPECT_EQ(constraint_code([&] { s.exec("DELETE FROM users WHERE id = ?1", user.id); }), SQLITE_CONSTRAINT_FOREIGNKEY);
  s.rollback();
  // The batch still points at this purchase line, which blocks its deletion.
  EXPECT_EQ(constraint_code([&] { s.exec("DELETE FROM purchase_items WHERE id = ?1", line.id); }),
            SQLITE_CONSTRAINT_FOREIGNKEY);
  s.rollback();

  // Only the count itself is deleted; the foreign key removes its item, and the next check sees an
  // empty table.
  s.exec("DELETE FROM stock_counts WHERE id = ?1", count.id);
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT count(*) FROM stock_count_items"), 0);
  // The batches must go first. Deleting the purchase cascades to its lines, and a batch that still
  // referred to a line would block that.
  s.exec("DELETE FROM product_batches");
  s.exec("DELETE FROM purchases WHERE id = ?1", purchase.id);  // its lines go with it
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT count(*) FROM purchase_items"), 0);
  // Works at this point because the count items, the batches and the purchase lines that referred
  // to the product are already gone. The two extra barcodes go by cascade.
  s.exec("DELETE FROM products WHERE id = ?1", product.id);
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT count(*) FROM product_barcodes"), 0);
  s.commit();
}

// Uses two instants 90 minutes apart to show which operations move updated_at.
TEST_F(ModelsTest, UpdateSetsUpdatedAtAndReadingLeavesItAlone) {
  db::Session s = create_all();
  models::Supplier supplier{.name = "Mill", .phone = "0599"};
  {
    // The inner block ends the first clock before the second one is set, so the two never overlap.
    tz::ScopedClock clock(kT0);
    models::insert(s, supplier);
    s.commit();
  }
  tz::ScopedClock later(kT0 + 90min);
  auto read = models::find<models::Supplier>(s, supplier.id).value();
  s.commit();
  EXPECT_EQ(read.updated_at, kT0);
  // Read again after a commit while the later clock is running: the value is still kT0, so neither
  // reading nor committing an unchanged row touched it.
  EXPECT_EQ(models::find<models::Supplier>(s, supplier.id)->updated_at, kT0);

  read.phone = "0598";
  // Returns true because a row with this id exists. The update stamps updated_at with 10:30, that
  // is 09:00 plus 90 minutes, and keeps created_at.
  EXPECT_TRUE(models::update(s, read));
  s.commit();
  const auto changed = models::find<models::Supplier>(s, supplier.id).value();
  EXPECT_EQ(changed.phone, "0598");
  EXPECT_EQ(changed.created_at, kT0);
  EXPECT_EQ(changed.updated_at, kT0 + 90min);

  models::Supplier ghost{.id = 999, .name = "none"};
  // No row has id 999. update reports that with false; it does not throw and does not insert the
  // row.
  EXPECT_FALSE(models::update(s, ghost));
  s.rollback();
}

// Checks that the enum's values come in the given order and that text and value convert into each
// other both ways.
template <class E>
void expect_texts(std::initializer_list<std::string_view> texts) {
  const auto values = models::enum_values<E>();
  // Guards the index below: with fewer values than texts, values[i] would run past the end. A
  // failed ASSERT only leaves this helper, so the other enums are still checked.
  ASSERT_EQ(values.size(), texts.size());
  std::size_t i = 0;
  for (std::string_view text : texts) {
    EXPECT_EQ(models::to_text(values[i]), text);
    EXPECT_EQ(models::from_text<E>(text), values[i]);
    ++i;
  }
}

TEST(ModelEnums, TextsInOrderAndValidation) {
  using namespace models;
  expect_texts<RoleEnum>({"admin", "supervisor", "cashier"});
  expect_texts<PurchaseStatusEnum>({"draft", "confirmed", "cancelled"});
  expect_texts<BatchStatusEnum>({"active", "depleted", "expired"});
  expect_texts<StockMovementTypeEnum>(
      {"purchase", "sale", "sale_return", "adjustment_in", "adjustment_out", "opening_balance", "writeoff"});
  expect_texts<StockReferenceTypeEnum>({"purchase", "invoice", "return", "stock_count", "manual"});
  expect_texts<StockCountTypeEnum>({"daily", "monthly"});
  expect_texts<StockCountStatusEnum>({"draft", "submitted", "approved", "cancelled"});

  // The enumerator cannot be called return, which is a C++ keyword. The stored text is "return",
  // and the enumerator's own name is not a valid text.
  EXPECT_EQ(to_text(StockReferenceTypeEnum::return_ref), "return");
  EXPECT_FALSE(is_valid_text<StockReferenceTypeEnum>("return_ref"));
  // Validation is exact: a capital letter, a leading blank or an empty text is refused. Input has
  // to be cleaned before it is compared.
  EXPECT_FALSE(is_valid_text<RoleEnum>("Admin"));
  EXPECT_FALSE(is_valid_text<RoleEnum>(" admin"));
  EXPECT_FALSE(is_valid_text<StockCountTypeEnum>(""));
  EXPECT_TRUE(is_valid_text<StockCountStatusEnum>("submitted"));
}

}  // namespace
