// Records of the point of sale: defaults, clean-ups and their messages.
#include "schemas/field_kinds.hpp"
#include "schemas/pos_schemas.hpp"
#include "schemas/purchasing_schemas.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace zentill {
namespace {

using records::Json;
using namespace schemas;

// Reads a body through the record that T itself supplies. The result is empty when a field or a
// rule fails, and the reasons are added to the caller's issues, so a check that counts entries
// needs a fresh Issues object.
template <class T>
std::optional<T> read(const Json& body, records::Issues& issues) {
  return records::read_body(T::record(), body, issues);
}

// Covers a blank name, a phone number with punctuation and an overlong token in one body, then the
// same fields at their other edges.
TEST(PosRecords, ActivationRequestCleansNameAndSessionToken) {
  records::Issues issues;
  auto in = read<CustomerActivationRequest>(
      {{"customer_name", "   "}, {"phone_number", "+1 (234) 567-89-01"}, {"session_token", std::string(150, 't')}},
      issues);
  ASSERT_TRUE(in) << issues.detail().dump();
  EXPECT_EQ(in->customer_name, std::nullopt);
  // The punctuation and blanks are dropped and the eleven digits stay in order.
  EXPECT_EQ(in->phone_number, "12345678901");
  EXPECT_EQ(in->session_token, std::string(100, 't'));
  in = read<CustomerActivationRequest>(
      {{"customer_name", " " + std::string(130, 'n') + " "}, {"phone_number", "1234567"}, {"session_token", " s "}},
      issues);
  ASSERT_TRUE(in);
  // 130 letters between two blanks become 120 letters. Trimming has to come before cutting: the
  // other way round, the leading blank would use up one place and leave 119.
  EXPECT_EQ(in->customer_name, std::string(120, 'n'));
  EXPECT_EQ(in->session_token, "s");

  records::Issues failed;
  EXPECT_FALSE(read<CustomerActivationRequest>({{"phone_number", 1234567}, {"session_token", "  "}}, failed));
  // The missing customer_name adds no entry. The two that remain are the phone number sent as a
  // number and the token that is blank once trimmed.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed.detail()[0]["type"], "string_type");
  EXPECT_EQ(failed.detail()[1]["msg"], "Value error, رمز الجلسة غير صالح");
}

// A price of 0 is accepted on a sale line, and the fields that were not sent take their defaults.
TEST(PosRecords, SaleAndReturnDefaults) {
  records::Issues issues;
  const auto sale = read<InvoiceCreate>({{"items", Json::array({{{"product_id", 1}, {"quantity", 2}, {"price", 0}}})}},
                                        issues);
  ASSERT_TRUE(sale);
  EXPECT_EQ(sale->payment_method, "cash");
  EXPECT_TRUE(sale->is_paid);
  EXPECT_EQ(sale->items.size(), 1u);
  records::Issues null_method;
  // A key sent as null is not the same as an absent key: the default "cash" applies only when
  // payment_method is missing.
  EXPECT_FALSE(read<InvoiceCreate>({{"items", Json::array()}, {"payment_method", nullptr}}, null_method));
  EXPECT_EQ(null_method.detail()[0]["loc"], (Json{"body", "payment_method"}));
  const auto back = read<ReturnCreate>({{"invoice_id", 3}, {"items", Json::array()}, {"refund_method", "voucher"}},
                                       issues);
  // An empty items list does not stop a return from being read.
  ASSERT_TRUE(back);
  EXPECT_EQ(back->refund_method, "voucher");
}

// The total is held as a double but answered as text with two places, so 125.5 leaves as "125.50"
// and 0 as "0.00".
TEST(PosRecords, SessionOutWritesTotalSalesAsTextWithTwoPlaces) {
  SessionOut s;
  s.id = 1;
  s.session_token = "t";
  s.opened_at = *time::parse_timestamp("2025-03-01 08:15:30.123456");
  s.total_sales = 125.5;
  const Json out = records::write(s);
  EXPECT_EQ(out["total_sales"], "125.50");
  EXPECT_EQ(out["opened_at"], "2025-03-01T08:15:30.123456");
  // An unset time is written as null; the key stays in the answer.
  EXPECT_TRUE(out["closed_at"].is_null());
  s.total_sales = 0;
  EXPECT_EQ(records::write(s)["total_sales"], "0.00");
}

// The limit applies to the value after rounding to the column's places, which is why some of the
// refused numbers are only half a unit above the largest one.
TEST(PosRecords, AmountsAndQuantitiesStopAtTheirColumns) {
  // The sale's line and discount, the return's quantity, a purchase's line and discount: the
  // largest stored value passes, the next one up is refused on its field.
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(double)> read;  // the failing entry's msg, if any
    double largest;
    // 9999999.9995 rounded to three places is 10000000.000, one digit more than the largest
    // accepted quantity has.
    double next;
    // Without the "Value error, " prefix, which the comparison at the end adds.
    const char* msg;
  };
  // Gives the message of the first entry, or nothing when the body was accepted.
  const auto failure = [](records::Issues& issues) -> std::optional<std::string> {
    if (issues.empty()) return std::nullopt;
    return issues.detail()[0]["msg"].get<std::string>();
  };
  // Starts from a line that is otherwise acceptable and overwrites one key, so a failure can only
  // come from that key.
  const auto sale_line = [&](const char* key, double v) {
    records::Issues issues;
    Json line = {{"product_id", 1}, {"quantity", 1}, {"price", 0}};
    line[key] = v;
    (void)read<InvoiceCreate>({{"items", Json::array({line})}}, issues);
    return failure(issues);
  };
  const std::vector<Case> cases = {
      {"sale quantity", [&](double v) { return sale_line("quantity", v); }, 9999999.999, 9999999.9995, kQuantityTooLarge},
      {"sale price", [&](double v) { return sale_line("price", v); }, 99999999.99, 99999999.995, kMoneyTooLarge},
      {"sale discount",
       [&](double v) {
         // Here the negative side is tested: -99999999.99 passes and -100000000 is refused as too
         // large.
         records::Issues issues;
         (void)read<InvoiceCreate>({{"items", Json::array()}, {"discount", v}}, issues);
         return failure(issues);
       },
       -99999999.99, -100000000, kMoneyTooLarge},
      {"return quantity",
       [&](double v) {
         // The refused value is 1e308, close to the largest double, so the check has to cope with
         // numbers far outside the column as well.
         records::Issues issues;
         (void)read<ReturnCreate>({{"invoice_id", 1}, {"items", {{{"invoice_item_id", 1}, {"quantity", v}}}}}, issues);
         return failure(issues);
       },
       9999999.999, 1e308, kQuantityTooLarge},
      {"purchase discount",
       [&](double v) {
         // The other purchase fields hold acceptable values. The limit is higher than for a sale:
         // 9999999999.99 has ten digits before the point where a sale price has eight.
         records::Issues issues;
         (void)read<PurchaseCreate>({{"supplier_id", 1},
                                     {"invoice_number", "P"},
                                     {"purchase_date", "2026-01-01T00:00:00"},
                                     {"discount_amount", v},
                                     {"items", {{{"product_id", 1}, {"quantity", 1}, {"purchase_price", 1}}}}},
                                    issues);
         return failure(issues);
       },
       9999999999.99, 9999999999.995, kTotalTooLarge},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure, since the lines below are shared by all the cases.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(c.largest), std::nullopt);
    EXPECT_EQ(c.read(c.next), std::string("Value error, ") + c.msg);
  }
}

}  // namespace
}  // namespace zentill
