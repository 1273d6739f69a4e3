#pragma once
// The dashboard's insights: short texts drawn from its figures by fixed rules, in a fixed order
// (best product, high returns, stock, peak hour, leading category, slow-moving product).
#include "services/reports/report_queries.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace zentill::dashboard_insights {

using Json = nlohmann::ordered_json;

struct Facts {
  report_queries::Wide gross = 0, total_returns = 0;  // cents
  std::int64_t return_count = 0;
  std::int64_t low = 0, out = 0;                                 // products low and out of stock
  std::int64_t hourly_invoices = 0;                              // invoices placed in an hour
  int peak_hour = 0;
  std::int64_t peak_invoices = 0;
  struct Named {
    std::string name;
    report_queries::Wide figure;  // the product's net quantity in thousandths, the category's net cents
  };
  std::optional<Named> top_product, leading_category;
  std::optional<std::string> slow_product;
};

Json insights(const Facts& facts);

// "09:00".
std::string hour_label(int hour);

}  // namespace zentill::dashboard_insights
