#pragma once
// The supplier register's rules. They only read; a refusal is a 400 with its message.
#include <cstdint>
#include <optional>
#include <string_view>

#include "framework/db/sqlite.hpp"
#include "store/models.hpp"
#include "schemas/catalog_schemas.hpp"

#include <nlohmann/json.hpp>

namespace zentill::supplier_service {

using Json = nlohmann::ordered_json;

// 400 "يوجد مورد نشط بنفس الاسم" when an active supplier (other than `excluded`) has the name,
// letter case ignored: the sent name trimmed and lower-cased, the stored one through SQL lower().
void ensure_supplier_name_available(db::Session& session, std::string_view name,
                                    std::optional<std::int64_t> excluded = std::nullopt);
// 400 "لا يمكن تعطيل المورد لارتباطه بمشتريات مؤكدة" when the supplier has a confirmed purchase.
void ensure_supplier_can_be_deactivated(db::Session& session, const models::Supplier& supplier);

// 404 "المورد غير موجود" without it.
models::Supplier get_supplier(db::Session& session, std::int64_t supplier_id);
// Every supplier, by name.
Json list_suppliers(db::Session& session);
std::int64_t create_supplier(db::Session& session, const schemas::SupplierCreate& in);
void update_supplier(db::Session& session, std::int64_t supplier_id, const schemas::SupplierUpdate& in);
// The supplier's purchases, newest purchase date first, as summaries.
Json supplier_purchases(db::Session& session, std::int64_t supplier_id);

}  // namespace zentill::supplier_service
