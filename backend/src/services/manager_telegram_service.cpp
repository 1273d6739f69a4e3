/*
 * Builds a short display form of a chat from a user name or, failing that, a chat id.
 */
#include "services/manager_telegram_service.hpp"

#include "framework/unicode/unicode.hpp"

namespace zentill::manager_telegram_service {

std::optional<std::string> _mask_telegram(const std::optional<std::string>& username,
                                          const std::optional<std::string>& chat_id) {
  std::string_view name = unicode::trim(username.value_or(""));
  while (!name.empty() && name.front() == '@') name.remove_prefix(1);
  if (!name.empty()) return "@" + std::string(name);
  const std::string_view chat = unicode::trim(chat_id.value_or(""));
  if (chat.empty()) return std::nullopt;
  const std::size_t length = unicode::length(chat);
  // Counted in characters, not bytes.
  if (length <= 4) return "***" + std::string(chat);
  // The size of the cut prefix is the byte offset of the last four characters: for "123456789",
  // five are cut and "***6789" remains.
  return "***" + std::string(chat.substr(unicode::cut(chat, length - 4).size()));
}

}  // namespace zentill::manager_telegram_service
