#pragma once
// One-line descriptions of JSON values for refusal texts ("integer `5`", "string \"8000\"").
#include <nlohmann/json.hpp>

#include <string>

namespace zentill::launcher {

std::string describe_json(const nlohmann::json& value);
// "invalid type: <found>, expected <expected>", or "invalid value: …" for a value of the right
// kind out of its range.
std::string refusal_text(const nlohmann::json& value, const std::string& expected, bool out_of_range = false);

}  // namespace zentill::launcher
