// The dashboard answer record: declared order, defaults for what the service leaves out, whole
// quantities written as numbers with a fraction part and counts as integers.
#include "schemas/reports_schemas.hpp"

#include <gtest/gtest.h>

namespace zentill {
namespace {

using records::Json;

TEST(ReportsDashboardOut, FillsDefaultsKeepsOrderAndWritesNumberKinds) {
  // The quantities are integers on purpose: net_qty 5 has to leave as 5.0 and stock 2 as 2.0,
  // while product_id stays 3.
  Json product = {{"net_qty", 5}, {"name", "P"}, {"product_id", 3}, {"stock", 2}};
  Json many = Json::array();
  for (int i = 0; i < 300; ++i) many.push_back(product);
  // The sections stand in another order than the record declares, and insights is missing, so the
  // order checked below can only come from the record.
  const Json doc = {{"tables", {{"top_products", many}}},
                    {"period", {{"preset", "month"}, {"date_from", "2024-02-01"}, {"date_to", "2024-02-29"},
                                {"label", "x"}, {"day_count", 29.0}}},
                    {"kpis", {{"gross_sales", 5}, {"invoice_count", 2}}},
                    {"series", Json::object()},
                    {"alerts", {{"low_stock_count", 1}, {"out_of_stock_count", 0}, {"near_expiry_count", 0},
                                {"low_stock", {{{"id", 1}, {"name", "A"}, {"stock", 0}, {"min_stock", 5}, {"status", "out"}}}}}}};
  const Json out = records::shape(schemas::ReportsDashboardOut::record(), doc);
  std::vector<std::string> keys;
  for (const auto& [key, value] : out.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"period", "kpis", "series", "insights", "alerts", "tables"}));
  // The texts are compared because as JSON values 29 and 29.0 are equal; only the dump shows that
  // the day count became an integer.
  EXPECT_EQ(out["period"].dump(),
            R"({"preset":"month","date_from":"2024-02-01","date_to":"2024-02-29","label":"x","day_count":29})");
  // Two of the figures are given. The others show the three kinds of default: 0.0 for amounts, 0
  // for counts, and null where there may be no value.
  EXPECT_EQ(out["kpis"].dump(),
            R"({"gross_sales":5.0,"net_sales":0.0,"total_returns":0.0,"return_count":0,"invoice_count":2,)"
            R"("average_invoice_value":0.0,"low_stock_products_count":0,"near_expiry_products_count":0,)"
            R"("estimated_inventory_margin":null,"top_selling_product_name":null,"top_selling_product_qty":null})");
  ASSERT_EQ(out["tables"]["top_products"].size(), 300u);
  // The last of the 300 is looked at, so that shaping has to hold to the end of a long list.
  EXPECT_EQ(out["tables"]["top_products"][299].dump(),
            R"({"product_id":3,"name":"P","barcode":null,"category_name":null,"sold_qty":0.0,"returned_qty":0.0,)"
            R"("net_qty":5.0,"gross_revenue":0.0,"returned_revenue":0.0,"net_revenue":0.0,"stock":2.0,"min_stock":null})");
  EXPECT_EQ(out["alerts"]["low_stock"][0].dump(),
            R"({"id":1,"name":"A","barcode":null,"stock":0.0,"min_stock":5.0,"expiry_date":null,"days_left":null,"status":"out"})");
  // The series section was given but empty, so the lists inside it are filled in too.
  EXPECT_EQ(out["series"]["hourly_sales"], Json::array());
  EXPECT_EQ(out["insights"], Json::array());
  // A required text left out is a fault of the server, not a client's 422.
  Json broken = doc;
  // The label has no default to fall back on, unlike the figures above.
  broken["period"].erase("label");
  EXPECT_THROW(records::shape(schemas::ReportsDashboardOut::record(), broken), records::ResponseError);
}

}  // namespace
}  // namespace zentill
