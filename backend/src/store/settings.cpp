/*
 * Looks up one setting through the caller's session, so the read belongs to that session's
 * transaction.
 */
#include "store/settings.hpp"

namespace zentill::settings {

std::optional<std::string> system_setting_value(db::Session& session, std::string_view key,
                                                std::optional<std::string> default_value) {
  static const std::string sql = "SELECT value FROM system_settings WHERE key = ?";
  db::Statement statement = session.prepare(sql);
  statement.bind(1, key);
  // The step comes first: a column can be read only once a row is current.
  if (!statement.step() || statement.is_null(0)) return default_value;
  return statement.get<std::string>(0);
}

}  // namespace zentill::settings
