/*
 * Builds the failure entries of record reading and turns the collected list into an exception.
 * Both missing() and value_error() go through add(), which appends one object, and raise() throws
 * with a copy of the whole list.
 */
#include "framework/records/errors.hpp"

#include <utility>

namespace zentill::records {

ValidationError::ValidationError(Json detail_list) : detail(std::move(detail_list)) {}

Json ValidationError::document() const {
  Json doc = Json::object();
  doc["detail"] = detail;
  return doc;
}

const char* ValidationError::what() const noexcept { return "request validation failed"; }

// The base class is initialised before the members, so dump() reads detail_list before it is moved
// from. The replace handler matters because dump() would otherwise throw on ill-formed UTF-8 in a
// reported input.
ResponseError::ResponseError(const std::string& record_name, Json detail_list)
    : std::runtime_error("answer does not fit " + record_name + ": " +
                         detail_list.dump(-1, ' ', false, Json::error_handler_t::replace)),
      record(record_name),
      detail(std::move(detail_list)) {}

void Issues::add(std::string_view type, const Loc& loc, std::string msg, const Json& input,
                 std::optional<Json> ctx) {
  Json entry = Json::object();
  entry["type"] = type;
  entry["loc"] = loc;
  entry["msg"] = std::move(msg);
  entry["input"] = input;
  if (ctx) entry["ctx"] = std::move(*ctx);
  entries_.push_back(std::move(entry));
}

void Issues::value_error(const Loc& loc, std::string_view text, const Json& input) {
  Json ctx = Json::object();
  ctx["error"] = Json::object();
  add("value_error", loc, "Value error, " + std::string(text), input, std::move(ctx));
}

void Issues::missing(const Loc& loc, const Json& input) { add("missing", loc, "Field required", input); }

void Issues::raise() const { throw ValidationError(entries_); }

}  // namespace zentill::records
