#pragma once
// What the process knows of its one Telegram polling task: whether it runs, and the last error
// it met. The polling loop writes it; the status documents read it.
#include <optional>
#include <string>
#include <string_view>

namespace zentill::telegram_polling_state {

// _telegram_polling_error: the last polling error (none clears it). Stored already masked.
void set_error(std::optional<std::string> message);
// The last polling error, masked of the bot token; none at start.
std::optional<std::string> error();

// _telegram_updates_task: true while a polling task exists and has not ended.
void set_task_running(bool running);
bool task_active();

// The text with every occurrence of `token` and every piece shaped like a bot token
// ("<digits>:<secret>") replaced by "***". Error texts of HTTP clients often quote the request
// address, which carries the token.
std::string mask_bot_token(std::string_view text, std::string_view token);

}  // namespace zentill::telegram_polling_state
