#pragma once

// Failure reports of record reading: the entries of a 422 answer, collected in
// the order in which fields are read.

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zentill::records {

using Json = nlohmann::ordered_json;

// Where a failure is: an array such as ["body", "items", 0, "quantity"].
using Loc = Json;

// A request that failed its record. `detail` is the list of entries; the HTTP
// layer answers document() with status 422.
struct ValidationError : std::exception {
  Json detail;

  explicit ValidationError(Json detail_list);
  Json document() const;
  const char* what() const noexcept override;
};

// An answer object that does not fit its answer record: a fault of the server
// (status 500), never shown to the client as a 422.
struct ResponseError : std::runtime_error {
  std::string record;
  Json detail;

  ResponseError(const std::string& record_name, Json detail_list);
};

class Issues {
 public:
  // One entry, keys in the order type, loc, msg, input, ctx.
  void add(std::string_view type, const Loc& loc, std::string msg, const Json& input,
           std::optional<Json> ctx = std::nullopt);

  // A failed check of the system's own: "Value error, " + text.
  void value_error(const Loc& loc, std::string_view text, const Json& input);

  void missing(const Loc& loc, const Json& input);

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  const Json& detail() const { return entries_; }

  [[noreturn]] void raise() const;
  void raise_if_any() const {
    if (!empty()) raise();
  }

 private:
  Json entries_ = Json::array();
};

}  // namespace zentill::records
