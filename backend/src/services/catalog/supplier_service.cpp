/*
 * Keeps the supplier register: rows are read into models::Supplier, changed in memory and written
 * back whole, or turned straight into JSON for the lists. The two ensure functions are the gate
 * before a write; each counts conflicting rows and throws a rules::Refusal, so a refused create or
 * update leaves the table untouched. Work on one supplier starts with get_supplier, which turns an
 * unknown id into a 404. No state is kept between calls beyond the session passed in.
 */
#include "services/catalog/supplier_service.hpp"

#include "framework/db/codec.hpp"
#include "framework/json/optional.hpp"
#include "framework/unicode/unicode.hpp"
#include "framework/rules/refusal.hpp"

namespace zentill::supplier_service {

void ensure_supplier_name_available(db::Session& session, std::string_view name, std::optional<std::int64_t> excluded) {
  const std::string wanted = unicode::lower(unicode::trim(name));
  // With no excluded id the NULL test passes for every row. With one, that supplier's own row is
  // left out: supplier 7 sent its own name again counts 0 and is accepted.
  const auto taken = session.scalar<std::int64_t>(
      "SELECT COUNT(*) FROM suppliers WHERE is_active = 1 AND lower(name) = ? AND (? IS NULL OR id <> ?)", wanted,
      excluded, excluded);
  if (taken > 0) throw rules::Refusal(400, "يوجد مورد نشط بنفس الاسم");
}

void ensure_supplier_can_be_deactivated(db::Session& session, const models::Supplier& supplier) {
  // Purchases in any other status do not block the deactivation.
  const auto confirmed = session.scalar<std::int64_t>(
      "SELECT COUNT(*) FROM purchases WHERE supplier_id = ? AND status = 'confirmed'", supplier.id);
  if (confirmed > 0) throw rules::Refusal(400, "لا يمكن تعطيل المورد لارتباطه بمشتريات مؤكدة");
}

models::Supplier get_supplier(db::Session& session, std::int64_t supplier_id) {
  auto supplier = models::find<models::Supplier>(session, supplier_id);
  if (!supplier) throw rules::Refusal(404, "المورد غير موجود");
  return std::move(*supplier);
}

Json list_suppliers(db::Session& session) {
  Json out = Json::array();
  db::Rows rows =
      session.query("SELECT " + models::select_list<models::Supplier>() + " FROM suppliers ORDER BY name, id");
  for (const db::Row& row : rows) out.push_back(schemas::supplier_out(models::read_row<models::Supplier>(row)));
  return out;
}

std::int64_t create_supplier(db::Session& session, const schemas::SupplierCreate& in) {
  ensure_supplier_name_available(session, in.name);
  models::Supplier s;
  s.name = in.name;
  s.phone = in.phone;
  s.contact_name = in.contact_name;
  s.address = in.address;
  s.notes = in.notes;
  s.is_active = in.is_active;
  return models::insert(session, s);
}

void update_supplier(db::Session& session, std::int64_t supplier_id, const schemas::SupplierUpdate& in) {
  models::Supplier s = get_supplier(session, supplier_id);
  if (in.name.sent) ensure_supplier_name_available(session, in.name.value, s.id);
  // Asked only on the step from active to inactive, with a null flag counted as inactive. It needs
  // the stored flag, so it must run before the sent one is copied into s.
  if (in.is_active.sent && !in.is_active.value && s.is_active.value_or(false)) {
    ensure_supplier_can_be_deactivated(session, s);
  }
  // A field that was not sent keeps its stored value, because the update below writes the whole
  // row.
  if (in.name.sent) s.name = in.name.value;
  if (in.phone.sent) s.phone = in.phone.value;
  if (in.contact_name.sent) s.contact_name = in.contact_name.value;
  if (in.address.sent) s.address = in.address.value;
  if (in.notes.sent) s.notes = in.notes.value;
  if (in.is_active.sent) s.is_active = in.is_active.value;
  models::update(session, s);
}

// The supplier is loaded only for its 404; without that, an unknown id would look like a supplier
// with no purchases.
Json supplier_purchases(db::Session& session, std::int64_t supplier_id) {
  (void)get_supplier(session, supplier_id);
  Json out = Json::array();
  db::Rows rows = session.query(
      "SELECT id, invoice_number, purchase_date, status, total_amount FROM purchases WHERE supplier_id = ?"
      " ORDER BY purchase_date DESC, id DESC",
      supplier_id);
  // Columns are read by position, so these indexes must follow the order of the SELECT. A null
  // total is written as 0.0.
  for (const db::Row& row : rows) {
    const auto date = db::get_optional_timestamp(row, 2);
    const auto total = db::get_optional_decimal(row, 4, 2);
    out.push_back({{"id", row.get<std::int64_t>(0)},
                   {"invoice_number", row.get<std::string>(1)},
                   {"purchase_date", json::iso_or_null(date)},
                   {"status", row.get<std::string>(3)},
                   {"total_amount", total ? total->to_double() : 0.0}});
  }
  return out;
}

}  // namespace zentill::supplier_service
