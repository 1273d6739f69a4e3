// The tables and indexes of models.hpp as CREATE statements, and their creation in a file that
// lacks them. The row structs' columns (models.cpp) follow the same table order.
#include "store/models.hpp"

namespace zentill::models {

namespace {

// Builds the list in dependency order: a REFERENCES clause names only tables pushed earlier, so
// running the statements front to back meets a parent before its children. A new table belongs
// after those it refers to. No column has a DEFAULT clause, so a column other than the id that an
// INSERT leaves out becomes null, or fails the insert where it is NOT NULL. The third part of an
// entry holds its named indexes; SQLite adds its own index for a UNIQUE column besides these.
std::vector<TableSchema> make_tables() {
  std::vector<TableSchema> t;
  // An INTEGER PRIMARY KEY is SQLite's own row id, so an insert without an id is given one. There
  // is no AUTOINCREMENT: once the row with the highest id is deleted, that id can be handed out
  // again. SQLite does not enforce the lengths in VARCHAR, here or below, so whoever writes a row
  // has to keep to them.
  t.push_back({"users", R"(CREATE TABLE users (
  id INTEGER NOT NULL PRIMARY KEY,
  name VARCHAR(100) NOT NULL,
  username VARCHAR(50) NOT NULL UNIQUE,
  phone VARCHAR(20),
  hashed_password VARCHAR(255) NOT NULL,
  role VARCHAR(20),
  cashier_number INTEGER,
  is_active BOOLEAN,
  created_at DATETIME
))",
               {}});
  // session_token is UNIQUE but may be null, and SQLite counts nulls as distinct, so many rows
  // without a token can stand side by side. mobile_bootstrap_token has a plain index, which speeds
  // the lookup but does not stop two rows from holding the same text.
  t.push_back({"sessions", R"(CREATE TABLE sessions (
  id INTEGER NOT NULL PRIMARY KEY,
  user_id INTEGER REFERENCES users (id),
  session_token VARCHAR(100) UNIQUE,
  mobile_bootstrap_token VARCHAR(255),
  mobile_bootstrap_expires_at DATETIME,
  is_active BOOLEAN,
  opened_at DATETIME,
  closed_at DATETIME,
  last_activity_at DATETIME,
  invoices_count INTEGER,
  total_sales NUMERIC(10, 2),
  disconnect_reason VARCHAR(50),
  is_abnormal BOOLEAN
))",
               {{"idx_sessions_token", "CREATE INDEX idx_sessions_token ON sessions (session_token)"},
                {"idx_sessions_user_id", "CREATE INDEX idx_sessions_user_id ON sessions (user_id)"},
                {"idx_sessions_mobile_bootstrap_token",
                 "CREATE INDEX idx_sessions_mobile_bootstrap_token ON sessions (mobile_bootstrap_token)"}}});
  // Nothing but the id is unique, so two categories may share a name. products.category_id points
  // here without an ON DELETE action: while foreign keys are enforced, a category still in use
  // cannot be deleted.
  t.push_back({"categories", R"(CREATE TABLE categories (
  id INTEGER NOT NULL PRIMARY KEY,
  name VARCHAR(100) NOT NULL,
  icon VARCHAR(50),
  color VARCHAR(20)
))",
               {}});
  // Products, purchases and batches refer to a supplier without an ON DELETE action, so under
  // enforced foreign keys a supplier that one of them names cannot be deleted. The name index is
  // not unique and allows namesakes.
  t.push_back({"suppliers", R"(CREATE TABLE suppliers (
  id INTEGER NOT NULL PRIMARY KEY,
  name VARCHAR(150) NOT NULL,
  phone VARCHAR(30),
  contact_name VARCHAR(100),
  address VARCHAR(255),
  notes TEXT,
  is_active BOOLEAN,
  created_at DATETIME,
  updated_at DATETIME
))",
               {{"idx_suppliers_name", "CREATE INDEX idx_suppliers_name ON suppliers (name)"},
                {"idx_suppliers_is_active", "CREATE INDEX idx_suppliers_is_active ON suppliers (is_active)"}}});
  // The barcode is unique within this table, and any number of products may have none.
  // product_barcodes has a UNIQUE rule of its own, and SQLite does not compare the two tables, so
  // code that adds a barcode has to look in both. NUMERIC(10, 2) does not round either: a price
  // written as 9.999 is stored as 9.999, so amounts must be rounded before they are written.
  t.push_back({"products", R"(CREATE TABLE products (
  id INTEGER NOT NULL PRIMARY KEY,
  barcode VARCHAR(100) UNIQUE,
  name VARCHAR(200) NOT NULL,
  name_en VARCHAR(200),
  category_id INTEGER REFERENCES categories (id),
  default_supplier_id INTEGER REFERENCES suppliers (id),
  buy_price NUMERIC(10, 2),
  price NUMERIC(10, 2) NOT NULL,
  stock NUMERIC(10, 3),
  min_stock NUMERIC(10, 3),
  unit VARCHAR(20),
  is_weighted BOOLEAN,
  is_sellable BOOLEAN,
  track_expiry BOOLEAN,
  track_batch BOOLEAN,
  image VARCHAR(500),
  expiry_date DATETIME,
  is_active BOOLEAN,
  created_at DATETIME,
  updated_at DATETIME
))",
               {{"idx_products_barcode", "CREATE INDEX idx_products_barcode ON products (barcode)"},
                {"idx_products_is_active", "CREATE INDEX idx_products_is_active ON products (is_active)"},
                {"idx_products_is_sellable", "CREATE INDEX idx_products_is_sellable ON products (is_sellable)"},
                {"idx_products_default_supplier",
                 "CREATE INDEX idx_products_default_supplier ON products (default_supplier_id)"},
                // The sellable list and the category pages, ordered by name.
                {"idx_products_active_sellable_name",
                 "CREATE INDEX idx_products_active_sellable_name ON products (is_active, is_sellable, name)"},
                {"idx_products_category_active",
                 "CREATE INDEX idx_products_category_active ON products (category_id, is_active)"},
                // A category's sellable page in name order: without it the planner walks the whole
                // sellable name index to skip the sort.
                {"idx_products_category_active_sellable_name",
                 "CREATE INDEX idx_products_category_active_sellable_name ON products (category_id, is_active, "
                 "is_sellable, name)"}}});
  // The cascade removes a product's extra barcodes with the product, but SQLite carries it out
  // only on a connection with foreign-key enforcement on. A barcode can belong to one product at a
  // time, since it is UNIQUE over the whole table.
  t.push_back({"product_barcodes", R"(CREATE TABLE product_barcodes (
  id INTEGER NOT NULL PRIMARY KEY,
  product_id INTEGER NOT NULL REFERENCES products (id) ON DELETE CASCADE,
  barcode VARCHAR(100) NOT NULL UNIQUE,
  created_at DATETIME
))",
               {{"idx_product_barcodes_barcode",
                 "CREATE INDEX idx_product_barcodes_barcode ON product_barcodes (barcode)"},
                // A product's extra barcodes are read with it on every lookup and list.
                {"idx_product_barcodes_product_id",
                 "CREATE INDEX idx_product_barcodes_product_id ON product_barcodes (product_id)"}}});
  // One row per phone number, compared as exact text: "0501" and "050-1" would be two customers,
  // so the writer has to settle on one form. telegram_activation_status is NOT NULL without a
  // default, so an insert must name a status even for a customer who has never used Telegram.
  t.push_back({"customers", R"(CREATE TABLE customers (
  id INTEGER NOT NULL PRIMARY KEY,
  customer_name VARCHAR(120),
  phone_number VARCHAR(30) NOT NULL UNIQUE,
  telegram_chat_id VARCHAR(50),
  telegram_activation_status VARCHAR(20) NOT NULL,
  telegram_username VARCHAR(100),
  telegram_activated_at DATETIME,
  last_activation_token VARCHAR(120),
  activation_token_expiry DATETIME,
  last_activation_requested_at DATETIME,
  pending_cashier_user_id INTEGER REFERENCES users (id),
  pending_session_token VARCHAR(100),
  activation_error_message VARCHAR(255),
  created_at DATETIME,
  updated_at DATETIME
))",
               {{"idx_customers_phone_number", "CREATE INDEX idx_customers_phone_number ON customers (phone_number)"},
                {"idx_customers_telegram_status",
                 "CREATE INDEX idx_customers_telegram_status ON customers (telegram_activation_status)"}}});
  // The table itself allows several profiles, but the chat lookup of the Telegram alerts takes a
  // store id from here only when there is a single row. With a second row, a caller that gives no
  // store id gets no chat.
  t.push_back({"store_profiles", R"(CREATE TABLE store_profiles (
  id INTEGER NOT NULL PRIMARY KEY,
  store_id VARCHAR(64) NOT NULL UNIQUE,
  store_name VARCHAR(150) NOT NULL,
  country VARCHAR(100) NOT NULL,
  currency VARCHAR(20) NOT NULL,
  store_type VARCHAR(40) NOT NULL,
  logo_path VARCHAR(500),
  phone VARCHAR(40),
  address VARCHAR(255),
  initialized_at DATETIME NOT NULL,
  created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL
))",
               {{"idx_store_profiles_store_id", "CREATE INDEX idx_store_profiles_store_id ON store_profiles (store_id)"}}});
  // UNIQUE on key means one row per setting, and its automatic index serves the lookup by key, so
  // no named index is needed. A null value is allowed and is read by system_setting_value as if
  // the row were missing. Settings of one store carry the store id in the key, after a colon, as
  // the Telegram chat id does.
  t.push_back({"system_settings", R"(CREATE TABLE system_settings (
  id INTEGER NOT NULL PRIMARY KEY,
  key VARCHAR(100) NOT NULL UNIQUE,
  value TEXT,
  description VARCHAR(255),
  updated_at DATETIME
))",
               {}});
  // The three state flags are separate columns and may be null. A null matches neither = 0 nor =
  // 1, so an invoice written without is_cancelled drops out of a query for either value.
  // offline_uuid lets one uuid in only once, while invoices without one do not collide, because
  // nulls are distinct.
  t.push_back({"invoices", R"(CREATE TABLE invoices (
  id INTEGER NOT NULL PRIMARY KEY,
  cashier_id INTEGER REFERENCES users (id),
  customer_name VARCHAR(100),
  customer_phone VARCHAR(20),
  invoice_sent_to_telegram BOOLEAN,
  invoice_telegram_sent_at DATETIME,
  invoice_telegram_delivery_status VARCHAR(20),
  payment_method VARCHAR(20),
  total NUMERIC(10, 2),
  discount NUMERIC(10, 2),
  tax_rate NUMERIC(5, 2),
  tax_amount NUMERIC(10, 2),
  final_total NUMERIC(10, 2),
  notes TEXT,
  is_cancelled BOOLEAN,
  is_paid BOOLEAN,
  is_returned BOOLEAN,
  returned_amount NUMERIC(10, 2),
  offline_uuid VARCHAR(50) UNIQUE,
  created_at DATETIME
))",
               {{"idx_invoices_created_at", "CREATE INDEX idx_invoices_created_at ON invoices (created_at)"},
                {"idx_invoices_cashier_id", "CREATE INDEX idx_invoices_cashier_id ON invoices (cashier_id)"},
                {"idx_invoices_is_cancelled", "CREATE INDEX idx_invoices_is_cancelled ON invoices (is_cancelled)"},
                {"idx_invoices_is_paid", "CREATE INDEX idx_invoices_is_paid ON invoices (is_paid)"},
                // Reports and lists select invoices by a time range within one of these. The list's
                // newest-first pages (created_at DESC, id DESC) read their order off this one, whose
                // last key is the row id; the covering index below would add a sort.
                {"idx_invoices_cancelled_created",
                 "CREATE INDEX idx_invoices_cancelled_created ON invoices (is_cancelled, created_at)"},
                {"idx_invoices_cashier_created",
                 "CREATE INDEX idx_invoices_cashier_created ON invoices (cashier_id, created_at)"},
                {"idx_invoices_payment_created",
                 "CREATE INDEX idx_invoices_payment_created ON invoices (payment_method, created_at)"},
                // Covers the reports' pass over a period's invoices: no table read per invoice.
                {"idx_invoices_cancelled_created_cover",
                 "CREATE INDEX idx_invoices_cancelled_created_cover ON invoices (is_cancelled, created_at, "
                 "payment_method, final_total)"}}});
  // The lines have no cascade: with foreign keys enforced, an invoice cannot be deleted before its
  // lines are. Price and subtotal are stored per line, so a later change to the product's price
  // leaves old invoices as they were.
  t.push_back({"invoice_items", R"(CREATE TABLE invoice_items (
  id INTEGER NOT NULL PRIMARY KEY,
  invoice_id INTEGER REFERENCES invoices (id),
  product_id INTEGER REFERENCES products (id),
  quantity NUMERIC(10, 3) NOT NULL,
  price NUMERIC(10, 2) NOT NULL,
  subtotal NUMERIC(10, 2) NOT NULL
))",
               {{"idx_invoice_items_invoice_id", "CREATE INDEX idx_invoice_items_invoice_id ON invoice_items (invoice_id)"},
                {"idx_invoice_items_product_id",
                 "CREATE INDEX idx_invoice_items_product_id ON invoice_items (product_id)"},
                // Covers the reports' pass over a period's lines: no table read per line.
                {"idx_invoice_items_invoice_cover",
                 "CREATE INDEX idx_invoice_items_invoice_cover ON invoice_items (invoice_id, product_id, quantity, "
                 "subtotal)"}}});
  // created_by is required while confirmed_by and confirmed_at may be null, so a purchase can be
  // stored before anyone has confirmed it. invoice_number is indexed but not unique, since two
  // suppliers may well use the same number.
  t.push_back({"purchases", R"(CREATE TABLE purchases (
  id INTEGER NOT NULL PRIMARY KEY,
  supplier_id INTEGER NOT NULL REFERENCES suppliers (id),
  invoice_number VARCHAR(100) NOT NULL,
  purchase_date DATETIME NOT NULL,
  status VARCHAR(20) NOT NULL,
  subtotal NUMERIC(12, 2),
  discount_amount NUMERIC(12, 2),
  total_amount NUMERIC(12, 2),
  notes TEXT,
  created_by INTEGER NOT NULL REFERENCES users (id),
  confirmed_by INTEGER REFERENCES users (id),
  confirmed_at DATETIME,
  created_at DATETIME,
  updated_at DATETIME
))",
               {{"idx_purchases_supplier_id", "CREATE INDEX idx_purchases_supplier_id ON purchases (supplier_id)"},
                {"idx_purchases_purchase_date", "CREATE INDEX idx_purchases_purchase_date ON purchases (purchase_date)"},
                {"idx_purchases_status", "CREATE INDEX idx_purchases_status ON purchases (status)"},
                {"idx_purchases_invoice_number",
                 "CREATE INDEX idx_purchases_invoice_number ON purchases (invoice_number)"}}});
  // Deleting a purchase deletes its items, unless a batch still names one of them:
  // product_batches.purchase_item_id has no ON DELETE action, so under enforced foreign keys the
  // whole delete then fails.
  t.push_back({"purchase_items", R"(CREATE TABLE purchase_items (
  id INTEGER NOT NULL PRIMARY KEY,
  purchase_id INTEGER NOT NULL REFERENCES purchases (id) ON DELETE CASCADE,
  product_id INTEGER NOT NULL REFERENCES products (id),
  quantity NUMERIC(10, 3) NOT NULL,
  purchase_price NUMERIC(10, 2) NOT NULL,
  selling_price NUMERIC(10, 2),
  line_total NUMERIC(12, 2) NOT NULL,
  expiry_date DATETIME,
  batch_number VARCHAR(100),
  notes TEXT
))",
               {{"idx_purchase_items_purchase_id",
                 "CREATE INDEX idx_purchase_items_purchase_id ON purchase_items (purchase_id)"},
                {"idx_purchase_items_product_id",
                 "CREATE INDEX idx_purchase_items_product_id ON purchase_items (product_id)"}}});
  // purchase_item_id and supplier_id may be null, so a batch can exist without a purchase behind
  // it. Both quantities are NOT NULL, and no CHECK ties them together: code that changes
  // available_quantity has to keep it between zero and what was received.
  t.push_back({"product_batches", R"(CREATE TABLE product_batches (
  id INTEGER NOT NULL PRIMARY KEY,
  product_id INTEGER NOT NULL REFERENCES products (id),
  purchase_item_id INTEGER REFERENCES purchase_items (id),
  supplier_id INTEGER REFERENCES suppliers (id),
  batch_number VARCHAR(100),
  expiry_date DATETIME,
  received_quantity NUMERIC(10, 3) NOT NULL,
  available_quantity NUMERIC(10, 3) NOT NULL,
  purchase_price NUMERIC(10, 2) NOT NULL,
  selling_price NUMERIC(10, 2),
  received_at DATETIME NOT NULL,
  status VARCHAR(20) NOT NULL,
  created_at DATETIME
))",
               {{"idx_product_batches_product_id",
                 "CREATE INDEX idx_product_batches_product_id ON product_batches (product_id)"},
                {"idx_product_batches_expiry_date",
                 "CREATE INDEX idx_product_batches_expiry_date ON product_batches (expiry_date)"},
                {"idx_product_batches_status", "CREATE INDEX idx_product_batches_status ON product_batches (status)"},
                // A product's batches with stock left, in expiry order.
                {"idx_product_batches_product_available_expiry",
                 "CREATE INDEX idx_product_batches_product_available_expiry ON product_batches (product_id, "
                 "available_quantity, expiry_date)"}}});
  // Links an invoice line to the batches it draws on, with a row per batch: a line of 5 could be
  // held as 3 from one batch and 2 from another. returned_quantity has no default, so a new row
  // must state it, as 0 when nothing has come back. Deleting the line removes these rows, but a
  // batch named here cannot be deleted under enforced foreign keys.
  t.push_back({"invoice_item_batch_allocations", R"(CREATE TABLE invoice_item_batch_allocations (
  id INTEGER NOT NULL PRIMARY KEY,
  invoice_item_id INTEGER NOT NULL REFERENCES invoice_items (id) ON DELETE CASCADE,
  batch_id INTEGER NOT NULL REFERENCES product_batches (id),
  quantity NUMERIC(10, 3) NOT NULL,
  returned_quantity NUMERIC(10, 3) NOT NULL,
  created_at DATETIME
))",
               {{"idx_invoice_item_batch_allocations_item_id",
                 "CREATE INDEX idx_invoice_item_batch_allocations_item_id ON invoice_item_batch_allocations "
                 "(invoice_item_id)"},
                {"idx_invoice_item_batch_allocations_batch_id",
                 "CREATE INDEX idx_invoice_item_batch_allocations_batch_id ON invoice_item_batch_allocations "
                 "(batch_id)"}}});
  // An invoice may have several returns, as original_invoice_id is not unique. The invoice row has
  // is_returned and returned_amount of its own, and no trigger links them to this table, so a
  // writer has to bring both up to date in the same transaction.
  t.push_back({"invoice_returns", R"(CREATE TABLE invoice_returns (
  id INTEGER NOT NULL PRIMARY KEY,
  original_invoice_id INTEGER NOT NULL REFERENCES invoices (id),
  cashier_id INTEGER NOT NULL REFERENCES users (id),
  total_refunded NUMERIC(10, 2),
  reason TEXT,
  refund_method VARCHAR(20),
  created_at DATETIME
))",
               {{"idx_returns_invoice_id", "CREATE INDEX idx_returns_invoice_id ON invoice_returns (original_invoice_id)"},
                {"idx_returns_cashier_id", "CREATE INDEX idx_returns_cashier_id ON invoice_returns (cashier_id)"},
                {"idx_returns_created_at", "CREATE INDEX idx_returns_created_at ON invoice_returns (created_at)"}}});
  // product_id repeats what the invoice line already says, which lets returns be read by product
  // without a join. SQLite does not check that the two agree, so the writer should copy it from
  // the line.
  t.push_back({"invoice_return_items", R"(CREATE TABLE invoice_return_items (
  id INTEGER NOT NULL PRIMARY KEY,
  return_id INTEGER NOT NULL REFERENCES invoice_returns (id),
  invoice_item_id INTEGER NOT NULL REFERENCES invoice_items (id),
  product_id INTEGER NOT NULL REFERENCES products (id),
  quantity NUMERIC(10, 3) NOT NULL,
  price NUMERIC(10, 2) NOT NULL,
  subtotal NUMERIC(10, 2) NOT NULL
))",
               {{"idx_return_items_return_id", "CREATE INDEX idx_return_items_return_id ON invoice_return_items (return_id)"},
                {"idx_return_items_product_id",
                 "CREATE INDEX idx_return_items_product_id ON invoice_return_items (product_id)"},
                {"idx_return_items_invoice_item_id",
                 "CREATE INDEX idx_return_items_invoice_item_id ON invoice_return_items (invoice_item_id)"}}});
  // reference_type and reference_id together point at the row that caused the movement. As the
  // target table varies, this is no foreign key: SQLite neither checks the id nor stops the target
  // from being deleted. The index on the pair begins with the type, because an id alone does not
  // tell which table is meant.
  t.push_back({"stock_movements", R"(CREATE TABLE stock_movements (
  id INTEGER NOT NULL PRIMARY KEY,
  product_id INTEGER NOT NULL REFERENCES products (id),
  batch_id INTEGER REFERENCES product_batches (id),
  movement_type VARCHAR(30) NOT NULL,
  quantity NUMERIC(10, 3) NOT NULL,
  unit_cost NUMERIC(10, 2),
  reference_type VARCHAR(30) NOT NULL,
  reference_id INTEGER,
  reason TEXT,
  created_by INTEGER REFERENCES users (id),
  created_at DATETIME NOT NULL
))",
               {{"idx_stock_movements_product_id",
                 "CREATE INDEX idx_stock_movements_product_id ON stock_movements (product_id)"},
                {"idx_stock_movements_batch_id", "CREATE INDEX idx_stock_movements_batch_id ON stock_movements (batch_id)"},
                {"idx_stock_movements_created_at",
                 "CREATE INDEX idx_stock_movements_created_at ON stock_movements (created_at)"},
                {"idx_stock_movements_reference",
                 "CREATE INDEX idx_stock_movements_reference ON stock_movements (reference_type, reference_id)"},
                {"idx_stock_movements_product_created",
                 "CREATE INDEX idx_stock_movements_product_created ON stock_movements (product_id, created_at)"},
                // Older files were given this one by the upgrade; fresh files keep the same set.
                {"idx_stock_movements_created",
                 "CREATE INDEX idx_stock_movements_created ON stock_movements (created_at)"}}});
  // A count needs its creator from the start, while approved_by and approved_at may stay null
  // until someone approves it. Both user columns stop the user's row from being deleted under
  // enforced foreign keys.
  t.push_back({"stock_counts", R"(CREATE TABLE stock_counts (
  id INTEGER NOT NULL PRIMARY KEY,
  count_type VARCHAR(20) NOT NULL,
  status VARCHAR(20) NOT NULL,
  count_date DATETIME NOT NULL,
  notes TEXT,
  created_by INTEGER NOT NULL REFERENCES users (id),
  approved_by INTEGER REFERENCES users (id),
  approved_at DATETIME,
  created_at DATETIME,
  updated_at DATETIME
))",
               {{"idx_stock_counts_count_date", "CREATE INDEX idx_stock_counts_count_date ON stock_counts (count_date)"},
                {"idx_stock_counts_status", "CREATE INDEX idx_stock_counts_status ON stock_counts (status)"}}});
  // Goes with its count when that is deleted. difference_quantity is a stored value, not a
  // generated column, so a change to counted_quantity or system_quantity must write it again.
  // batch_id is null for a product counted without regard to batches.
  t.push_back({"stock_count_items", R"(CREATE TABLE stock_count_items (
  id INTEGER NOT NULL PRIMARY KEY,
  stock_count_id INTEGER NOT NULL REFERENCES stock_counts (id) ON DELETE CASCADE,
  product_id INTEGER NOT NULL REFERENCES products (id),
  batch_id INTEGER REFERENCES product_batches (id),
  system_quantity NUMERIC(10, 3) NOT NULL,
  counted_quantity NUMERIC(10, 3) NOT NULL,
  difference_quantity NUMERIC(10, 3) NOT NULL,
  adjustment_reason TEXT,
  notes TEXT
))",
               {{"idx_stock_count_items_stock_count_id",
                 "CREATE INDEX idx_stock_count_items_stock_count_id ON stock_count_items (stock_count_id)"},
                {"idx_stock_count_items_product_id",
                 "CREATE INDEX idx_stock_count_items_product_id ON stock_count_items (product_id)"}}});
  return t;
}

// Asks the schema table of the main database. The type test matters because an index or a view is
// listed there too and must not pass for a table.
bool table_exists(db::Connection& connection, std::string_view name) {
  db::Statement statement = connection.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  // SQLite numbers parameters from 1 but result columns from 0.
  statement.bind(1, name);
  return statement.step();
}

}  // namespace

// The list is built on the first call and then shared. Initialisation of a local static is
// thread-safe, and the reference stays good until the program ends.
const std::vector<TableSchema>& tables() {
  static const std::vector<TableSchema> all = make_tables();
  return all;
}

// Works table by table: one that exists is left alone whatever its columns are, and indexes it
// lacks are not added here. Returns the names of the tables created, in list order, which is empty
// when the file had them all.
std::vector<std::string> create_missing_tables(db::Connection& connection) {
  // A savepoint makes the creation all-or-nothing whether or not a transaction is open.
  connection.exec("SAVEPOINT create_missing_tables");
  std::vector<std::string> created;
  try {
    for (const TableSchema& table : tables()) {
      // The check is needed because the statements are plain CREATE TABLE without IF NOT EXISTS
      // and would fail on a table that is there.
      if (table_exists(connection, table.name)) continue;
      connection.exec(table.create_sql);
      // The indexes follow their table at once, since CREATE INDEX needs the table to exist.
      for (const IndexSchema& index : table.indexes) connection.exec(index.create_sql);
      created.emplace_back(table.name);
    }
  } catch (...) {
    try {
      // ROLLBACK TO undoes the work but leaves the savepoint open, so RELEASE has to follow. If no
      // transaction was open before, that release also ends the one the savepoint started.
      connection.exec("ROLLBACK TO create_missing_tables; RELEASE create_missing_tables");
    } catch (...) {
    }
    // An error during the rollback was swallowed above, so what goes on to the caller is the first
    // failure, the one that tells why the creation stopped.
    throw;
  }
  // Inside a caller's transaction this only merges the new tables into it; when the savepoint was
  // the outermost one, SQLite commits here.
  connection.exec("RELEASE create_missing_tables");
  return created;
}

// The form for code that works through a session. It does not commit: the new tables last only if
// the caller commits the session afterwards.
std::vector<std::string> create_missing_tables(db::Session& session) {
  // With a transaction begun first, the savepoint is nested in it, so its release cannot commit
  // behind the session's back. A transaction already open is joined as it is.
  if (!session.in_transaction()) session.begin_write();
  return create_missing_tables(session.connection());
}

}  // namespace zentill::models
