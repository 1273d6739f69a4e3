#pragma once
// Optional values as members of a JSON answer: the value in its answer form, or null.
#include "framework/decimal/decimal.hpp"
#include "framework/time/timestamp.hpp"

#include <nlohmann/json.hpp>

#include <optional>

namespace zentill::json {

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// time::format_iso's text.
inline nlohmann::ordered_json iso_or_null(const std::optional<time::Timestamp>& value) {
  return value ? nlohmann::ordered_json(time::format_iso(*value)) : nlohmann::ordered_json(nullptr);
}

// The nearest double.
inline nlohmann::ordered_json number_or_null(const std::optional<decimal::Decimal>& value) {
  return value ? nlohmann::ordered_json(value->to_double()) : nlohmann::ordered_json(nullptr);
}

// The nearest double, 0 when there is none.
inline double number_or_zero(const std::optional<decimal::Decimal>& value) { return value ? value->to_double() : 0.0; }

}  // namespace zentill::json
