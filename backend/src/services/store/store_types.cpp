/*
 * Validates store types and fills a catalog with the categories suggested for one. Types are
 * trimmed and lower-cased before they are looked up in the fixed tables. Seeding compares names in
 * a folded form but inserts them in their original spelling, through the caller's session.
 */
#include "services/store/store_types.hpp"

#include "framework/rules/refusal.hpp"
#include "framework/unicode/unicode.hpp"
#include "store/models.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <unordered_set>

namespace zentill::store_types {

namespace {

// Matches exactly, so callers normalize first. The pointer refers to the constant table, not to
// the argument, and stays valid after a temporary key is gone.
const StoreCategorySuggestions* suggestions_of(std::string_view normalized_type) {
  for (const auto& entry : STORE_CATEGORY_SUGGESTIONS) {
    if (entry.store_type == normalized_type) return &entry;
  }
  return nullptr;
}

std::string trimmed_lower(std::optional<std::string_view> text) {
  return unicode::lower(unicode::trim(text.value_or(std::string_view())));
}

}  // namespace

std::string normalize_store_type(std::optional<std::string_view> store_type) {
  std::string normalized = trimmed_lower(store_type);
  if (std::find(STORE_TYPES.begin(), STORE_TYPES.end(), normalized) == STORE_TYPES.end())
    throw rules::Refusal(400, kStoreTypeUnsupported);
  return normalized;
}

std::string normalize_category_name(std::string_view name) {
  return unicode::fold_case(unicode::squeeze_blanks(name));
}

bool supports_weighted_products(std::optional<std::string_view> store_type) {
  return trimmed_lower(store_type) == "supermarket";
}

std::vector<std::string> get_category_suggestions(std::string_view store_type) {
  const std::string normalized = normalize_store_type(store_type);
  std::vector<std::string> out;
  // The pointer is used without a null test, so each entry of STORE_TYPES must also have one in
  // STORE_CATEGORY_SUGGESTIONS.
  for (std::string_view name : suggestions_of(normalized)->names) out.emplace_back(name);
  return out;
}

bool seed_categories_for_store_type(db::Session& session, std::string_view store_type) {
  // This lookup bypasses normalize_store_type, which would throw for an unknown type.
  const StoreCategorySuggestions* entry = suggestions_of(trimmed_lower(store_type));
  if (!entry) return false;

  std::unordered_set<std::string> known;
  for (const db::Row& row : session.query("SELECT name FROM categories")) {
    const auto name = row.get<std::optional<std::string>>(0);
    if (!name || unicode::trim(*name).empty()) continue;
    known.insert(normalize_category_name(*name));
  }

  bool added = false;
  for (std::string_view suggested : entry->names) {
    const std::string_view name = unicode::trim(suggested);
    if (name.empty()) continue;
    std::string key = normalize_category_name(name);
    // For a catalog holding just the six pharmacy names, seeding "cosmetics" skips the one they
    // share and inserts five; a second run inserts none and returns false.
    if (known.count(key)) continue;
    models::Category category;
    category.name = std::string(name);
    models::insert(session, category);
    known.insert(std::move(key));
    added = true;
  }
  return added;
}

}  // namespace zentill::store_types
