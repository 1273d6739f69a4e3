/*
 * Maps row structs to database tables and back: each struct has one `visit` that lists its
 * columns, and the visitors walk that list to collect names, read fields, bind parameters or stamp
 * times. The SQL text is built from the collected names, so column order, reading order and
 * parameter numbers all come from the same list. An insert or update first lets `Stamper` change
 * the caller's struct, then `Binder` passes the values in the numbering of the SQL. Statement
 * texts and name lists are function-local statics, built once per row type at first use. No
 * function here commits, so that is left to the caller.
 */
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
  // The key has to be the first line of every `visit` and be called "id": the INSERT and UPDATE
  // builders skip position 0 and write the name "id" themselves.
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

// Opening is the one time the clock can fill in here. An update does not touch last_activity_at or
// closed_at by itself, so code that records activity or closes a session sets them before the
// write.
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

// With no timestamp column, stamping leaves this row as it is. Its four columns serve as the
// example in the SQL builders below.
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
  // An update replaces this value even when the caller set one; an insert keeps a value already
  // given.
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
  // Quantities carry three places and money two, so a stock of 1.275 keeps its last digit. The
  // number is used when the column is read back.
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
  // The activation times stay as the caller left them at every write; the clock fills in just
  // created_at and updated_at.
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
  // Left empty, this gets the very same instant as created_at, since one `now` serves the whole
  // row.
  v.ts("initialized_at", r.initialized_at, Now::at_insert);
  v.ts("created_at", r.created_at, Now::at_insert);
  v.ts("updated_at", r.updated_at, Now::at_every_write);
}

template <class V>
void visit(SystemSetting& r, V& v) {
  v.key("id", r.id);
  // A plain text column that is named "key"; the primary key is still id, so `find` does not look
  // settings up by this name.
  v.col("key", r.key);
  v.col("value", r.value);
  v.col("description", r.description);
  v.ts("updated_at", r.updated_at, Now::at_every_write);
}

// There is no updated_at, so a later change such as a cancellation or a return leaves no time in
// this row unless it has a column of its own, as the Telegram delivery does.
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
  // Stored as given, never recomputed from the two columns above: 0.375 at 4.99 makes 1.87125,
  // which does not fit two places, so the rounding is settled before the row gets here.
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
  // A purchase date given by the caller is kept; an empty one becomes the time of the insert.
  // confirmed_at has no such default, so it stays empty until it is set.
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
  // Can differ from created_at when the caller supplies it, for example for goods entered later
  // than they arrived.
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
  // Unlike purchase_date, this is not filled from the clock, so a count inserted without a date is
  // stored without one.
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
  // Written as it stands in the struct. Changing counted_quantity or system_quantity alone leaves
  // the old difference in the table.
  v.dec("difference_quantity", r.difference_quantity, 3);
  v.col("adjustment_reason", r.adjustment_reason);
  v.col("notes", r.notes);
}

// ---- visitors -----------------------------------------------------------------------------

struct NameCollector {
  // The views point at the string literals in the `visit` functions, which live as long as the
  // program, so the list may be kept in a static.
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

// Fills a struct from consecutive result columns. It goes by position and ignores the names, so
// the query must select exactly the columns of `select_list` in their order; one column too many
// before or between them shifts every later field.
struct Reader {
  const db::Row& row;
  int index;
  void key(std::string_view, std::int64_t& field) { field = row.get<std::int64_t>(index++); }
  template <class F>
  void col(std::string_view, F& field) {
    // The field's own type picks the conversion, so whether a NULL can be represented depends on
    // the field being declared optional.
    field = row.get<F>(index++);
  }
  // The overloads for plain and optional fields let one `v.dec` line serve both, chosen by the
  // struct's declaration.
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
  // The key takes no number, so the first ordinary column is ?1. After the walk `index` equals the
  // count of ordinary columns, and the callers bind the id at `index + 1`.
  void key(std::string_view, std::int64_t&) {}
  template <class F>
  void col(std::string_view, F& field) {
    statement.bind(++index, field);
  }
  template <class F>
  void dec(std::string_view, F& field, int) {
    // The places are not passed on here; they matter to `Reader`.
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
  // A plain Timestamp has no empty state to detect, so it is never stamped, whatever its `Now`
  // says; the caller must have set it.
  void ts(std::string_view, Timestamp&, Now) {}
  void ts(std::string_view, std::optional<Timestamp>& field, Now when) {
    // At an insert, an empty created_at or updated_at becomes `now` and a filled one stays. At an
    // update, created_at is left alone and updated_at is overwritten even when filled.
    if (insert ? (when != Now::never && !field) : when == Now::at_every_write) field = now;
  }
};

// The names come from walking a default-made row whose values are never looked at, so each row
// struct must be default-constructible.
template <class T>
const std::vector<std::string_view>& column_names() {
  static const std::vector<std::string_view> names = [] {
    T row;
    NameCollector collector;
    visit(row, collector);
    // A member of a local object is not moved on return by itself; without the explicit move the
    // vector would be copied.
    return std::move(collector.names);
  }();
  return names;
}

// An alias "p" gives "p.id, p.name, ...", and an empty one gives bare names. Names and alias go
// into the SQL unquoted, so a column name must be valid there without quotes.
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
    // Starts at 1 to pass over the key. For Category this yields "name, icon, color" with "?1, ?2,
    // ?3".
    for (std::size_t i = 1; i < names.size(); ++i) {
      if (!columns.empty()) {
        columns += ", ";
        values += ", ";
      }
      columns += names[i];
      values += '?' + std::to_string(++n);
    }
    // The id goes last, as ?4 for Category, so the other columns have the same numbers in both
    // texts and `Binder` needs no second form.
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
      // Position i in the list is also the parameter number, because the key holds position 0:
      // name is ?1, icon ?2, color ?3.
      sets += std::string(names[i]) + " = ?" + std::to_string(i);
    }
    // The list's size counts the key, so it is one more than the ordinary columns: ?4 for
    // Category, the same number `update` reaches with `binder.index + 1`.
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

// Built anew at each call, since the alias varies. In a join the aliases keep apart columns that
// several tables have, such as id.
template <class T>
std::string select_list(std::string_view alias) {
  return joined_columns<T>(alias);
}

// `first` is where this struct's columns begin in the result. In a join that selects Product's 20
// columns and then Category's 4, the Product is read from 0 and the Category from 20.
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
  // No row with this id is an ordinary outcome and gives an empty optional.
  if (!statement.step()) return std::nullopt;
  return read_row<T>(statement);
}

// Changes the empty fields only, so a caller can stamp several rows with one shared time and a
// later `insert` keeps it.
template <class T>
void fill_insert_defaults(T& row, Timestamp now) {
  Stamper stamper{now, true};
  visit(row, stamper);
}

template <class T>
std::int64_t insert(db::Session& db, T& row) {
  fill_insert_defaults(row, time::utc_now());
  // An id of 0 means "let the database number it"; any other value is written as the row's id.
  // After a successful call the struct holds its id, so inserting the same object again asks for
  // that id a second time.
  const bool with_id = row.id != 0;
  db::Statement statement = db.prepare(insert_sql<T>(with_id));
  Binder binder{statement};
  visit(row, binder);
  if (with_id) statement.bind(binder.index + 1, row.id);
  statement.run();
  // Must be read right after the insert: another insert on the same connection would replace it.
  // It also relies on id being the table's SQLite rowid.
  if (!with_id) row.id = db.last_insert_rowid();
  return row.id;
}

// Rewrites every column but the id, not just the changed ones. A struct that was read earlier or
// filled in part therefore puts its old or default values over what the table holds now,
// created_at included.
template <class T>
bool update(db::Session& db, T& row) {
  Stamper stamper{time::utc_now(), false};
  visit(row, stamper);
  db::Statement statement = db.prepare(update_sql<T>());
  Binder binder{statement};
  visit(row, binder);
  statement.bind(binder.index + 1, row.id);
  statement.run();
  // SQLite counts a matched row even when its values stay the same, so false means that no row has
  // this id.
  return db.connection().changes() > 0;
}

// The template bodies are in this source file, so other sources can link only against the types
// instantiated here. A new table needs its `visit` above and a line in the list below; without the
// latter its callers fail at link time.
#define ZENTILL_MODEL_ROW(T)                                               \
  template const std::string& select_list<T>();                            \
  template std::string select_list<T>(std::string_view);                   \
  template T read_row<T>(const db::Row&, int);                             \
  template std::optional<T> find<T>(db::Session&, std::int64_t);           \
  template void fill_insert_defaults<T>(T&, Timestamp);                    \
  template std::int64_t insert<T>(db::Session&, T&);                       \
  template bool update<T>(db::Session&, T&);

// `Session` here is the row struct of this namespace; the database session in the signatures is
// always written `db::Session`.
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

}  // namespace zentill::models
