/*
 * Words a JSON value as its type, with the value itself for booleans, numbers and strings, and
 * builds refusal messages from that.
 */
#include "commands/json_text.hpp"

namespace zentill::launcher {

std::string describe_json(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
    // The replace handler stops dump from throwing on invalid UTF-8, so a refusal can still be
    // worded for such a string.
    case nlohmann::json::value_t::string: return "string " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    // Binary and discarded values end here.
    default: return "value";
  }
}

std::string refusal_text(const nlohmann::json& v, const std::string& expected, bool out_of_range) {
  return std::string(out_of_range ? "invalid value: " : "invalid type: ") + describe_json(v) + ", expected " + expected;
}

}  // namespace zentill::launcher
