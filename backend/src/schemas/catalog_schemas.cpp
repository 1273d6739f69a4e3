/*
 * Defines the request and answer records of categories, suppliers, products, batches and stock
 * movements. Request records clean and check single fields through their kinds; the product
 * records then run a rule over the whole struct for conditions that span fields, such as weight,
 * barcode and price. Update records leave their fields without defaults so that an unsent key
 * stays recognizable. Answer records use plainer kinds, and category_out and supplier_out turn
 * stored rows into JSON through them.
 */
#include "schemas/catalog_schemas.hpp"

#include "schemas/field_kinds.hpp"

#include "framework/json/optional.hpp"
#include "framework/unicode/unicode.hpp"

namespace zentill::schemas {

using namespace records;

namespace {

// These texts are shared between records, so rewording one changes the answer of several requests;
// kWeightedPriceCreate and kNormalPriceCreate, for instance, are also used by ProductUpdate.
constexpr const char* kProductNameRequired = "اسم المنتج مطلوب";
constexpr const char* kWeightedUnitRequired = "وحدة المخزون مطلوبة للمنتج الموزون";
constexpr const char* kWeightedPriceCreate = "سعر الوحدة المرجعي يجب أن يكون أكبر من صفر للمنتج الموزون";
constexpr const char* kNormalPriceCreate = "سعر البيع يجب أن يكون أكبر من صفر للمنتج العادي";
constexpr const char* kQuantityNegative = "الكمية لا يمكن أن تكون سالبة";

// Trimming precedes the blank test, so a name of spaces alone is refused, and precedes the cut, so
// outer spaces do not use up the 150.
Kind<std::string> supplier_name_kind() { return text().trim().not_blank("اسم المورد مطلوب").cut(150); }
// The control check stands before the cut, so a control character beyond position 200 still
// refuses the name instead of being dropped with the tail.
Kind<std::string> product_name_kind() {
  return text().trim().not_blank(kProductNameRequired).no_controls(kTextHasControls).cut(200);
}

// Trims by the Unicode helper and leaves the text itself unchanged; the caller keeps whatever
// spaces were sent.
bool blank(const std::string& text) { return unicode::trim(text).empty(); }
// No value counts as blank, so the rules below treat a null barcode, a missing one and "  " alike.
bool blank(const std::optional<std::string>& text) { return !text || blank(*text); }

// The overloads let supplier_out treat its nullable columns alike whatever their type. Timestamps
// need their own helper because they must become ISO text before naive_timestamp() can read them
// back.
Json optional_json(const std::optional<std::string>& v) { return json::or_null(v); }
Json optional_json(const std::optional<Timestamp>& v) { return json::iso_or_null(v); }
Json optional_json(const std::optional<bool>& v) { return json::or_null(v); }

}  // namespace

const Record<CategoryCreate>& CategoryCreate::record() {
  // Name is required; icon and color may be null or left out, with the same result.
  static const auto r = Record<CategoryCreate>("CategoryCreate")
                            .field("name", &CategoryCreate::name, free_text())
                            .field("icon", &CategoryCreate::icon, optional_free_text(), std::nullopt)
                            .field("color", &CategoryCreate::color, optional_free_text(), std::nullopt);
  return r;
}

const Record<CategoryOut>& CategoryOut::record() {
  static const auto r = Record<CategoryOut>("CategoryOut")
                            .field("id", &CategoryOut::id, integer())
                            .field("name", &CategoryOut::name, text())
                            .field("icon", &CategoryOut::icon, nullable(text()), std::nullopt)
                            .field("color", &CategoryOut::color, nullable(text()), std::nullopt);
  return r;
}

Json category_out(const models::Category& c) {
  // The braces fill CategoryOut by position, so this line depends on the order in which its
  // members are declared. Swapping icon and color there would compile and exchange the two in the
  // answer.
  return write(CategoryOut{c.id, c.name, c.icon, c.color});
}

const Record<SupplierBase>& SupplierBase::record() {
  // SupplierOut includes this record, so a change to a kind here also changes what a stored
  // supplier must satisfy to be answered.
  static const auto r = Record<SupplierBase>("SupplierBase")
                            .field("name", &SupplierBase::name, supplier_name_kind())
                            .field("phone", &SupplierBase::phone, nullable(text()), std::nullopt)
                            .field("contact_name", &SupplierBase::contact_name, nullable(text()), std::nullopt)
                            .field("address", &SupplierBase::address, nullable(text()), std::nullopt)
                            .field("notes", &SupplierBase::notes, nullable(text()), std::nullopt)
                            .field("is_active", &SupplierBase::is_active, boolean(), true);
  return r;
}

// The base record also reads stored rows into answers, which are passed as they are; a request's
// texts are checked.
const Record<SupplierCreate>& SupplierCreate::record() {
  using S = SupplierCreate;
  // The fields and defaults repeat those of SupplierBase with stricter kinds for the texts; a
  // field added to one has to be added to the other to be both accepted and answered.
  static const auto r =
      Record<S>("SupplierCreate")
          .field("name", &S::name, supplier_name_kind().no_controls(kTextHasControls))
          .field("phone", &S::phone, optional_free_text(), std::nullopt)
          .field("contact_name", &S::contact_name, optional_free_text(), std::nullopt)
          .field("address", &S::address, optional_free_text(), std::nullopt)
          .field("notes", &S::notes, optional_free_text(), std::nullopt)
          .field("is_active", &S::is_active, boolean(), true);
  return r;
}

const Record<SupplierUpdate>& SupplierUpdate::record() {
  // Without defaults, an unsent key stays unsent and can be told from a null, which the optional
  // texts accept. Name and is_active are not nullable, so null is refused for them.
  static const auto r = Record<SupplierUpdate>("SupplierUpdate")
                            .field("name", &SupplierUpdate::name, supplier_name_kind().no_controls(kTextHasControls))
                            .field("phone", &SupplierUpdate::phone, optional_free_text())
                            .field("contact_name", &SupplierUpdate::contact_name, optional_free_text())
                            .field("address", &SupplierUpdate::address, optional_free_text())
                            .field("notes", &SupplierUpdate::notes, optional_free_text())
                            .field("is_active", &SupplierUpdate::is_active, boolean());
  return r;
}

const Record<SupplierOut>& SupplierOut::record() {
  // The included base fields come first, followed by the ones that belong to a stored row. Both
  // times may be null.
  static const auto r = Record<SupplierOut>("SupplierOut")
                            .include(SupplierBase::record())
                            .field("id", &SupplierOut::id, integer())
                            .field("created_at", &SupplierOut::created_at, nullable(naive_timestamp()), std::nullopt)
                            .field("updated_at", &SupplierOut::updated_at, nullable(naive_timestamp()), std::nullopt);
  return r;
}

Json supplier_out(const models::Supplier& s) {
  // Each key is written even when its column is null, so the record's defaults for missing keys do
  // not come into play. The keys must match the field names of SupplierOut and SupplierBase
  // exactly.
  Json row = {{"name", s.name},
              {"phone", optional_json(s.phone)},
              {"contact_name", optional_json(s.contact_name)},
              {"address", optional_json(s.address)},
              {"notes", optional_json(s.notes)},
              {"is_active", optional_json(s.is_active)},
              {"id", s.id},
              {"created_at", optional_json(s.created_at)},
              {"updated_at", optional_json(s.updated_at)}};
  return shape(SupplierOut::record(), row);
}

const Record<ProductCreate>& ProductCreate::record() {
  // Field kinds and defaults settle each value first, and the closing rule then judges the
  // completed struct. Defaults therefore take part in the rule: an omitted price arrives there as
  // 0.0 and an omitted unit as kDefaultProductUnit.
  static const auto r =
      Record<ProductCreate>("ProductCreate")
          .field("barcode", &ProductCreate::barcode, nullable(text()), std::nullopt)
          .field("name", &ProductCreate::name, product_name_kind())
          .field("name_en", &ProductCreate::name_en, optional_free_text(), std::nullopt)
          .field("category_id", &ProductCreate::category_id, nullable(integer()), std::nullopt)
          .field("default_supplier_id", &ProductCreate::default_supplier_id, nullable(integer()), std::nullopt)
          .field("buy_price", &ProductCreate::buy_price, money("سعر الشراء لا يمكن أن يكون سالباً"), 0.0)
          .field("price", &ProductCreate::price, money("سعر البيع لا يمكن أن يكون سالباً"), 0.0)
          .field("stock", &ProductCreate::stock, quantity(kQuantityNegative), 0.0)
          .field("min_stock", &ProductCreate::min_stock, quantity(kQuantityNegative), 5.0)
          .field("unit", &ProductCreate::unit, free_text(), std::string(models::kDefaultProductUnit))
          .field("is_weighted", &ProductCreate::is_weighted, boolean(), false)
          .field("sell_without_barcode", &ProductCreate::sell_without_barcode, boolean(), false)
          .field("is_sellable", &ProductCreate::is_sellable, boolean(), true)
          .field("track_expiry", &ProductCreate::track_expiry, boolean(), false)
          .field("track_batch", &ProductCreate::track_batch, boolean(), false)
          .field("image", &ProductCreate::image, optional_free_text(), std::nullopt)
          .field("expiry_date", &ProductCreate::expiry_date, nullable(naive_timestamp()), std::nullopt)
          .field("extra_barcodes", &ProductCreate::extra_barcodes, list(text()), std::vector<std::string>{})
          .rule([](ProductCreate& p) -> std::optional<std::string> {
            // Weight is decided first, so a product sent as both weighted and sell_without_barcode
            // follows the weighted branch. The rule returns the first problem it meets, not a
            // list.
            if (p.is_weighted) {
              // Barcodes sent with a weighted product are dropped silently, not refused. The rule
              // receives the struct by non-const reference, so the service sees the cleared
              // fields.
              p.barcode.reset();
              p.extra_barcodes.clear();
              if (blank(p.unit)) return kWeightedUnitRequired;
              if (p.price <= 0) return kWeightedPriceCreate;
            } else if (p.sell_without_barcode) {
              // Clearing both here keeps a product sold without a barcode from being stored with
              // one, even if the form still sent it.
              p.barcode.reset();
              p.extra_barcodes.clear();
            } else if (blank(p.barcode)) {
              // Extra barcodes do not stand in for the main one: a body with extra_barcodes
              // ["123"] and no barcode is refused.
              return "الباركود مطلوب للمنتج العادي";
            }
            // Covers both unweighted branches. Since price defaults to 0.0, a body with a name and
            // a barcode but no price passes money() and is stopped here. The test applies whatever
            // is_sellable says.
            if (!p.is_weighted && p.price <= 0) return kNormalPriceCreate;
            return std::nullopt;
          });
  return r;
}

const Record<ProductUpdate>& ProductUpdate::record() {
  // Fields are Patch values without defaults, so the service can tell what was sent. Null clears
  // buy_price, the category, the supplier, the image and the expiry date, but is refused for
  // price, stock and the flags. Barcodes are not part of this body.
  static const auto r =
      Record<ProductUpdate>("ProductUpdate")
          .field("name", &ProductUpdate::name, free_text())
          .field("name_en", &ProductUpdate::name_en, optional_free_text())
          .field("price", &ProductUpdate::price, money("سعر البيع لا يمكن أن يكون سالباً"))
          .field("buy_price", &ProductUpdate::buy_price, nullable(money("سعر الشراء لا يمكن أن يكون سالباً")))
          .field("stock", &ProductUpdate::stock, quantity(kQuantityNegative))
          .field("min_stock", &ProductUpdate::min_stock, quantity(kQuantityNegative))
          .field("category_id", &ProductUpdate::category_id, nullable(integer()))
          .field("default_supplier_id", &ProductUpdate::default_supplier_id, nullable(integer()))
          .field("unit", &ProductUpdate::unit, free_text())
          .field("is_weighted", &ProductUpdate::is_weighted, boolean())
          .field("sell_without_barcode", &ProductUpdate::sell_without_barcode, boolean())
          .field("is_sellable", &ProductUpdate::is_sellable, boolean())
          .field("track_expiry", &ProductUpdate::track_expiry, boolean())
          .field("track_batch", &ProductUpdate::track_batch, boolean())
          .field("image", &ProductUpdate::image, optional_free_text())
          .field("expiry_date", &ProductUpdate::expiry_date, nullable(naive_timestamp()))
          .field("is_active", &ProductUpdate::is_active, boolean())
          .rule([](ProductUpdate& p) -> std::optional<std::string> {
            // The rule sees the body alone, not the stored product, so `weighted` means that this
            // request sets the flag to true. An unsent flag counts as not weighted.
            const bool weighted = p.is_weighted.sent && p.is_weighted.value;
            // Tests a unit that was sent and passes over one that was not, since an unsent unit is
            // left as stored.
            if (weighted && p.unit.sent && blank(p.unit.value)) return kWeightedUnitRequired;
            // A sent price of zero or less is refused in either case; the flag merely selects the
            // message. With {"price": 0} alone the answer is kNormalPriceCreate, and with
            // "is_weighted": true added it is kWeightedPriceCreate.
            if (weighted && p.price.sent && p.price.value <= 0) return kWeightedPriceCreate;
            if (!weighted && p.price.sent && p.price.value <= 0) return kNormalPriceCreate;
            return std::nullopt;
          });
  return r;
}

const Record<PrintableBarcodeOut>& PrintableBarcodeOut::record() {
  // Describes one barcode, not one product, so a product with several barcodes can appear once for
  // each, told apart by barcode and source.
  static const auto r = Record<PrintableBarcodeOut>("PrintableBarcodeOut")
                            .field("product_id", &PrintableBarcodeOut::product_id, integer())
                            .field("product_name", &PrintableBarcodeOut::product_name, text())
                            .field("barcode", &PrintableBarcodeOut::barcode, text())
                            .field("source", &PrintableBarcodeOut::source, text())
                            .field("unit", &PrintableBarcodeOut::unit, nullable(text()), std::nullopt)
                            .field("price", &PrintableBarcodeOut::price, number())
                            .field("is_weighted", &PrintableBarcodeOut::is_weighted, boolean())
                            .field("is_sellable", &PrintableBarcodeOut::is_sellable, boolean());
  return r;
}

const Record<ProductSetupCandidateOut>& ProductSetupCandidateOut::record() {
  using C = ProductSetupCandidateOut;
  // Stock is a plain number() here, without the refusal of negatives that request bodies carry, so
  // a stored negative stock can still be answered.
  static const auto r = Record<C>("ProductSetupCandidateOut")
                            .field("id", &C::id, integer())
                            .field("name", &C::name, text())
                            .field("unit", &C::unit, nullable(text()), std::nullopt)
                            .field("stock", &C::stock, number())
                            .field("barcode", &C::barcode, nullable(text()), std::nullopt)
                            .field("supplier_name", &C::supplier_name, nullable(text()), std::nullopt)
                            .field("category_name", &C::category_name, nullable(text()), std::nullopt)
                            .field("is_weighted", &C::is_weighted, boolean())
                            .field("is_sellable", &C::is_sellable, boolean())
                            .field("track_expiry", &C::track_expiry, boolean())
                            .field("track_batch", &C::track_batch, boolean());
  return r;
}

const Record<ProductPrepareForSale>& ProductPrepareForSale::record() {
  using P = ProductPrepareForSale;
  // Price is the one required field. Unlike ProductUpdate, the optional fields are plain
  // optionals, so a key left out and a key sent as null look the same to the service. A null name
  // is accepted, but a blank one is refused by product_name_kind.
  static const auto r =
      Record<P>("ProductPrepareForSale")
          .field("barcode", &P::barcode, nullable(text()), std::nullopt)
          .field("name", &P::name, nullable(product_name_kind()), std::nullopt)
          .field("category_id", &P::category_id, nullable(integer()), std::nullopt)
          .field("buy_price", &P::buy_price, nullable(money("السعر لا يمكن أن يكون سالباً")), std::nullopt)
          .field("price", &P::price, money("السعر لا يمكن أن يكون سالباً"))
          .field("min_stock", &P::min_stock, nullable(quantity("الحد الأدنى لا يمكن أن يكون سالبًا")), std::nullopt)
          .field("unit", &P::unit, optional_free_text(), std::nullopt)
          .field("is_weighted", &P::is_weighted, boolean(), false)
          .field("sell_without_barcode", &P::sell_without_barcode, boolean(), false)
          .field("track_expiry", &P::track_expiry, boolean(), false)
          .field("track_batch", &P::track_batch, boolean(), false)
          .field("expiry_date", &P::expiry_date, nullable(naive_timestamp()), std::nullopt)
          .field("extra_barcodes", &P::extra_barcodes, list(text()), std::vector<std::string>{})
          .rule([](P& p) -> std::optional<std::string> {
            // The three ways of selling are tried in a fixed order: weighted, without barcode,
            // then by barcode. Each branch returns, so later tests may assume the earlier flags
            // are false.
            if (p.is_weighted) {
              p.barcode.reset();
              p.extra_barcodes.clear();
              // The unit has no default in this record, so a weighted product must send one; in
              // ProductCreate an omitted unit would be filled in before its rule ran.
              if (blank(p.unit)) return kWeightedUnitRequired;
              if (p.price <= 0) return "سعر الوحدة المرجعي يجب أن يكون أكبر من صفر";
              return std::nullopt;
            }
            // Barcodes are dropped before the price test, as in the weighted branch, and a blank
            // unit is not refused here.
            if (p.sell_without_barcode) {
              p.barcode.reset();
              p.extra_barcodes.clear();
              if (p.price <= 0) return "سعر البيع يجب أن يكون أكبر من صفر";
              return std::nullopt;
            }
            // The barcode is tested before the price, so a body with a blank barcode and a price
            // of 0 gets the barcode message.
            if (blank(p.barcode)) return "الباركود مطلوب";
            if (p.price <= 0) return "سعر البيع يجب أن يكون أكبر من صفر";
            return std::nullopt;
          });
  return r;
}

const Record<BatchOut>& BatchOut::record() {
  // The batch number, expiry date and selling price may be null, while the purchase price and both
  // quantities must be present. A consumer must therefore handle a batch that has no selling price
  // of its own.
  static const auto r = Record<BatchOut>("BatchOut")
                            .field("id", &BatchOut::id, integer())
                            .field("product_id", &BatchOut::product_id, integer())
                            .field("batch_number", &BatchOut::batch_number, nullable(text()), std::nullopt)
                            .field("expiry_date", &BatchOut::expiry_date, nullable(naive_timestamp()), std::nullopt)
                            .field("received_quantity", &BatchOut::received_quantity, number())
                            .field("available_quantity", &BatchOut::available_quantity, number())
                            .field("purchase_price", &BatchOut::purchase_price, number())
                            .field("selling_price", &BatchOut::selling_price, nullable(number()), std::nullopt)
                            .field("status", &BatchOut::status, text());
  return r;
}

const Record<StockMovementOut>& StockMovementOut::record() {
  using M = StockMovementOut;
  // The product name, batch, unit cost, reference id and reason may be null, but reference_type
  // and created_at may not. Quantity is a plain number() with no refusal of negatives.
  static const auto r = Record<M>("StockMovementOut")
                            .field("id", &M::id, integer())
                            .field("product_id", &M::product_id, integer())
                            .field("product_name", &M::product_name, nullable(text()), std::nullopt)
                            .field("batch_id", &M::batch_id, nullable(integer()), std::nullopt)
                            .field("batch_number", &M::batch_number, nullable(text()), std::nullopt)
                            .field("movement_type", &M::movement_type, text())
                            .field("quantity", &M::quantity, number())
                            .field("unit_cost", &M::unit_cost, nullable(number()), std::nullopt)
                            .field("reference_type", &M::reference_type, text())
                            .field("reference_id", &M::reference_id, nullable(integer()), std::nullopt)
                            .field("reason", &M::reason, nullable(text()), std::nullopt)
                            .field("created_at", &M::created_at, naive_timestamp());
  return r;
}

}  // namespace zentill::schemas
