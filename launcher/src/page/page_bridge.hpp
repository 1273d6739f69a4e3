#pragma once
// The page's side of the bridge, without the web view: the script that defines
// `window.zentillBridge`, the message it sends, and which answers renew the certificate pin.
#include "main/dispatch.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace zentill::launcher {

// The document-start script of the top frame. Its messages carry `token`, which no other frame
// sees, and it defines the bridge only on the page's own origin.
std::string bridge_script(const std::string& token);

struct BridgeCall {
  std::string token;
  std::string command;
  nlohmann::json args;  // an object
};
// nullopt when the text is not a call the script sends.
std::optional<BridgeCall> parse_bridge_call(const std::string& text);
// The reply text the script turns into a resolved or rejected promise.
std::string bridge_reply(const CommandAnswer& answer);

// True for a status reply saying the backend runs: its certificate is then pinned anew before
// the page sees the answer.
bool answer_needs_pin(const std::string& command, const CommandAnswer& answer);

// Refusal of a message that did not come from the script of the page's own top frame.
inline constexpr const char* kForeignCallText = "Command calls are only accepted from the launcher's page";

}  // namespace zentill::launcher
