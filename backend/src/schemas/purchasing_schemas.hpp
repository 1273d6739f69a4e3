#pragma once
// Records of purchase invoices and stock counts: request bodies with their field rules.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/records/record.hpp"
#include "framework/time/timestamp.hpp"

namespace zentill::schemas {

// A sent date or date and time with its clock fields kept and any zone offset dropped: how
// purchase dates, count dates and line expiry dates are stored.
time::Timestamp wall_time(const time::IsoDateTime& sent);
std::optional<time::Timestamp> wall_time(const std::optional<time::IsoDateTime>& sent);

// One line of a purchase. A line without product (none or 0) describes a new product and needs
// a name, then a unit.
struct PurchaseItemIn {
  std::optional<std::int64_t> product_id;
  std::optional<std::string> product_name;
  std::optional<std::string> unit;
  std::optional<std::int64_t> category_id;
  double min_stock = 5;
  bool is_weighted = false;
  bool track_expiry = false;
  bool track_batch = false;
  double quantity = 0;  // as sent; never one that rounds to 0.000
  double purchase_price = 0;
  std::optional<double> selling_price;
  std::optional<time::IsoDateTime> expiry_date;
  std::optional<std::string> batch_number;
  std::optional<std::string> notes;
  static const records::Record<PurchaseItemIn>& record();

  bool names_product() const { return product_id && *product_id != 0; }
};

// Body of POST /purchases; at least one line.
struct PurchaseCreate {
  std::int64_t supplier_id = 0;
  std::string invoice_number;
  time::IsoDateTime purchase_date{};
  double discount_amount = 0;
  std::optional<std::string> notes;
  std::vector<PurchaseItemIn> items;
  static const records::Record<PurchaseCreate>& record();
};

// Body of PUT /purchases/{purchase_id}: null keeps the stored value; an empty line list is kept.
struct PurchaseUpdate {
  std::optional<std::int64_t> supplier_id;
  std::optional<std::string> invoice_number;
  std::optional<time::IsoDateTime> purchase_date;
  std::optional<double> discount_amount;
  std::optional<std::string> notes;
  std::optional<std::vector<PurchaseItemIn>> items;
  static const records::Record<PurchaseUpdate>& record();
};

struct StockCountItemIn {
  std::int64_t product_id = 0;
  std::optional<std::int64_t> batch_id;
  double counted_quantity = 0;
  std::optional<std::string> adjustment_reason;
  std::optional<std::string> notes;
  static const records::Record<StockCountItemIn>& record();
};

// Body of POST /inventory/counts; count type daily or monthly, at least one line.
struct StockCountCreate {
  std::string count_type;
  time::IsoDateTime count_date{};
  std::optional<std::string> notes;
  std::vector<StockCountItemIn> items;
  static const records::Record<StockCountCreate>& record();
};

// Body of PUT /inventory/counts/{count_id}: null keeps the stored value.
struct StockCountUpdate {
  std::optional<std::string> notes;
  std::optional<std::vector<StockCountItemIn>> items;
  static const records::Record<StockCountUpdate>& record();
};

}  // namespace zentill::schemas
