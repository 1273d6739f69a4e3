#pragma once
// Store type and category name forms, and the category seeding, shared by the launcher's services.
#include "framework/db/sqlite.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zentill::launcher_service::detail {

// Trimmed and lower-cased (none reads as empty); one of STORE_TYPES, else rules::Refusal 400
// kStoreTypeUnsupported.
std::string _normalize_store_type(std::optional<std::string_view> store_type);

// The comparison form of a category name: trimmed, runs of white space made one blank, full
// Unicode case folding.
std::string _normalize_category_name(std::string_view name);

// Adds the type's suggested categories that the catalog lacks by comparison form (an unknown type
// suggests none). Joins the caller's transaction; neither flushes nor commits. True when it added
// any.
bool _seed_categories_for_store_type(db::Session& session, std::string_view store_type);

}  // namespace zentill::launcher_service::detail
