/*
 * Keeps the last polling error and a running flag behind one mutex, and takes bot tokens out of
 * error texts. An error is masked before it is stored and again when it is read, each time with
 * the token the environment holds at that moment. Masking makes two passes: first the exact token,
 * then whatever still has the shape of one.
 */
#include "telegram/polling_state.hpp"

#include "framework/env/env.hpp"

#include <mutex>

namespace zentill::telegram_polling_state {

namespace {

constexpr std::string_view kMask = "***";
// A bot token is the bot's numeric id, a colon and a secret of about 35 characters.
constexpr std::size_t kMinBotIdDigits = 5;
constexpr std::size_t kMinSecretLength = 30;

// The status documents may be built off the event loop, so the state is guarded.
std::mutex g_mutex;
std::optional<std::string> g_error;
bool g_task_running = false;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_secret_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

std::string replace_all(std::string text, std::string_view what) {
  if (what.empty()) return text;
  // The search goes on after the inserted mask, so it ends even when the text sought occurs within
  // "***".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + kMask.size())) {
    text.replace(at, what.size(), kMask);
  }
  return text;
}

std::string mask_token_shapes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t colon = text.find(':'); colon != std::string::npos; colon = text.find(':', colon + 1)) {
    std::size_t begin = colon;
    while (begin > copied && is_digit(text[begin - 1])) --begin;
    std::size_t end = colon + 1;
    while (end < text.size() && is_secret_char(text[end])) ++end;
    // 12:30 fails both limits and stays as it is; nine digits, a colon and 35 letters become
    // "***".
    if (colon - begin < kMinBotIdDigits || end - colon - 1 < kMinSecretLength) continue;
    out.append(text, copied, begin - copied);
    out.append(kMask);
    copied = end;
    // The loop adds one, so the next search starts at `end`, just past the masked piece.
    colon = end - 1;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

std::string current_token() { return env::get("TELEGRAM_BOT_TOKEN").value_or(""); }

}  // namespace

std::string mask_bot_token(std::string_view text, std::string_view token) {
  std::string masked = replace_all(std::string(text), token);
  const auto trimmed = env::trim_ascii(token);
  // A token configured with blanks around it may be quoted without them.
  if (trimmed != token) masked = replace_all(std::move(masked), trimmed);
  return mask_token_shapes(masked);
}

void set_error(std::optional<std::string> message) {
  if (message) message = mask_bot_token(*message, current_token());
  const std::lock_guard lock(g_mutex);
  g_error = std::move(message);
}

std::optional<std::string> error() {
  std::optional<std::string> copy;
  {
    const std::lock_guard lock(g_mutex);
    // Only the copy is made under the lock; the environment is read and the text masked outside
    // it.
    copy = g_error;
  }
  // The token may have been set after the error was stored.
  if (copy) copy = mask_bot_token(*copy, current_token());
  return copy;
}

void set_task_running(bool running) {
  const std::lock_guard lock(g_mutex);
  g_task_running = running;
}

bool task_active() {
  const std::lock_guard lock(g_mutex);
  return g_task_running;
}

}  // namespace zentill::telegram_polling_state
