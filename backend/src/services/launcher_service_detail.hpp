#pragma once
// Store-scoped settings keys, shared by the launcher's services and the sale.
#include "framework/db/sqlite.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zentill::launcher_service::detail {

// "{base_key}:{store id}" with the store id trimmed; the bare key while there is no store id.
std::string _scoped_store_setting_key(const std::optional<std::string>& store_id, std::string_view base_key);

// A store-scoped setting: the row "{base_key}:{store id}" (the store id trimmed; the bare key
// while there is no store id). A row whose value is not null wins, an empty text included; else,
// with the fallback, the bare key of installations older than store scoping; else the default.
std::string _get_scoped_store_setting_value(db::Session& session, const std::optional<std::string>& store_id,
                                            std::string_view base_key, const std::string& default_value,
                                            bool allow_legacy_fallback = true);

}  // namespace zentill::launcher_service::detail
