#include "services/reports_analytics_service.hpp"

#include "framework/decimal/decimal.hpp"
#include "framework/records/record.hpp"
#include "framework/rules/refusal.hpp"
#include "framework/time/timestamp.hpp"
#include "schemas/reports_schemas.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

namespace zentill::reports_analytics_service {

namespace {

using namespace std::chrono;
using report_queries::cents;
using report_queries::money;
using report_queries::Query;
using report_queries::quantity;
using report_queries::thousandths;

constexpr const char* kLabelToday = "اليوم";
constexpr const char* kLabelWeek = "هذا الأسبوع";
constexpr const char* kLabelCustom = "فترة مخصصة";
constexpr const char* kCustomNeedsBoth = "يجب تحديد تاريخ البداية والنهاية للفترة المخصصة.";
constexpr const char* kCustomEndBeforeStart = "تاريخ النهاية يجب أن يكون بعد تاريخ البداية.";
constexpr const char* kUncategorized = "غير مصنف";
constexpr std::size_t kTopProducts = 10;
constexpr std::size_t kSeriesCategories = 8;
constexpr std::size_t kTableCategories = 10;
constexpr std::size_t kAlertItems = 8;

// Trimmed of Unicode white space, and lower-cased when asked.
std::string clean(std::string_view text, bool lower_case) {
  std::string out(text);
  records::steps::trim(out);
  if (lower_case) records::steps::lower(out);
  return out;
}

tz::Timestamp local_midnight_utc(local_days day, std::string_view text) {
  const tz::Timestamp t = tz::local_timezone().to_utc(tz::WallTime{day.time_since_epoch()});
  if (!time::in_text_range(t)) throw rules::Refusal(422, "Date out of range: '" + std::string(text) + "'");
  return t;
}

local_days local_day_of(tz::Timestamp utc) { return floor<days>(tz::to_local(utc).wall); }

// --- statements --------------------------------------------------------------------------------

std::string invoice_conditions(const DashboardFilters& f) {
  std::string s = "i.is_cancelled = 0 AND i.created_at >= :start AND i.created_at < :end";
  if (f.cashier_id) s += " AND i.cashier_id = :cashier";
  if (f.payment_method) s += " AND i.payment_method = :payment";
  return s;
}

// Returns of the period against invoices that are not cancelled, whatever the invoice's own date.
std::string return_conditions(const DashboardFilters& f) {
  std::string s = "r.created_at >= :start AND r.created_at < :end AND i.is_cancelled = 0";
  if (f.cashier_id) s += " AND i.cashier_id = :cashier";
  if (f.payment_method) s += " AND i.payment_method = :payment";
  return s;
}

std::string category_condition(const DashboardFilters& f) {
  return f.category_id ? " AND p.category_id = :category" : "";
}

// CROSS JOIN keeps the period's range read outermost: the created_at indexes drive every statement.
constexpr const char* kSaleLines =
    " FROM invoices i CROSS JOIN invoice_items ii ON ii.invoice_id = i.id"
    " CROSS JOIN products p ON p.id = ii.product_id";
constexpr const char* kReturnLines =
    " FROM invoice_returns r CROSS JOIN invoices i ON i.id = r.original_invoice_id"
    " CROSS JOIN invoice_return_items ri ON ri.return_id = r.id CROSS JOIN products p ON p.id = ri.product_id";

Query with_params(std::string sql, const DashboardPeriod& period, const DashboardFilters& f) {
  Query q{std::move(sql), {}};
  const auto uses = [&q](std::string_view name) { return q.sql.find(name) != std::string::npos; };
  if (uses(":start")) q.params.emplace_back(":start", report_queries::bound(period.start));
  if (uses(":end")) q.params.emplace_back(":end", report_queries::bound(period.end));
  if (f.cashier_id && uses(":cashier")) q.params.emplace_back(":cashier", *f.cashier_id);
  if (f.payment_method && uses(":payment")) q.params.emplace_back(":payment", *f.payment_method);
  if (f.category_id && uses(":category")) q.params.emplace_back(":category", *f.category_id);
  return q;
}

// kReturnTotals and kLinePass are there without a category only; with one, the pass carries the lines.
enum QueryIndex : std::size_t { kSalePass, kReturnPass, kProducts, kInventory, kReturnTotals, kLinePass };

// --- folding UTC buckets into local days and hours ---------------------------------------------

std::optional<tz::Timestamp> bucket_start(std::string_view key) {
  if (key.size() < 13) return std::nullopt;
  int v[4] = {0, 0, 0, 0};
  const int starts[4] = {0, 5, 8, 11};
  const int widths[4] = {4, 2, 2, 2};
  for (int f = 0; f < 4; ++f) {
    for (int i = 0; i < widths[f]; ++i) {
      const char c = key[static_cast<std::size_t>(starts[f] + i)];
      if (c < '0' || c > '9') return std::nullopt;
      v[f] = v[f] * 10 + (c - '0');
    }
  }
  const year_month_day ymd{year{v[0]}, month{static_cast<unsigned>(v[1])}, day{static_cast<unsigned>(v[2])}};
  if (!ymd.ok() || v[3] > 23) return std::nullopt;
  tz::Timestamp t = tz::Timestamp{sys_days{ymd}} + hours{v[3]};
  if (key.size() >= 15 && key[13] == ':') t += minutes{15 * (key[14] - '0')};
  return t;
}

struct Place {
  std::int64_t day_index = -1;  // -1: outside the period's days
  int hour = 0;
};

struct Folder {
  const tz::LocalZone& zone;
  local_days first_day;
  std::int64_t day_count;
  bool quarter_hours;
  bool unclean = false;  // an hour bucket that a clock change or a part-hour offset splits

  std::optional<Place> place(std::string_view key) {
    const auto t = bucket_start(key);
    if (!t) return std::nullopt;
    const seconds offset = zone.offset_at(*t);
    if (!quarter_hours && (offset % hours{1} != seconds{0} || zone.offset_at(*t + hours{1} - microseconds{1}) != offset)) {
      unclean = true;
    }
    const tz::WallTime wall{(*t + offset).time_since_epoch()};
    const local_days day = floor<days>(wall);
    Place p;
    p.hour = static_cast<int>(duration_cast<hours>(wall - day).count());
    const std::int64_t index = (day - first_day).count();
    if (index >= 0 && index < day_count) p.day_index = index;
    return p;
  }
};

struct PaymentEntry {
  std::string key;
  std::int64_t count = 0;
  std::int64_t amount = 0;  // cents
  std::int64_t first_id = 0;
};

struct TimeSums {
  std::vector<std::int64_t> day_gross, day_returns;
  std::array<std::int64_t, 24> hour_invoices{}, hour_gross{};
  std::vector<PaymentEntry> payments;
  std::int64_t gross = 0, invoice_count = 0;
  std::int64_t return_lines = 0, return_count = 0;  // over the return lines
};

// What the sale lines (or the return lines) of the period add up to for one product, before the
// product's own columns are read. 32 bytes: the line pass meets a product on every line.
struct Tally {
  std::int64_t qty = 0;     // thousandths
  std::int64_t amount = 0;  // cents
  std::int64_t first_line = 0;
  bool met = false;

  void add(std::int64_t line, std::int64_t quantity, std::int64_t cents) {
    if (!met || line < first_line) first_line = line;
    met = true;
    qty += quantity;
    amount += cents;
  }
};

// The tallies by product id: flat tables for the small ids that shops have, a map beyond them.
// Sales and returns are apart, so the line pass walks a table of sales alone.
class SoldProducts {
 public:
  Tally& sale(std::int64_t id) { return dense(id) ? grown(sales_, id) : sparse_[id].sale; }
  Tally& returned(std::int64_t id) { return dense(id) ? grown(returns_, id) : sparse_[id].returned; }

  // The tallies of a product met in either pass and not taken before, marked as taken.
  struct Met {
    Tally sale, returned;
  };
  std::optional<Met> take(std::int64_t id) {
    if (dense(id)) {
      const auto i = static_cast<std::size_t>(id);
      const Tally sale = i < sales_.size() ? sales_[i] : Tally{};
      const Tally ret = i < returns_.size() ? returns_[i] : Tally{};
      if (!sale.met && !ret.met) return std::nullopt;
      if (i >= taken_.size()) taken_.resize(std::max(sales_.size(), returns_.size()));
      if (taken_[i]) return std::nullopt;
      taken_[i] = true;
      return Met{sale, ret};
    }
    const auto it = sparse_.find(id);
    if (it == sparse_.end() || std::exchange(it->second.taken, true)) return std::nullopt;
    return Met{it->second.sale, it->second.returned};
  }
  // The ids met that are not taken yet, as a JSON array.
  std::string untaken_ids_json() const {
    std::string out = "[";
    const auto add = [&out](std::int64_t id) {
      if (out.size() > 1) out += ',';
      out += std::to_string(id);
    };
    for (std::size_t i = 0; i < std::max(sales_.size(), returns_.size()); ++i) {
      const bool met = (i < sales_.size() && sales_[i].met) || (i < returns_.size() && returns_[i].met);
      if (met && !(i < taken_.size() && taken_[i])) add(static_cast<std::int64_t>(i));
    }
    for (const auto& [id, p] : sparse_) {
      if (!p.taken) add(id);
    }
    out += ']';
    return out;
  }
  void clear() {
    sales_.clear();
    returns_.clear();
    taken_.clear();
    sparse_.clear();
  }

 private:
  static constexpr std::int64_t kDenseIds = 1 << 16;  // at most 4 MB of tallies
  static bool dense(std::int64_t id) { return id >= 0 && id < kDenseIds; }
  static Tally& grown(std::vector<Tally>& table, std::int64_t id) {
    const auto i = static_cast<std::size_t>(id);
    if (i >= table.size()) table.resize(std::max(i + 1, table.size() * 2));
    return table[i];
  }
  struct Sparse {
    Tally sale, returned;
    bool taken = false;
  };
  std::vector<Tally> sales_, returns_;
  std::vector<bool> taken_;
  std::unordered_map<std::int64_t, Sparse> sparse_;
};

// The hour key of a stored time as the returns statement groups it: its first 13 characters
// ("2025-06-16 09"), and with quarter hours ':' and the quarter (minutes / 15).
std::string_view hour_key(std::string_view stored, bool quarter_hours, std::array<char, 16>& buf) {
  const std::size_t n = std::min<std::size_t>(stored.size(), 13);
  std::copy_n(stored.data(), n, buf.data());
  if (!quarter_hours) return {buf.data(), n};
  // As CAST(substr(text, 15, 2) AS INTEGER) / 15: the leading digits of those two characters.
  std::string_view minute = stored.size() > 14 ? stored.substr(14, 2) : std::string_view{};
  if (!minute.empty() && (minute[0] == '+' || minute[0] == '-')) minute.remove_prefix(1);
  int value = 0;
  for (const char c : minute) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
  }
  buf[n] = ':';
  buf[n + 1] = static_cast<char>('0' + value / 15);
  return {buf.data(), n + 2};
}

// A fold reads its values by position: a statement that hands over another number is a mistake.
void expect_values(int count, int expected) {
  if (count != expected) throw std::logic_error("fold_rows got " + std::to_string(count) + " values");
}

std::string_view text_of(sqlite3_value* v) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return text == nullptr ? std::string_view{} : std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(v)));
}

// The last hour key met and where it went: invoices come in time order, so most share the key
// of the one before and are placed without reading the zone again. The key's length is kept in
// its last byte, so two keys compare as 16 bytes.
struct PlaceCache {
  using Key = std::array<char, 16>;
  Key last{};
  std::optional<Place> place;  // of `last`; none: no bucket
  bool placed = false;         // `last` holds a key

  // The place of a stored time; nullopt for a time that is no bucket at all.
  std::optional<Place> of(Folder& folder, std::string_view stored, bool quarter_hours) {
    // Most often: a whole stored time in the same hour as the one before, told by 13 bytes.
    if (placed && !quarter_hours && stored.size() >= 13 && last[15] == 13 &&
        std::memcmp(stored.data(), last.data(), 13) == 0) {
      return place;
    }
    Key key{};
    const std::string_view k = hour_key(stored, quarter_hours, key);
    key[15] = static_cast<char>(k.size());
    if (!placed || key != last) {
      last = key;
      place = folder.place(k);
      placed = true;
    }
    return place;
  }
};

// The payment entry of each method text as stored: a shop has a handful, so the stored text is
// matched against those met before and lower-cased only the first time it is met.
class PaymentIndex {
 public:
  explicit PaymentIndex(std::vector<PaymentEntry>& entries) : entries_(entries) {}

  PaymentEntry& of(std::string_view stored, std::int64_t invoice_id) {
    const std::uint64_t head = head_of(stored);
    if (last_ < aliases_.size() && aliases_[last_].is(stored, head)) return entries_[aliases_[last_].entry];
    for (std::size_t i = 0; i < aliases_.size(); ++i) {
      if (aliases_[i].is(stored, head)) {
        last_ = i;
        return entries_[aliases_[i].entry];
      }
    }
    std::string key(stored);
    report_queries::ascii_lower(key);
    if (key.empty()) key = "unknown";
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const PaymentEntry& e) { return e.key == key; });
    if (it == entries_.end()) {
      entries_.push_back(PaymentEntry{std::move(key), 0, 0, invoice_id});
      it = entries_.end() - 1;
    }
    const auto entry = static_cast<std::size_t>(it - entries_.begin());
    // Past a few dozen spellings a scan would cost more than lower-casing each one.
    if (aliases_.size() < kAliases) {
      aliases_.push_back(Alias{std::string(stored), head, entry});
      last_ = aliases_.size() - 1;
    }
    return entries_[entry];
  }

 private:
  static constexpr std::size_t kAliases = 32;
  // A method text's first 8 bytes as one word (zeros after a shorter text): with the size it
  // tells most texts apart in one compare.
  static std::uint64_t head_of(std::string_view text) {
    std::uint64_t head = 0;
    if (!text.empty()) std::memcpy(&head, text.data(), std::min<std::size_t>(text.size(), sizeof head));
    return head;
  }
  struct Alias {
    std::string stored;
    std::uint64_t head;
    std::size_t entry;
    bool is(std::string_view text, std::uint64_t text_head) const {
      return head == text_head && stored.size() == text.size() &&
             (text.size() <= sizeof head || std::memcmp(stored.data() + sizeof head, text.data() + sizeof head,
                                                        text.size() - sizeof head) == 0);
    }
  };
  std::vector<PaymentEntry>& entries_;
  std::vector<Alias> aliases_;
  std::size_t last_ = 0;
};

// Every sales figure as the period's rows are folded: the totals, the day and hour series, the
// payment methods and the products. Invoices come one by one; a line belongs to the invoice
// started last when its pass carries the invoice's columns.
struct SaleFold {
  Folder& folder;
  TimeSums& sums;
  SoldProducts& sold;
  bool quarter_hours;
  // In category mode an invoice counts once however many of its lines belong to the category,
  // and its amount is the sum of those lines; otherwise it is the invoice's final total.
  bool line_amounts;

  std::optional<std::int64_t> invoice;  // the invoice whose rows are being read
  PaymentIndex methods{sums.payments};
  PaymentEntry* payment = nullptr;  // of `invoice`; valid until the next invoice is started
  std::int64_t* day_gross = nullptr;
  std::int64_t* hour_gross = nullptr;
  PlaceCache places;

  void add_amount(std::int64_t amount) {
    sums.gross += amount;
    payment->amount += amount;
    if (day_gross) *day_gross += amount;
    if (hour_gross) *hour_gross += amount;
  }

  void start_invoice(std::int64_t id, sqlite3_value* created_at, sqlite3_value* payment_method) {
    invoice = id;
    ++sums.invoice_count;
    // NULL reads as the empty text, which is no bucket either.
    const std::optional<Place> place = places.of(folder, text_of(created_at), quarter_hours);
    day_gross = place && place->day_index >= 0 ? &sums.day_gross[static_cast<std::size_t>(place->day_index)] : nullptr;
    hour_gross = place ? &sums.hour_gross[static_cast<std::size_t>(place->hour)] : nullptr;
    if (place) ++sums.hour_invoices[static_cast<std::size_t>(place->hour)];
    // NULL reads as the empty text: both are "unknown".
    payment = &methods.of(text_of(payment_method), id);
    ++payment->count;
    payment->first_id = std::min(payment->first_id, id);
  }

  // One line: id, product, quantity, subtotal.
  void add_line(sqlite3_value** v) {
    if (sqlite3_value_type(v[1]) == SQLITE_NULL) return;  // a line without a product
    const auto qty = report_queries::scaled(v[2], 1000).value_or(0);
    const auto amount = report_queries::scaled(v[3], 100).value_or(0);
    if (line_amounts) add_amount(amount);
    sold.sale(sqlite3_value_int64(v[1])).add(sqlite3_value_int64(v[0]), qty, amount);
  }
};

// The period's invoices: id, created_at, payment_method, final_total.
struct InvoiceRows final : db::RowFold {
  SaleFold& f;
  explicit InvoiceRows(SaleFold& fold) : f(fold) {}
  void add(int count, sqlite3_value** v) override {
    expect_values(count, 4);
    f.start_invoice(sqlite3_value_int64(v[0]), v[1], v[2]);
    f.add_amount(report_queries::scaled(v[3], 100).value_or(0));
  }
};

// The period's lines alone: id, product, quantity, subtotal.
struct LineRows final : db::RowFold {
  SaleFold& f;
  explicit LineRows(SaleFold& fold) : f(fold) {}
  void add(int count, sqlite3_value** v) override {
    expect_values(count, 4);
    f.add_line(v);
  }
};

// The category's lines with their invoice: invoice id, created_at, payment_method, then the line.
struct InvoiceLineRows final : db::RowFold {
  SaleFold& f;
  explicit InvoiceLineRows(SaleFold& fold) : f(fold) {}
  void add(int count, sqlite3_value** v) override {
    expect_values(count, 7);
    const std::int64_t id = sqlite3_value_int64(v[0]);
    if (f.invoice != id) f.start_invoice(id, v[1], v[2]);
    f.add_line(v + 3);
  }
};

// The return lines of the period, return by return: the day series, the refunds and the
// returned products. Return id, created_at, then the line: id, product, quantity, subtotal.
struct ReturnLineRows final : db::RowFold {
  Folder& folder;
  TimeSums& sums;
  SoldProducts& sold;
  bool quarter_hours;
  std::optional<std::int64_t> return_id;
  std::int64_t* day_returns = nullptr;
  std::array<char, 16> key_buf{};

  ReturnLineRows(Folder& fo, TimeSums& s, SoldProducts& so, bool quarter)
      : folder(fo), sums(s), sold(so), quarter_hours(quarter) {}

  void add(int count, sqlite3_value** v) override {
    expect_values(count, 6);
    const std::int64_t id = sqlite3_value_int64(v[0]);
    if (return_id != id) {
      return_id = id;
      ++sums.return_count;
      day_returns = nullptr;
      if (sqlite3_value_type(v[1]) != SQLITE_NULL) {
        const auto p = folder.place(hour_key(text_of(v[1]), quarter_hours, key_buf));
        if (p && p->day_index >= 0) day_returns = &sums.day_returns[static_cast<std::size_t>(p->day_index)];
      }
    }
    const auto qty = report_queries::scaled(v[4], 1000).value_or(0);
    const auto amount = report_queries::scaled(v[5], 100).value_or(0);
    sums.return_lines += amount;
    if (day_returns) *day_returns += amount;
    sold.returned(sqlite3_value_int64(v[3])).add(sqlite3_value_int64(v[2]), qty, amount);
  }
};

void fold_query(db::Session& session, const Query& query, db::RowFold& fold) {
  db::Statement statement = report_queries::prepare(session, query);
  db::fold_rows(statement, ":fold", fold);
}

// The period's sales and returns, each pass folded inside its statement. False when an hour
// bucket could not be placed cleanly (see Folder): the caller folds again by quarter hours.
bool fold_sale_lines(db::Session& session, const DashboardPeriod& period, const DashboardFilters& filters,
                     bool quarter_hours, TimeSums& sums, SoldProducts& sold) {
  const auto queries = dashboard_queries(period, filters);
  Folder folder{tz::local_timezone(), local_day_of(period.start), period.day_count, quarter_hours};
  sums = TimeSums{};
  sums.day_gross.assign(static_cast<std::size_t>(period.day_count), 0);
  sums.day_returns.assign(static_cast<std::size_t>(period.day_count), 0);
  sold.clear();
  SaleFold sales{folder, sums, sold, quarter_hours, filters.category_id.has_value()};
  if (filters.category_id) {
    InvoiceLineRows rows(sales);
    fold_query(session, queries[kSalePass], rows);
  } else {
    InvoiceRows invoices(sales);
    fold_query(session, queries[kSalePass], invoices);
    LineRows lines(sales);
    fold_query(session, queries[kLinePass], lines);
  }
  ReturnLineRows returns(folder, sums, sold, quarter_hours);
  fold_query(session, queries[kReturnPass], returns);
  return !folder.unclean;
}

// --- products and categories -------------------------------------------------------------------

// A product's figures over the period, as its entry is made from its row.
struct ProductFigures {
  std::int64_t id = 0;
  std::int64_t stock = 0, min_stock = 0;  // thousandths
  std::int64_t sold = 0, returned = 0;    // thousandths
  std::int64_t gross = 0, refunded = 0;   // cents
  int first_phase = 0;                    // 0: met among the sale lines, 1: only among the returns
  std::int64_t first_line = 0;
  std::int64_t net_qty() const { return sold - returned; }
  std::int64_t net_revenue() const { return gross - refunded; }
  // The order of first meeting (sale lines first, each by its first line, then those met only in
  // returns): no two products share it.
  std::pair<int, std::int64_t> met_order() const { return {first_phase, first_line}; }
};

// The product ranking: net quantity, then net revenue, both largest first, then the order met.
// A total order, so any way of finding its head finds the same head.
bool ranks_before(const ProductFigures& a, const ProductFigures& b) {
  if (a.net_qty() != b.net_qty()) return a.net_qty() > b.net_qty();
  if (a.net_revenue() != b.net_revenue()) return a.net_revenue() > b.net_revenue();
  return a.met_order() < b.met_order();
}

// A product that is listed: its figures and its own texts.
struct ProductEntry : ProductFigures {
  std::string name;
  std::optional<std::string> barcode;
  std::optional<std::string> category_name;
};

std::optional<std::string> text_or_null(const db::Cell& cell) {
  if (cell.is_null()) return std::nullopt;
  return std::string(cell.text());
}

struct CategoryEntry {
  std::optional<std::int64_t> id;
  std::string name;
  std::int64_t sold = 0, returned = 0, gross = 0, refunded = 0;
  // Of its products, the first met (none yet: after every product).
  std::pair<int, std::int64_t> first_met{std::numeric_limits<int>::max(), std::numeric_limits<std::int64_t>::max()};
  std::int64_t net_revenue() const { return gross - refunded; }
};

Json product_point(const ProductEntry& e) {
  return Json{{"product_id", e.id},
              {"name", e.name},
              {"barcode", e.barcode ? Json(*e.barcode) : Json(nullptr)},
              {"category_name", e.category_name ? Json(*e.category_name) : Json(nullptr)},
              {"sold_qty", quantity(e.sold)},
              {"returned_qty", quantity(e.returned)},
              {"net_qty", quantity(e.net_qty())},
              {"gross_revenue", money(e.gross)},
              {"returned_revenue", money(e.refunded)},
              {"net_revenue", money(e.net_revenue())},
              {"stock", quantity(e.stock)},
              {"min_stock", quantity(e.min_stock)}};
}

Json category_point(const CategoryEntry& e) {
  return Json{{"category_id", e.id ? Json(*e.id) : Json(nullptr)},
              {"category_name", e.name},
              {"sold_qty", quantity(e.sold)},
              {"returned_qty", quantity(e.returned)},
              {"net_qty", quantity(e.sold - e.returned)},
              {"gross_revenue", money(e.gross)},
              {"returned_revenue", money(e.refunded)},
              {"net_revenue", money(e.net_revenue())}};
}

Json insight(const char* id, const char* type, const char* tone, const char* title, std::string body,
             const char* basis) {
  return Json{{"id", id}, {"type", type}, {"tone", tone}, {"title", title}, {"body", std::move(body)}, {"basis", basis}};
}

std::string hour_label(int hour) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:00", hour);
  return buf;
}

std::string _normalize_preset(std::optional<std::string_view> preset) {
  const std::string p = clean(preset.value_or(""), true);
  if (p == "today" || p == "week" || p == "month" || p == "custom") return p;
  return "month";
}

// ISO date or date and time as local wall-clock time (an offset is converted to the local zone).
// Refuses (422) a text that is no date.
tz::WallTime _localize_date(std::string_view text) {
  const auto parsed = time::parse_iso(text, time::IsoForms{.date_only = true, .basic_date = true});
  if (!parsed) throw rules::Refusal(422, "Invalid date: '" + std::string(text) + "'");
  if (parsed->offset) {
    if (!time::in_text_range(parsed->utc())) throw rules::Refusal(422, "Date out of range: '" + std::string(text) + "'");
    return tz::to_local(*parsed).wall;
  }
  return parsed->fields;
}

// The zone's day or month of a text, its unreadable text refused (422).
tz::TimeRange day_or_month_range(tz::TimeRange (*range)(std::optional<std::string_view>),
                                 std::optional<std::string_view> text) {
  try {
    return range(text);
  } catch (const tz::DateTextError& e) {
    throw rules::Refusal(422, e.what());
  }
}

std::string _local_day_label(std::string_view key) {
  if (key.size() < 10) return std::string(key);
  return std::string(key.substr(8, 2)) + "/" + std::string(key.substr(5, 2));
}

std::string _payment_label(std::string_view method) {
  if (method == "cash") return "نقدًا";
  if (method == "card") return "بطاقة";
  if (method == "digital") return "تحويل / رقمي";
  return std::string(method);
}

}  // namespace

DashboardPeriod resolve_dashboard_period(std::optional<std::string_view> preset,
                                         std::optional<std::string_view> date_from,
                                         std::optional<std::string_view> date_to) {
  DashboardPeriod period;
  period.preset = _normalize_preset(preset);
  const std::string_view from = date_from.value_or("");
  const std::string_view to = date_to.value_or("");
  if (period.preset == "today") {
    const tz::TimeRange r = day_or_month_range(&tz::local_day_range, from);
    period.start = r.start;
    period.end = r.end;
    period.label = kLabelToday;
  } else if (period.preset == "month") {
    const std::string trimmed = clean(from, false);
    std::string_view m = trimmed;
    if (m.size() > 7) m = m.substr(0, 7);
    const tz::TimeRange r =
        day_or_month_range(&tz::local_month_range, m.empty() ? std::nullopt : std::optional<std::string_view>(m));
    period.start = r.start;
    period.end = r.end;
    const year_month_day first = tz::to_local(r.start).date();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u/%04d", static_cast<unsigned>(first.month()), static_cast<int>(first.year()));
    period.label = std::string("شهر ") + buf;
  } else if (period.preset == "week") {
    const tz::WallTime anchor = from.empty() ? tz::local_now().wall : _localize_date(from);
    const local_days day = floor<days>(anchor);
    const local_days monday = day - (weekday{day} - Monday);
    period.start = local_midnight_utc(monday, from);
    period.end = local_midnight_utc(monday + days{7}, from);
    period.label = kLabelWeek;
  } else {
    if (from.empty() || to.empty()) throw rules::Refusal(422, kCustomNeedsBoth);
    const local_days first = floor<days>(_localize_date(from));
    const local_days last = floor<days>(_localize_date(to));
    period.start = local_midnight_utc(first, from);
    period.end = local_midnight_utc(last + days{1}, to);
    if (period.end <= period.start) throw rules::Refusal(422, kCustomEndBeforeStart);
    period.label = kLabelCustom;
  }
  const local_days first_day = local_day_of(period.start);
  const local_days last_day = local_day_of(period.end - seconds{1});
  period.date_from = report_queries::date_text(year_month_day{first_day});
  period.date_to = report_queries::date_text(year_month_day{last_day});
  period.day_count = std::max<std::int64_t>(1, (last_day - first_day).count() + 1);
  return period;
}

DashboardFilters dashboard_filters(std::optional<std::int64_t> cashier_id, std::optional<std::int64_t> category_id,
                                   std::optional<std::string_view> payment_method) {
  DashboardFilters f;
  f.cashier_id = cashier_id;
  f.category_id = category_id;
  const std::string pm = clean(payment_method.value_or(""), true);
  if (!pm.empty()) f.payment_method = pm;
  return f;
}

std::vector<Query> dashboard_queries(const DashboardPeriod& period, const DashboardFilters& f) {
  const std::string inv = invoice_conditions(f);
  const std::string ret = return_conditions(f);
  const std::string cat = category_condition(f);
  std::vector<Query> q;
  // Passes over the period's rows, each in the order of its range index and folded inside its
  // statement (fold_rows) into every figure, in bare columns (money and methods are read as cents
  // and lower case in C++). Without a category the invoices and their lines are two passes, so a
  // line hands over four values; with one, an invoice counts only through the category's lines,
  // so the lines come with their invoice's columns.
  const std::string invoice_columns = "SELECT fold_rows(:fold, i.id, i.created_at, i.payment_method";
  const std::string line_columns = "ii.id, ii.product_id, ii.quantity, ii.subtotal)";
  if (f.category_id) {
    q.push_back(with_params(invoice_columns + ", " + line_columns + kSaleLines + " WHERE " + inv + cat, period, f));
  } else {
    q.push_back(with_params(invoice_columns + ", i.final_total) FROM invoices i WHERE " + inv, period, f));
  }
  q.push_back(with_params("SELECT fold_rows(:fold, r.id, r.created_at, ri.id, ri.product_id, ri.quantity, ri.subtotal)" +
                              std::string(kReturnLines) + " WHERE " + ret + cat,
                          period, f));
  // The products that the passes met and the inventory pass did not list, by id (a JSON array,
  // bound once they are known).
  q.push_back(Query{"SELECT p.id, p.name, p.barcode, c.id, c.name, " + thousandths("p.stock") + ", " +
                        thousandths("p.min_stock") +
                        " FROM products p LEFT JOIN categories c ON c.id = p.category_id"
                        " WHERE p.id IN (SELECT value FROM json_each(:ids))",
                    {{":ids", std::string("[]")}}});
  // The active products with their category, which also make the entries of those that were sold.
  q.push_back(with_params("SELECT p.id, p.name, p.barcode, " + cents("p.price") + ", " + cents("p.buy_price") + ", " +
                              thousandths("p.stock") + ", " + thousandths("p.min_stock") +
                              ", p.expiry_date, c.id, c.name FROM products p LEFT JOIN categories c ON c.id = p.category_id"
                              " WHERE p.is_active = 1" + cat + " ORDER BY p.id",
                          period, f));
  if (!f.category_id) {
    q.push_back(with_params("SELECT COUNT(*), SUM(" + cents("r.total_refunded") +
                                ") FROM invoice_returns r CROSS JOIN invoices i ON i.id = r.original_invoice_id WHERE " +
                                ret,
                            period, f));
    q.push_back(with_params("SELECT fold_rows(:fold, " + line_columns +
                                " FROM invoices i CROSS JOIN invoice_items ii ON ii.invoice_id = i.id WHERE " + inv,
                            period, f));
  }
  return q;
}

Json build_reports_dashboard(db::Session& session, std::optional<std::string_view> preset,
                             std::optional<std::string_view> date_from, std::optional<std::string_view> date_to,
                             std::optional<std::int64_t> cashier_id, std::optional<std::int64_t> category_id,
                             std::optional<std::string_view> payment_method) {
  const DashboardPeriod period = resolve_dashboard_period(preset, date_from, date_to);
  const DashboardFilters filters = dashboard_filters(cashier_id, category_id, payment_method);
  const bool category_mode = filters.category_id.has_value();
  const tz::LocalZone& zone = tz::local_timezone();

  // Hour buckets fold cleanly in whole-hour zones; elsewhere, or when a bucket straddles a clock
  // change that is not on the hour, group by quarter hours.
  const auto whole = [&zone](tz::Timestamp t) { return zone.offset_at(t) % hours{1} == seconds{0}; };
  bool quarter_hours = !whole(period.start) || !whole(period.end - microseconds{1});
  TimeSums sums;
  SoldProducts sold;
  if (!fold_sale_lines(session, period, filters, quarter_hours, sums, sold) && !quarter_hours) {
    quarter_hours = true;
    fold_sale_lines(session, period, filters, quarter_hours, sums, sold);
  }
  auto queries = dashboard_queries(period, filters);

  // Inventory and alerts, stepped in id order; the entries of the active products sold on the way.
  const tz::Timestamp now = tz::utc_now();
  const local_days today = local_day_of(now);
  const tz::Timestamp expiry_limit = now + days{30};
  report_queries::Wide margin = 0;
  std::int64_t low = 0, out = 0, near_expiry = 0;
  Json low_items = Json::array(), expiry_items = Json::array();
  // Each product the passes met counts once, from its row's cells, as the rows go by: into its
  // category, into the head of the ranking and as the slow-moving candidate. Only the products
  // kept there copy their texts.
  std::vector<CategoryEntry> categories;
  std::unordered_map<std::int64_t, std::size_t> category_at;
  std::optional<std::size_t> uncategorized;
  std::vector<ProductEntry> ranked;  // the head of the ranking, best first
  ranked.reserve(kTopProducts + 1);
  std::optional<ProductEntry> slow;  // the best ranked of the slow-moving products
  const bool slow_asked = period.day_count >= 14;
  const auto add_entry = [&](std::int64_t id, const db::Cell& name, const db::Cell& barcode, const db::Cell& category,
                             const db::Cell& category_name, std::int64_t stock, std::int64_t min_stock) {
    const auto found = sold.take(id);
    if (!found) return;
    ProductFigures f;
    f.id = id;
    f.stock = stock;
    f.min_stock = min_stock;
    f.first_phase = found->sale.met ? 0 : 1;
    f.first_line = found->sale.met ? found->sale.first_line : found->returned.first_line;
    f.sold = found->sale.qty;
    f.gross = found->sale.amount;
    f.returned = found->returned.qty;
    f.refunded = found->returned.amount;
    const auto entry = [&] {
      ProductEntry e;
      static_cast<ProductFigures&>(e) = f;
      e.name = std::string(name.text());
      e.barcode = text_or_null(barcode);
      e.category_name = text_or_null(category_name);
      return e;
    };

    std::size_t at = 0;
    if (!category.is_null()) {
      auto [it, added] = category_at.try_emplace(category.integer(), categories.size());
      if (added) {
        categories.push_back(CategoryEntry{category.integer(),
                                           category_name.is_null() ? kUncategorized : std::string(category_name.text())});
      }
      at = it->second;
    } else {
      if (!uncategorized) {
        uncategorized = categories.size();
        categories.push_back(CategoryEntry{std::nullopt, kUncategorized});
      }
      at = *uncategorized;
    }
    CategoryEntry& c = categories[at];
    c.first_met = std::min(c.first_met, f.met_order());
    c.sold += f.sold;
    c.returned += f.returned;
    c.gross += f.gross;
    c.refunded += f.refunded;

    if (ranked.size() < kTopProducts || ranks_before(f, ranked.back())) {
      const auto place = std::upper_bound(ranked.begin(), ranked.end(), f,
                                          [](const ProductFigures& a, const ProductEntry& b) { return ranks_before(a, b); });
      ranked.insert(place, entry());
      if (ranked.size() > kTopProducts) ranked.pop_back();
    }
    // stock > max(1.5 x min_stock, 5), in thousandths and doubled to stay whole.
    if (slow_asked && 2 * f.stock > std::max<std::int64_t>(3 * f.min_stock, 10000) && f.net_qty() <= 1000 &&
        (!slow || ranks_before(f, *slow))) {
      slow = entry();
    }
  };
  // Cells: one call into the statement per column, each column read once (NULL reads as 0 or "").
  report_queries::each_row(session, queries[kInventory], [&](const db::Row& row) {
    const std::int64_t id = row.integer(0);
    const db::Cell name_cell = row.cell(1), barcode_cell = row.cell(2);
    const std::int64_t price = row.integer(3), buy = row.integer(4);
    const std::int64_t stock = row.integer(5), min_stock = row.integer(6);
    add_entry(id, name_cell, barcode_cell, row.cell(8), row.cell(9), stock, min_stock);
    // Texts stay views into the row: only the few listed items copy them.
    const std::string_view name = name_cell.text();
    const auto barcode_json = [&barcode_cell] {
      return barcode_cell.is_null() ? Json(nullptr) : Json(std::string(barcode_cell.text()));
    };
    margin += static_cast<report_queries::Wide>(price - buy) * stock;
    const char* status = stock <= 0 ? "out" : (stock <= min_stock ? "low" : nullptr);
    if (status) {
      (stock <= 0 ? out : low) += 1;
      if (low_items.size() < kAlertItems) {
        low_items.push_back(Json{{"id", id},
                                 {"name", std::string(name)},
                                 {"barcode", barcode_json()},
                                 {"stock", quantity(stock)},
                                 {"min_stock", quantity(min_stock)},
                                 {"status", status}});
      }
    }
    if (const db::Cell expiry_cell = row.cell(7); !expiry_cell.is_null()) {
      if (const auto expiry = time::parse_timestamp(expiry_cell.text()); expiry && *expiry <= expiry_limit) {
        ++near_expiry;
        if (expiry_items.size() < kAlertItems) {
          const tz::LocalTime local = tz::to_local(*expiry);
          const std::int64_t days_left = (floor<days>(local.wall) - today).count();
          expiry_items.push_back(Json{{"id", id},
                                      {"name", std::string(name)},
                                      {"barcode", barcode_json()},
                                      {"stock", quantity(stock)},
                                      {"expiry_date", tz::local_iso(local)},
                                      {"days_left", days_left},
                                      {"status", days_left < 0 ? "expired" : "warning"}});
        }
      }
    }
  });

  // Sold products that the inventory pass did not list (inactive ones), by id. Sale lines whose
  // product is gone stay out of the product figures, as a join with products leaves them (the
  // return lines are joined with products in SQL).
  queries[kProducts].params = {{":ids", sold.untaken_ids_json()}};
  report_queries::each_row(session, queries[kProducts], [&](const db::Row& row) {
    add_entry(row.integer(0), row.cell(1), row.cell(2), row.cell(3), row.cell(4), row.integer(5), row.integer(6));
  });
  // Categories keep the order of their first product met among equal figures.
  std::stable_sort(categories.begin(), categories.end(), [](const CategoryEntry& a, const CategoryEntry& b) {
    if (a.net_revenue() != b.net_revenue()) return a.net_revenue() > b.net_revenue();
    return a.first_met < b.first_met;
  });

  std::int64_t total_returns = 0, return_count = 0;
  if (category_mode) {
    total_returns = sums.return_lines;
    return_count = sums.return_count;
  } else {
    report_queries::each_row(session, queries[kReturnTotals], [&](const db::Row& row) {
      return_count = row.get<std::int64_t>(0);
      total_returns = row.get<std::optional<std::int64_t>>(1).value_or(0);
    });
  }
  const std::int64_t gross = sums.gross;
  const std::int64_t net = gross - total_returns;
  const double average = sums.invoice_count > 0 ? report_queries::round2(money(net) / static_cast<double>(sums.invoice_count)) : 0.0;

  // The ranking puts the largest net quantity first.
  const ProductEntry* top = !ranked.empty() && ranked.front().net_qty() > 0 ? &ranked.front() : nullptr;
  const CategoryEntry* leading = nullptr;
  for (const CategoryEntry& c : categories) {
    if (c.net_revenue() > 0) {
      leading = &c;
      break;
    }
  }

  // Series.
  Json days_json = Json::array();
  const local_days first_day = local_day_of(period.start);
  for (std::int64_t d = 0; d < period.day_count; ++d) {
    const std::string key = report_queries::date_text(year_month_day{first_day + days{d}});
    const auto i = static_cast<std::size_t>(d);
    days_json.push_back(Json{{"key", key},
                             {"label", _local_day_label(key)},
                             {"gross_sales", money(sums.day_gross[i])},
                             {"net_sales", money(sums.day_gross[i] - sums.day_returns[i])},
                             {"returns", money(sums.day_returns[i])}});
  }
  Json hourly = Json::array();
  std::int64_t hourly_invoices = 0;
  int peak = 0;
  for (int h = 0; h < 24; ++h) {
    const auto i = static_cast<std::size_t>(h);
    hourly_invoices += sums.hour_invoices[i];
    const auto p = static_cast<std::size_t>(peak);
    if (sums.hour_invoices[i] > sums.hour_invoices[p] ||
        (sums.hour_invoices[i] == sums.hour_invoices[p] && sums.hour_gross[i] > sums.hour_gross[p])) {
      peak = h;
    }
    hourly.push_back(Json{{"hour", h},
                          {"label", hour_label(h)},
                          {"invoices", sums.hour_invoices[i]},
                          {"gross_sales", money(sums.hour_gross[i])}});
  }
  std::stable_sort(sums.payments.begin(), sums.payments.end(), [](const PaymentEntry& a, const PaymentEntry& b) {
    if (a.amount != b.amount) return a.amount > b.amount;
    return a.first_id < b.first_id;
  });
  Json payments = Json::array();
  for (const PaymentEntry& e : sums.payments) {
    payments.push_back(
        Json{{"payment_method", e.key}, {"label", _payment_label(e.key)}, {"count", e.count}, {"amount", money(e.amount)}});
  }
  Json top_products = Json::array();
  for (const ProductEntry& p : ranked) top_products.push_back(product_point(p));
  const auto category_list = [&categories](std::size_t cap) {
    Json list = Json::array();
    for (std::size_t i = 0; i < categories.size() && i < cap; ++i) list.push_back(category_point(categories[i]));
    return list;
  };

  // Insights, in their fixed order.
  Json insights = Json::array();
  if (top) {
    insights.push_back(insight("top_product", "top_product", "positive", "المنتج الأعلى مبيعًا",
                               "أكثر منتج مبيعًا خلال هذه الفترة هو " + top->name + " بصافي كمية " +
                                   std::to_string(report_queries::whole_half_even(top->net_qty())) + ".",
                               "مبني على صافي الكمية المباعة بعد خصم المرتجعات خلال الفترة المحددة."));
  }
  if (gross > 0 && return_count >= 3 && static_cast<report_queries::Wide>(total_returns) * 100 >= static_cast<report_queries::Wide>(gross) * 8) {
    const double percent = decimal::round_binary(money(total_returns) / money(gross) * 100.0, 1);
    insights.push_back(insight("high_returns", "high_returns", "warning", "المرتجعات مرتفعة",
                               "قيمة المرتجعات تمثل " + Json(percent).dump() + "% من إجمالي المبيعات في هذه الفترة.",
                               "تمت المقارنة بين إجمالي المبيعات في الفترة والمرتجعات المسجلة فعليًا خلال نفس الفترة."));
  }
  if (low + out > 0) {
    insights.push_back(insight("low_stock_attention", "inventory", "warning", "تنبيه مخزون",
                               "هناك " + std::to_string(low + out) + " منتجًا يحتاج متابعة مخزنية، منها " +
                                   std::to_string(out) + " نافد تمامًا.",
                               "التحليل مبني على المخزون الحالي مقارنةً بالحد الأدنى والتنبيهات النشطة."));
  }
  if (hourly_invoices >= 10) {
    insights.push_back(insight("peak_hour", "traffic", "info", "ذروة النشاط البيعي",
                               "أعلى نشاط بيع خلال الفترة كان حول الساعة " + hour_label(peak) + " بعدد " +
                                   std::to_string(sums.hour_invoices[static_cast<std::size_t>(peak)]) + " فاتورة.",
                               "الاستنتاج مبني على توزيع الفواتير حسب ساعة إنشاء الفاتورة."));
  }
  if (leading) {
    insights.push_back(insight("leading_category", "category", "positive", "الفئة الأفضل أداءً",
                               "الفئة الأعلى أداءً هي " + leading->name + " بصافي مبيعات " +
                                   report_queries::money_text(leading->net_revenue()) + ".",
                               "صافي الأداء محسوب من مبيعات الفئة مطروحًا منها مرتجعاتها ضمن الفترة."));
  }
  if (slow) {
    insights.push_back(insight("slow_moving_product", "slow_moving", "info", "منتج بطيء الحركة",
                               slow->name + " يملك مخزونًا أعلى من الحد الأدنى لكن مبيعاته ضعيفة خلال الفترة الحالية.",
                               "يظهر هذا التنبيه فقط عند وجود فترة كافية وفرق واضح بين المخزون والمبيعات."));
  }

  Json doc;
  doc["period"] = Json{{"preset", period.preset},
                       {"date_from", period.date_from},
                       {"date_to", period.date_to},
                       {"label", period.label},
                       {"day_count", period.day_count}};
  doc["kpis"] = Json{{"gross_sales", money(gross)},
                     {"net_sales", money(net)},
                     {"total_returns", money(total_returns)},
                     {"return_count", return_count},
                     {"invoice_count", sums.invoice_count},
                     {"average_invoice_value", average},
                     {"low_stock_products_count", low + out},
                     {"near_expiry_products_count", near_expiry},
                     {"estimated_inventory_margin", report_queries::money_of_units(margin)},
                     {"top_selling_product_name", top ? Json(top->name) : Json(nullptr)},
                     {"top_selling_product_qty", top ? Json(quantity(top->net_qty())) : Json(nullptr)}};
  doc["series"] = Json{{"sales_over_time", days_json},
                       {"returns_vs_sales", days_json},
                       {"top_products", top_products},
                       {"category_performance", category_list(kSeriesCategories)},
                       {"hourly_sales", hourly},
                       {"payment_methods", payments}};
  doc["insights"] = std::move(insights);
  doc["alerts"] = Json{{"low_stock_count", low},
                       {"out_of_stock_count", out},
                       {"near_expiry_count", near_expiry},
                       {"low_stock", std::move(low_items)},
                       {"near_expiry", std::move(expiry_items)}};
  doc["tables"] = Json{{"top_products", top_products},
                       {"category_performance", category_list(kTableCategories)},
                       {"payment_methods", std::move(payments)}};
  return records::shape(schemas::ReportsDashboardOut::record(), doc);
}

}  // namespace zentill::reports_analytics_service
