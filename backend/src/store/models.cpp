#include "store/models.hpp"

#include "framework/db/codec.hpp"
#include "framework/time/clock.hpp"

#include <type_traits>
#include <utility>

namespace zentill::models {

namespace {

// When a timestamp column takes the current time.
enum class Now { never, at_insert, at_every_write };

// ---- the columns of each row struct, in table order -----------------------------------------
// v.key: the primary key; v.col: integers, texts, booleans; v.dec: decimals with their places;
// v.ts: timestamps.

template <class V>
void visit(User& r, V& v) {
  v.key("id", r.id);
  v.col("name", r.name);
  v.col("username", r.username);
  v.col("phone", r.phone);
  v.col("hashed_password", r.hashed_password);
  v.col("role", r.role);
  v.col("cashier_number", r.cashier_number);
  v.col("is_active", r.is_active);
  v.ts("created_at", r.created_at, Now::at_insert);
}

template <class V>
void visit(Session& r, V& v) {
  v.key("id", r.id);
  v.col("user_id", r.user_id);
  v.col("session_token", r.session_token);
  v.col("mobile_bootstrap_token", r.mobile_bootstrap_token);
  v.ts("mobile_bootstrap_expires_at", r.mobile_bootstrap_expires_at, Now::never);
  v.col("is_active", r.is_active);
  v.ts("opened_at", r.opened_at, Now::at_insert);
  v.ts("closed_at", r.closed_at, Now::never);
  v.ts("last_activity_at", r.last_activity_at, Now::never);
  v.col("invoices_count", r.invoices_count);
  v.dec("total_sales", r.total_sales, 2);
  v.col("disconnect_reason", r.disconnect_reason);
  v.col("is_abnormal", r.is_abnormal);
}

template <class V>
void visit(Category& r, V& v) {
  v.key("id", r.id);
  v.col("name", r.name);
  v.col("icon", r.icon);
  v.col("color", r.color);
}

template <class V>
void visit(Supplier& r, V& v) {
  v.key("id", r.id);
  v.col("name", r.name);
  v.col("phone", r.phone);
  v.col("contact_name", r.contact_name);
  v.col("address", r.address);
  v.col("notes", r.notes);
  v.col("is_active", r.is_active);
  v.ts("created_at", r.created_at, Now::at_insert);
  v.ts("updated_at", r.updated_at, Now::at_every_write);
}

template <class V>
void visit(Product& r, V& v) {
  v.key("id", r.id);
  v.col("barcode", r.barcode);
  v.col("name", r.name);
  v.col("name_en", r.name_en);
  v.col("category_id", r.category_id);
  v.col("default_supplier_id", r.default_supplier_id);
  v.dec("buy_price", r.buy_price, 2);
  v.dec("price", r.price, 2);
  v.dec("stock", r.stock, 3);
  v.dec("min_stock", r.min_stock, 3);
  v.col("unit", r.unit);
  v.col("is_weighted", r.is_weighted);
  v.col("is_sellable", r.is_sellable);
  v.col("track_expiry", r.track_expiry);
  v.col("track_batch", r.track_batch);
  v.col("image", r.image);
  v.ts("expiry_date", r.expiry_date, Now::never);
  v.col("is_active", r.is_active);
  v.ts("created_at", r.created_at, Now::at_insert);
  v.ts("updated_at", r.updated_at, Now::at_every_write);
}

template <class V>
void visit(ProductBarcode& r, V& v) {
  v.key("id", r.id);
  v.col("product_id", r.product_id);
  v.col("barcode", r.barcode);
  v.ts("created_at", r.created_at, Now::at_insert);
}

template <class V>
void visit(Customer& r, V& v) {
  v.key("id", r.id);
  v.col("customer_name", r.customer_name);
  v.col("phone_number", r.phone_number);
  v.col("telegram_chat_id", r.telegram_chat_id);
  v.col("telegram_activation_status", r.telegram_activation_status);
  v.col("telegram_username", r.telegram_username);
  v.ts("telegram_activated_at", r.telegram_activated_at, Now::never);
  v.col("last_activation_token", r.last_activation_token);
  v.ts("activation_token_expiry", r.activation_token_expiry, Now::never);
  v.ts("last_activation_requested_at", r.last_activation_requested_at, Now::never);
  v.col("pending_cashier_user_id", r.pending_cashier_user_id);
  v.col("pending_session_token", r.pending_session_token);
  v.col("activation_error_message", r.activation_error_message);
  v.ts("created_at", r.created_at, Now::at_insert);
  v.ts("updated_at", r.updated_at, Now::at_every_write);
}

template <class V>
void visit(StoreProfile& r, V& v) {
  v.key("id", r.id);
  v.col("store_id", r.store_id);
  v.col("store_name", r.store_name);
  v.col("country", r.country);
  v.col("currency", r.currency);
  v.col("store_type", r.store_type);
  v.col("logo_path", r.logo_path);
  v.col("phone", r.phone);
  v.col("address", r.address);
  v.ts("initialized_at", r.initialized_at, Now::at_insert);
  v.ts("created_at", r.created_at, Now::at_insert);
  v.ts("updated_at", r.updated_at, Now::at_every_write);
}

template <class V>
void visit(SystemSetting& r, V& v) {
  v.key("id", r.id);
  v.col("key", r.key);
  v.col("value", r.value);
  v.col("description", r.description);
  v.ts("updated_at", r.updated_at, Now::at_every_write);
}

template <class V>
void visit(Invoice& r, V& v) {
  v.key("id", r.id);
  v.col("cashier_id", r.cashier_id);
  v.col("customer_name", r.customer_name);
  v.col("customer_phone", r.customer_phone);
  v.col("invoice_sent_to_telegram", r.invoice_sent_to_telegram);
  v.ts("invoice_telegram_sent_at", r.invoice_telegram_sent_at, Now::never);
  v.col("invoice_telegram_delivery_status", r.invoice_telegram_delivery_status);
  v.col("payment_method", r.payment_method);
  v.dec("total", r.total, 2);
  v.dec("discount", r.discount, 2);
  v.dec("tax_rate", r.tax_rate, 2);
  v.dec("tax_amount", r.tax_amount, 2);
  v.dec("final_total", r.final_total, 2);
  v.col("notes", r.notes);
  v.col("is_cancelled", r.is_cancelled);
  v.col("is_paid", r.is_paid);
  v.col("is_returned", r.is_returned);
  v.dec("returned_amount", r.returned_amount, 2);
  v.col("offline_uuid", r.offline_uuid);
  v.ts("created_at", r.created_at, Now::at_insert);
}

template <class V>
void visit(InvoiceItem& r, V& v) {
  v.key("id", r.id);
  v.col("invoice_id", r.invoice_id);
  v.col("product_id", r.product_id);
  v.dec("quantity", r.quantity, 3);
  v.dec("price", r.price, 2);
  v.dec("subtotal", r.subtotal, 2);
}

template <class V>
void visit(InvoiceItemBatchAllocation& r, V& v) {
  v.key("id", r.id);
  v.col("invoice_item_id", r.invoice_item_id);
  v.col("batch_id", r.batch_id);
  v.dec("quantity", r.quantity, 3);
  v.dec("returned_quantity", r.returned_quantity, 3);
  v.ts("created_at", r.created_at, Now::at_insert);
}

template <class V>
void visit(InvoiceReturn& r, V& v) {
  v.key("id", r.id);
  v.col("original_invoice_id", r.original_invoice_id);
  v.col("cashier_id", r.cashier_id);
  v.dec("total_refunded", r.total_refunded, 2);
  v.col("reason", r.reason);
  v.col("refund_method", r.refund_method);
  v.ts("created_at", r.created_at, Now::at_insert);
}

template <class V>
void visit(InvoiceReturnItem& r, V& v) {
  v.key("id", r.id);
  v.col("return_id", r.return_id);
  v.col("invoice_item_id", r.invoice_item_id);
  v.col("product_id", r.product_id);
  v.dec("quantity", r.quantity, 3);
  v.dec("price", r.price, 2);
  v.dec("subtotal", r.subtotal, 2);
}

template <class V>
void visit(Purchase& r, V& v) {
  v.key("id", r.id);
  v.col("supplier_id", r.supplier_id);
  v.col("invoice_number", r.invoice_number);
  v.ts("purchase_date", r.purchase_date, Now::at_insert);
  v.col("status", r.status);
  v.dec("subtotal", r.subtotal, 2);
  v.dec("discount_amount", r.discount_amount, 2);
  v.dec("total_amount", r.total_amount, 2);
  v.col("notes", r.notes);
  v.col("created_by", r.created_by);
  v.col("confirmed_by", r.confirmed_by);
  v.ts("confirmed_at", r.confirmed_at, Now::never);
  v.ts("created_at", r.created_at, Now::at_insert);
  v.ts("updated_at", r.updated_at, Now::at_every_write);
}

template <class V>
void visit(PurchaseItem& r, V& v) {
  v.key("id", r.id);
  v.col("purchase_id", r.purchase_id);
  v.col("product_id", r.product_id);
  v.dec("quantity", r.quantity, 3);
  v.dec("purchase_price", r.purchase_price, 2);
  v.dec("selling_price", r.selling_price, 2);
  v.dec("line_total", r.line_total, 2);
  v.ts("expiry_date", r.expiry_date, Now::never);
  v.col("batch_number", r.batch_number);
  v.col("notes", r.notes);
}

template <class V>
void visit(ProductBatch& r, V& v) {
  v.key("id", r.id);
  v.col("product_id", r.product_id);
  v.col("purchase_item_id", r.purchase_item_id);
  v.col("supplier_id", r.supplier_id);
  v.col("batch_number", r.batch_number);
  v.ts("expiry_date", r.expiry_date, Now::never);
  v.dec("received_quantity", r.received_quantity, 3);
  v.dec("available_quantity", r.available_quantity, 3);
  v.dec("purchase_price", r.purchase_price, 2);
  v.dec("selling_price", r.selling_price, 2);
  v.ts("received_at", r.received_at, Now::at_insert);
  v.col("status", r.status);
  v.ts("created_at", r.created_at, Now::at_insert);
}

template <class V>
void visit(StockMovement& r, V& v) {
  v.key("id", r.id);
  v.col("product_id", r.product_id);
  v.col("batch_id", r.batch_id);
  v.col("movement_type", r.movement_type);
  v.dec("quantity", r.quantity, 3);
  v.dec("unit_cost", r.unit_cost, 2);
  v.col("reference_type", r.reference_type);
  v.col("reference_id", r.reference_id);
  v.col("reason", r.reason);
  v.col("created_by", r.created_by);
  v.ts("created_at", r.created_at, Now::at_insert);
}

template <class V>
void visit(StockCount& r, V& v) {
  v.key("id", r.id);
  v.col("count_type", r.count_type);
  v.col("status", r.status);
  v.ts("count_date", r.count_date, Now::never);
  v.col("notes", r.notes);
  v.col("created_by", r.created_by);
  v.col("approved_by", r.approved_by);
  v.ts("approved_at", r.approved_at, Now::never);
  v.ts("created_at", r.created_at, Now::at_insert);
  v.ts("updated_at", r.updated_at, Now::at_every_write);
}

template <class V>
void visit(StockCountItem& r, V& v) {
  v.key("id", r.id);
  v.col("stock_count_id", r.stock_count_id);
  v.col("product_id", r.product_id);
  v.col("batch_id", r.batch_id);
  v.dec("system_quantity", r.system_quantity, 3);
  v.dec("counted_quantity", r.counted_quantity, 3);
  v.dec("difference_quantity", r.difference_quantity, 3);
  v.col("adjustment_reason", r.adjustment_reason);
  v.col("notes", r.notes);
}

// ---- visitors -----------------------------------------------------------------------------

struct NameCollector {
  std::vector<std::string_view> names;
  void key(std::string_view name, std::int64_t&) { names.push_back(name); }
  template <class F>
  void col(std::string_view name, F&) {
    names.push_back(name);
  }
  template <class F>
  void dec(std::string_view name, F&, int) {
    names.push_back(name);
  }
  template <class F>
  void ts(std::string_view name, F&, Now) {
    names.push_back(name);
  }
};

struct Reader {
  const db::Row& row;
  int index;
  void key(std::string_view, std::int64_t& field) { field = row.get<std::int64_t>(index++); }
  template <class F>
  void col(std::string_view, F& field) {
    field = row.get<F>(index++);
  }
  void dec(std::string_view, Decimal& field, int places) { field = db::get_decimal(row, index++, places); }
  void dec(std::string_view, std::optional<Decimal>& field, int places) {
    field = db::get_optional_decimal(row, index++, places);
  }
  void ts(std::string_view, Timestamp& field, Now) { field = db::get_timestamp(row, index++); }
  void ts(std::string_view, std::optional<Timestamp>& field, Now) {
    field = db::get_optional_timestamp(row, index++);
  }
};

// Binds the non-key columns to ?1..?N in order.
struct Binder {
  db::Statement& statement;
  int index = 0;
  void key(std::string_view, std::int64_t&) {}
  template <class F>
  void col(std::string_view, F& field) {
    statement.bind(++index, field);
  }
  template <class F>
  void dec(std::string_view, F& field, int) {
    statement.bind(++index, db::sql_decimal(field));
  }
  template <class F>
  void ts(std::string_view, F& field, Now) {
    statement.bind(++index, db::sql_timestamp(field));
  }
};

// Sets the timestamps that take the current time: the empty ones at an insert, the updated_at
// columns at every write.
struct Stamper {
  Timestamp now;
  bool insert;
  void key(std::string_view, std::int64_t&) {}
  template <class F>
  void col(std::string_view, F&) {}
  template <class F>
  void dec(std::string_view, F&, int) {}
  void ts(std::string_view, Timestamp&, Now) {}
  void ts(std::string_view, std::optional<Timestamp>& field, Now when) {
    if (insert ? (when != Now::never && !field) : when == Now::at_every_write) field = now;
  }
};

template <class T>
const std::vector<std::string_view>& column_names() {
  static const std::vector<std::string_view> names = [] {
    T row;
    NameCollector collector;
    visit(row, collector);
    return std::move(collector.names);
  }();
  return names;
}

template <class T>
std::string joined_columns(std::string_view alias) {
  std::string out;
  for (std::string_view name : column_names<T>()) {
    if (!out.empty()) out += ", ";
    if (!alias.empty()) {
      out += alias;
      out += '.';
    }
    out += name;
  }
  return out;
}

// The key column comes first and is left to the statement's own text.
template <class T>
const std::string& insert_sql(bool with_id) {
  static const auto make = [](bool id) {
    const auto& names = column_names<T>();
    std::string columns;
    std::string values;
    int n = 0;
    for (std::size_t i = 1; i < names.size(); ++i) {
      if (!columns.empty()) {
        columns += ", ";
        values += ", ";
      }
      columns += names[i];
      values += '?' + std::to_string(++n);
    }
    if (id) {
      columns += ", id";
      values += ", ?" + std::to_string(++n);
    }
    return "INSERT INTO " + std::string(T::kTable) + " (" + columns + ") VALUES (" + values + ")";
  };
  static const std::string with = make(true);
  static const std::string without = make(false);
  return with_id ? with : without;
}

template <class T>
const std::string& update_sql() {
  static const std::string sql = [] {
    const auto& names = column_names<T>();
    std::string sets;
    for (std::size_t i = 1; i < names.size(); ++i) {
      if (!sets.empty()) sets += ", ";
      sets += std::string(names[i]) + " = ?" + std::to_string(i);
    }
    return "UPDATE " + std::string(T::kTable) + " SET " + sets + " WHERE id = ?" + std::to_string(names.size());
  }();
  return sql;
}

}  // namespace

template <class T>
const std::string& select_list() {
  static const std::string list = joined_columns<T>({});
  return list;
}

template <class T>
std::string select_list(std::string_view alias) {
  return joined_columns<T>(alias);
}

template <class T>
T read_row(const db::Row& row, int first) {
  T out;
  Reader reader{row, first};
  visit(out, reader);
  return out;
}

template <class T>
std::optional<T> find(db::Session& db, std::int64_t id) {
  static const std::string sql = "SELECT " + select_list<T>() + " FROM " + std::string(T::kTable) + " WHERE id = ?";
  db::Statement statement = db.prepare(sql);
  statement.bind(1, id);
  if (!statement.step()) return std::nullopt;
  return read_row<T>(statement);
}

template <class T>
void fill_insert_defaults(T& row, Timestamp now) {
  Stamper stamper{now, true};
  visit(row, stamper);
}

template <class T>
std::int64_t insert(db::Session& db, T& row) {
  fill_insert_defaults(row, time::utc_now());
  const bool with_id = row.id != 0;
  db::Statement statement = db.prepare(insert_sql<T>(with_id));
  Binder binder{statement};
  visit(row, binder);
  if (with_id) statement.bind(binder.index + 1, row.id);
  statement.run();
  if (!with_id) row.id = db.last_insert_rowid();
  return row.id;
}

template <class T>
bool update(db::Session& db, T& row) {
  Stamper stamper{time::utc_now(), false};
  visit(row, stamper);
  db::Statement statement = db.prepare(update_sql<T>());
  Binder binder{statement};
  visit(row, binder);
  statement.bind(binder.index + 1, row.id);
  statement.run();
  return db.connection().changes() > 0;
}

#define ZENTILL_MODEL_ROW(T)                                               \
  template const std::string& select_list<T>();                            \
  template std::string select_list<T>(std::string_view);                   \
  template T read_row<T>(const db::Row&, int);                             \
  template std::optional<T> find<T>(db::Session&, std::int64_t);           \
  template void fill_insert_defaults<T>(T&, Timestamp);                    \
  template std::int64_t insert<T>(db::Session&, T&);                       \
  template bool update<T>(db::Session&, T&);

ZENTILL_MODEL_ROW(User)
ZENTILL_MODEL_ROW(Session)
ZENTILL_MODEL_ROW(Category)
ZENTILL_MODEL_ROW(Supplier)
ZENTILL_MODEL_ROW(Product)
ZENTILL_MODEL_ROW(ProductBarcode)
ZENTILL_MODEL_ROW(Customer)
ZENTILL_MODEL_ROW(StoreProfile)
ZENTILL_MODEL_ROW(SystemSetting)
ZENTILL_MODEL_ROW(Invoice)
ZENTILL_MODEL_ROW(InvoiceItem)
ZENTILL_MODEL_ROW(InvoiceItemBatchAllocation)
ZENTILL_MODEL_ROW(InvoiceReturn)
ZENTILL_MODEL_ROW(InvoiceReturnItem)
ZENTILL_MODEL_ROW(Purchase)
ZENTILL_MODEL_ROW(PurchaseItem)
ZENTILL_MODEL_ROW(ProductBatch)
ZENTILL_MODEL_ROW(StockMovement)
ZENTILL_MODEL_ROW(StockCount)
ZENTILL_MODEL_ROW(StockCountItem)

#undef ZENTILL_MODEL_ROW

// ---- schema -------------------------------------------------------------------------------

namespace {

std::vector<TableSchema> make_tables() {
  std::vector<TableSchema> t;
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
  t.push_back({"categories", R"(CREATE TABLE categories (
  id INTEGER NOT NULL PRIMARY KEY,
  name VARCHAR(100) NOT NULL,
  icon VARCHAR(50),
  color VARCHAR(20)
))",
               {}});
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
                 "CREATE INDEX idx_products_category_active ON products (category_id, is_active)"}}});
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
  t.push_back({"system_settings", R"(CREATE TABLE system_settings (
  id INTEGER NOT NULL PRIMARY KEY,
  key VARCHAR(100) NOT NULL UNIQUE,
  value TEXT,
  description VARCHAR(255),
  updated_at DATETIME
))",
               {}});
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

bool table_exists(db::Connection& connection, std::string_view name) {
  db::Statement statement = connection.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  statement.bind(1, name);
  return statement.step();
}

}  // namespace

const std::vector<TableSchema>& tables() {
  static const std::vector<TableSchema> all = make_tables();
  return all;
}

std::vector<std::string> create_missing_tables(db::Connection& connection) {
  // A savepoint makes the creation all-or-nothing whether or not a transaction is open.
  connection.exec("SAVEPOINT create_missing_tables");
  std::vector<std::string> created;
  try {
    for (const TableSchema& table : tables()) {
      if (table_exists(connection, table.name)) continue;
      connection.exec(table.create_sql);
      for (const IndexSchema& index : table.indexes) connection.exec(index.create_sql);
      created.emplace_back(table.name);
    }
  } catch (...) {
    try {
      connection.exec("ROLLBACK TO create_missing_tables; RELEASE create_missing_tables");
    } catch (...) {
    }
    throw;
  }
  connection.exec("RELEASE create_missing_tables");
  return created;
}

std::vector<std::string> create_missing_tables(db::Session& session) {
  if (!session.in_transaction()) session.begin_write();
  return create_missing_tables(session.connection());
}

}  // namespace zentill::models
