#pragma once
// Reading one row of the key/value settings table: the store-level read that the settings
// service and the Telegram senders share.
#include "framework/db/sqlite.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zentill::settings {

// The value of the row with `key` in this session's view (its own uncommitted writes included);
// `default_value` when there is no row or its value is null. An empty text is a value.
std::optional<std::string> system_setting_value(db::Session& session, std::string_view key,
                                                std::optional<std::string> default_value = std::nullopt);

}  // namespace zentill::settings
