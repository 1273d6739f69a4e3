#pragma once
// The masked chat id of the alert log, for tests.
#include <string>
#include <string_view>

namespace zentill::telegram_alerts::detail {

// The only form in which a chat id reaches the log.
std::string _mask_chat_id(std::string_view chat_id);

}  // namespace zentill::telegram_alerts::detail
