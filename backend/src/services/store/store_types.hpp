#pragma once
// The four store types, what each decides elsewhere (the catalog's starting categories, selling by
// weight), and the seeding of a type's suggested categories into the catalog.
#include "framework/db/sqlite.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zentill::store_types {

inline constexpr const char* kStoreTypeUnsupported = "نوع المتجر غير مدعوم";

inline constexpr std::array<std::string_view, 4> STORE_TYPES = {"supermarket", "clothing", "pharmacy", "cosmetics"};

struct StoreCategorySuggestions {
  std::string_view store_type;
  std::array<std::string_view, 6> names;
};

// In this order; a few names occur under two types, and seeding never adds a name twice.
inline constexpr std::array<StoreCategorySuggestions, 4> STORE_CATEGORY_SUGGESTIONS = {{
    {"supermarket", {"مواد غذائية", "ألبان وأجبان", "مشروبات", "خضار وفواكه", "منظفات", "عناية شخصية"}},
    {"clothing", {"رجالي", "نسائي", "أطفال", "أحذية", "إكسسوارات", "حقائب"}},
    {"pharmacy", {"أدوية", "مكملات غذائية", "عناية بالبشرة", "أجهزة طبية", "أطفال", "مستلزمات شخصية"}},
    {"cosmetics", {"عناية بالبشرة", "مكياج", "عطور", "عناية بالشعر", "أدوات تجميل", "إكسسوارات"}},
}};

// Only the supermarket sells by weight; unknown values and none answer false, never an error.
bool supports_weighted_products(std::optional<std::string_view> store_type);

// The type's suggested names in table order; an unknown type is refused (rules::Refusal 400
// kStoreTypeUnsupported).
std::vector<std::string> get_category_suggestions(std::string_view store_type);

// Trimmed and lower-cased (none reads as empty); one of STORE_TYPES, else rules::Refusal 400
// kStoreTypeUnsupported.
std::string normalize_store_type(std::optional<std::string_view> store_type);
// The comparison form of a category name: trimmed, runs of white space made one blank, full
// Unicode case folding.
std::string normalize_category_name(std::string_view name);
// Adds the type's suggested categories that the catalog lacks by comparison form (an unknown type
// suggests none). Joins the caller's transaction; neither flushes nor commits. True when it added
// any.
bool seed_categories_for_store_type(db::Session& session, std::string_view store_type);

}  // namespace zentill::store_types
