/*
 * Turns the dashboard's figures into a JSON array of short Arabic messages. Each rule looks only
 * at its own fields of Facts and appends at most one object through insight(); a rule whose
 * condition fails adds nothing, so the array may come back empty.
 */
#include "services/reports/dashboard_insights.hpp"

#include "framework/decimal/decimal.hpp"
#include "services/reports/report_queries.hpp"

#include <cstdio>

namespace zentill::dashboard_insights {

namespace {

using report_queries::money;

// The keys keep this order in the output, since Json is an ordered_json; basis tells the reader
// what the body rests on.
Json insight(const char* id, const char* type, const char* tone, const char* title, std::string body,
             const char* basis) {
  return Json{{"id", id}, {"type", type}, {"tone", tone}, {"title", title}, {"body", std::move(body)}, {"basis", basis}};
}

}  // namespace

std::string hour_label(int hour) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:00", hour);
  return buf;
}

Json insights(const Facts& f) {
  Json out = Json::array();
  if (f.top_product) {
    out.push_back(insight("top_product", "top_product", "positive", "المنتج الأعلى مبيعًا",
                          "أكثر منتج مبيعًا خلال هذه الفترة هو " + f.top_product->name + " بصافي كمية " +
                              report_queries::whole_text(report_queries::whole_half_even(f.top_product->figure)) + ".",
                          "مبني على صافي الكمية المباعة بعد خصم المرتجعات خلال الفترة المحددة."));
  }
  // Cross-multiplied to stay in whole numbers: returns of 800 on a gross of 10000 give 80000 on
  // both sides, so exactly 8% already counts. The positive gross also keeps the division below
  // defined.
  if (f.gross > 0 && f.return_count >= 3 &&
      report_queries::checked_multiply(f.total_returns, 100) >= report_queries::checked_multiply(f.gross, 8)) {
    // Only the text uses this double, the rule being decided above: 1234 of 10000 reads as 12.3.
    const double percent = decimal::round_binary(money(f.total_returns) / money(f.gross) * 100.0, 1);
    out.push_back(insight("high_returns", "high_returns", "warning", "المرتجعات مرتفعة",
                          "قيمة المرتجعات تمثل " + Json(percent).dump() + "% من إجمالي المبيعات في هذه الفترة.",
                          "تمت المقارنة بين إجمالي المبيعات في الفترة والمرتجعات المسجلة فعليًا خلال نفس الفترة."));
  }
  // The inventory pass counts a product as low or as out, not both, so the sum counts none twice.
  if (f.low + f.out > 0) {
    out.push_back(insight("low_stock_attention", "inventory", "warning", "تنبيه مخزون",
                          "هناك " + std::to_string(f.low + f.out) + " منتجًا يحتاج متابعة مخزنية، منها " +
                              std::to_string(f.out) + " نافد تمامًا.",
                          "التحليل مبني على المخزون الحالي مقارنةً بالحد الأدنى والتنبيهات النشطة."));
  }
  // Below ten placed invoices no peak is named, so the default peak_hour of 0 is not shown as
  // midnight.
  if (f.hourly_invoices >= 10) {
    out.push_back(insight("peak_hour", "traffic", "info", "ذروة النشاط البيعي",
                          "أعلى نشاط بيع خلال الفترة كان حول الساعة " + hour_label(f.peak_hour) + " بعدد " +
                              std::to_string(f.peak_invoices) + " فاتورة.",
                          "الاستنتاج مبني على توزيع الفواتير حسب ساعة إنشاء الفاتورة."));
  }
  // This figure is in cents, while top_product's is in thousandths of a unit, hence the different
  // formatting.
  if (f.leading_category) {
    out.push_back(insight("leading_category", "category", "positive", "الفئة الأفضل أداءً",
                          "الفئة الأعلى أداءً هي " + f.leading_category->name + " بصافي مبيعات " +
                              report_queries::money_text(f.leading_category->figure) + ".",
                          "صافي الأداء محسوب من مبيعات الفئة مطروحًا منها مرتجعاتها ضمن الفترة."));
  }
  if (f.slow_product) {
    out.push_back(insight("slow_moving_product", "slow_moving", "info", "منتج بطيء الحركة",
                          *f.slow_product + " يملك مخزونًا أعلى من الحد الأدنى لكن مبيعاته ضعيفة خلال الفترة الحالية.",
                          "يظهر هذا التنبيه فقط عند وجود فترة كافية وفرق واضح بين المخزون والمبيعات."));
  }
  return out;
}

}  // namespace zentill::dashboard_insights
