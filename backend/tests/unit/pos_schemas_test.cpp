// Records of the point of sale: defaults, clean-ups and their messages.
#include "schemas/pos_schemas.hpp"

#include <gtest/gtest.h>

namespace zentill {
namespace {

using records::Json;
using namespace schemas;

template <class T>
std::optional<T> read(const Json& body, records::Issues& issues) {
  return records::read_body(T::record(), body, issues);
}

TEST(PosRecords, ActivationRequestCleansNameAndSessionToken) {
  records::Issues issues;
  auto in = read<CustomerActivationRequest>(
      {{"customer_name", "   "}, {"phone_number", "+1 (234) 567-89-01"}, {"session_token", std::string(150, 't')}},
      issues);
  ASSERT_TRUE(in) << issues.detail().dump();
  EXPECT_EQ(in->customer_name, std::nullopt);
  EXPECT_EQ(in->phone_number, "12345678901");
  EXPECT_EQ(in->session_token, std::string(100, 't'));
  in = read<CustomerActivationRequest>(
      {{"customer_name", " " + std::string(130, 'n') + " "}, {"phone_number", "1234567"}, {"session_token", " s "}},
      issues);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->customer_name, std::string(120, 'n'));
  EXPECT_EQ(in->session_token, "s");

  records::Issues failed;
  EXPECT_FALSE(read<CustomerActivationRequest>({{"phone_number", 1234567}, {"session_token", "  "}}, failed));
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed.detail()[0]["type"], "string_type");
  EXPECT_EQ(failed.detail()[1]["msg"], "Value error, رمز الجلسة غير صالح");
}

TEST(PosRecords, SaleAndReturnDefaults) {
  records::Issues issues;
  const auto sale = read<InvoiceCreate>({{"items", Json::array({{{"product_id", 1}, {"quantity", 2}, {"price", 0}}})}},
                                        issues);
  ASSERT_TRUE(sale);
  EXPECT_EQ(sale->payment_method, "cash");
  EXPECT_TRUE(sale->is_paid);
  EXPECT_EQ(sale->items.size(), 1u);
  records::Issues null_method;
  EXPECT_FALSE(read<InvoiceCreate>({{"items", Json::array()}, {"payment_method", nullptr}}, null_method));
  EXPECT_EQ(null_method.detail()[0]["loc"], (Json{"body", "payment_method"}));
  const auto back = read<ReturnCreate>({{"invoice_id", 3}, {"items", Json::array()}, {"refund_method", "voucher"}},
                                       issues);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->refund_method, "voucher");
}

TEST(PosRecords, SessionOutWritesTotalSalesAsTextWithTwoPlaces) {
  SessionOut s;
  s.id = 1;
  s.session_token = "t";
  s.opened_at = *time::parse_timestamp("2025-03-01 08:15:30.123456");
  s.total_sales = 125.5;
  const Json out = records::write(s);
  EXPECT_EQ(out["total_sales"], "125.50");
  EXPECT_EQ(out["opened_at"], "2025-03-01T08:15:30.123456");
  EXPECT_TRUE(out["closed_at"].is_null());
  s.total_sales = 0;
  EXPECT_EQ(records::write(s)["total_sales"], "0.00");
}

}  // namespace
}  // namespace zentill
