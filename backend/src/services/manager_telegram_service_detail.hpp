#pragma once
// The masked form of the manager's chat, shared with administrator recovery.
#include <optional>
#include <string>

namespace zentill::manager_telegram_service::detail {

// "@name" (leading "@" dropped) when a user name is known, else "***" and the chat id's last four
// characters (the whole id when shorter), else none.
std::optional<std::string> _mask_telegram(const std::optional<std::string>& username,
                                          const std::optional<std::string>& chat_id);

}  // namespace zentill::manager_telegram_service::detail
