#pragma once
// Records of categories, products and their barcodes, suppliers, and the batch and stock-movement
// rows of the stock views.
#include "framework/records/record.hpp"
#include "framework/time/timestamp.hpp"
#include "store/models.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zentill::schemas {

using records::Patch;
using time::Timestamp;

// Body of POST /categories: taken as sent.
struct CategoryCreate {
  std::string name;
  std::optional<std::string> icon;
  std::optional<std::string> color;
  static const records::Record<CategoryCreate>& record();
};

struct CategoryOut {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> icon;
  std::optional<std::string> color;
  static const records::Record<CategoryOut>& record();
};
records::Json category_out(const models::Category& category);

// ---- suppliers ----------------------------------------------------------------------------

// Name trimmed, required ("اسم المورد مطلوب"), cut to 150 characters.
struct SupplierBase {
  std::string name;
  std::optional<std::string> phone;
  std::optional<std::string> contact_name;
  std::optional<std::string> address;
  std::optional<std::string> notes;
  bool is_active = true;
  static const records::Record<SupplierBase>& record();
};

struct SupplierCreate : SupplierBase {
  static const records::Record<SupplierCreate>& record();
};

// Body of PUT /suppliers/{supplier_id}: only the keys sent apply; a name follows the name rule of
// SupplierBase. Name and active flag refuse null (the row needs both).
struct SupplierUpdate {
  Patch<std::string> name;
  Patch<std::optional<std::string>> phone;
  Patch<std::optional<std::string>> contact_name;
  Patch<std::optional<std::string>> address;
  Patch<std::optional<std::string>> notes;
  Patch<bool> is_active;
  static const records::Record<SupplierUpdate>& record();
};

// The name rule holds on the way out too.
struct SupplierOut : SupplierBase {
  std::int64_t id = 0;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
  static const records::Record<SupplierOut>& record();
};
// Throws records::ResponseError for a row that does not fit (a blank stored name).
records::Json supplier_out(const models::Supplier& supplier);

// ---- products -----------------------------------------------------------------------------

// Body of POST /products. After the fields: a weighted product loses its barcodes and needs a
// unit and a price above 0; one sold without barcode loses its barcodes; any other needs a
// barcode; every product that is not weighted needs a price above 0.
struct ProductCreate {
  std::optional<std::string> barcode;
  std::string name;
  std::optional<std::string> name_en;
  std::optional<std::int64_t> category_id;
  std::optional<std::int64_t> default_supplier_id;
  double buy_price = 0;
  double price = 0;
  double stock = 0;
  double min_stock = 5;
  std::string unit = std::string(models::kDefaultProductUnit);
  bool is_weighted = false;
  bool sell_without_barcode = false;
  bool is_sellable = true;
  bool track_expiry = false;
  bool track_batch = false;
  std::optional<std::string> image;
  std::optional<Timestamp> expiry_date;
  std::vector<std::string> extra_barcodes;
  static const records::Record<ProductCreate>& record();
};

// Body of PUT /products/{product_id}: only the keys sent apply. The columns that every later
// read needs (name, price, stock, min_stock, unit, the flags) refuse null.
struct ProductUpdate {
  Patch<std::string> name;
  Patch<std::optional<std::string>> name_en;
  Patch<double> price;
  Patch<std::optional<double>> buy_price;
  Patch<double> stock;
  Patch<double> min_stock;
  Patch<std::optional<std::int64_t>> category_id;
  Patch<std::optional<std::int64_t>> default_supplier_id;
  Patch<std::string> unit;
  Patch<bool> is_weighted;
  Patch<bool> sell_without_barcode;
  Patch<bool> is_sellable;
  Patch<bool> track_expiry;
  Patch<bool> track_batch;
  Patch<std::optional<std::string>> image;
  Patch<std::optional<Timestamp>> expiry_date;
  Patch<bool> is_active;
  static const records::Record<ProductUpdate>& record();
};

struct PrintableBarcodeOut {
  std::int64_t product_id = 0;
  std::string product_name;
  std::string barcode;
  std::string source;
  std::optional<std::string> unit;
  double price = 0;
  bool is_weighted = false;
  bool is_sellable = false;
  static const records::Record<PrintableBarcodeOut>& record();
};

struct ProductSetupCandidateOut {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> unit;
  double stock = 0;
  std::optional<std::string> barcode;
  std::optional<std::string> supplier_name;
  std::optional<std::string> category_name;
  bool is_weighted = false;
  bool is_sellable = false;
  bool track_expiry = false;
  bool track_batch = false;
  static const records::Record<ProductSetupCandidateOut>& record();
};

// Body of POST /products/{product_id}/prepare-for-sale.
struct ProductPrepareForSale {
  std::optional<std::string> barcode;
  std::optional<std::string> name;
  std::optional<std::int64_t> category_id;
  std::optional<double> buy_price;
  double price = 0;
  std::optional<double> min_stock;
  std::optional<std::string> unit;
  bool is_weighted = false;
  bool sell_without_barcode = false;
  bool track_expiry = false;
  bool track_batch = false;
  std::optional<Timestamp> expiry_date;
  std::vector<std::string> extra_barcodes;
  static const records::Record<ProductPrepareForSale>& record();
};

// ---- stock rows ---------------------------------------------------------------------------

struct BatchOut {
  std::int64_t id = 0;
  std::int64_t product_id = 0;
  std::optional<std::string> batch_number;
  std::optional<Timestamp> expiry_date;
  double received_quantity = 0;
  double available_quantity = 0;
  double purchase_price = 0;
  std::optional<double> selling_price;
  std::string status;
  static const records::Record<BatchOut>& record();
};

struct StockMovementOut {
  std::int64_t id = 0;
  std::int64_t product_id = 0;
  std::optional<std::string> product_name;
  std::optional<std::int64_t> batch_id;
  std::optional<std::string> batch_number;
  std::string movement_type;
  double quantity = 0;
  std::optional<double> unit_cost;
  std::string reference_type;
  std::optional<std::int64_t> reference_id;
  std::optional<std::string> reason;
  Timestamp created_at{};
  static const records::Record<StockMovementOut>& record();
};

}  // namespace zentill::schemas
