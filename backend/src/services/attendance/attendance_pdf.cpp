/*
 * Lays out two landscape attendance reports: one employee's month in detail, and a monthly summary
 * of all employees. Each *_document function fills one element list from top to bottom (title,
 * branding, info table, then the larger tables), and the matching build_* function hands it to
 * pdf::render. The attendance service supplies the figures and labels, while totals across
 * employees are added up here. Arabic labels and names must go through prepared() once before they
 * reach an element; cell() does this itself, but bold labels and plain lines need it done by hand.
 */
#include "services/attendance/attendance_pdf.hpp"

#include "framework/decimal/decimal.hpp"
#include "services/attendance/attendance_service.hpp"
#include "services/store/pdf_branding.hpp"
#include "services/store/system_settings_service.hpp"
#include "framework/time/zone.hpp"

#include <cstdio>

namespace zentill::attendance_pdf {

namespace {

namespace attendance = attendance_service;
using pdf::Color;
using pdf_branding::kMissing;

// Used both as the fill of header rows and as the colour of the inner grid lines in report_table.
constexpr const char* kHeaderBackground = "#e2e8f0";

std::string prepared(const std::optional<std::string>& value) { return pdf_branding::pdf_rtl_text(value); }

// Prepares the text itself, so callers pass it raw; text that is already prepared would be
// processed twice.
pdf::Paragraph cell(const std::optional<std::string>& value, const pdf::ParagraphStyle& style) {
  return pdf_branding::pdf_paragraph(prepared(value), style);
}

// The grid of the daily, periods and summary tables: a header row that repeats on every page.
pdf::Table report_table(std::initializer_list<double> widths_mm, pdf::VAlign valign) {
  // The number of widths fixes the number of columns, so each row a caller adds needs as many
  // cells. Only the header's entry is put in row_backgrounds; a caller that shades its data rows
  // appends one entry per row, in row order.
  pdf::Table t;
  for (double w : widths_mm) t.column_widths.push_back(pdf::mm(w));
  t.placement = pdf::Align::center;
  t.valign = valign;
  t.padding = 6;
  t.header_rows = 1;
  t.row_backgrounds = {Color::hex(kHeaderBackground)};
  t.box_width = 0.6;
  t.box_color = Color::hex("#cbd5e1");
  t.grid_width = 0.4;
  t.grid_color = Color::hex(kHeaderBackground);
  return t;
}

// Makes one cell per text, in the order given, all in the same style. The order must follow the
// widths passed to report_table.
std::vector<pdf::CellContent> paragraph_row(std::initializer_list<std::string> texts, const pdf::ParagraphStyle& body) {
  std::vector<pdf::CellContent> row;
  for (const std::string& text : texts) row.emplace_back(cell(text, body));
  return row;
}

// Pads 5 to "05" and leaves longer numbers whole. The buffer holds any 64-bit value: at most 20
// characters with the sign, plus the terminator.
std::string two_digits(std::int64_t n) {
  char out[24];
  std::snprintf(out, sizeof out, "%02lld", static_cast<long long>(n));
  return out;
}

// Returns a pointer into the caller's vector, valid only while that vector lives and is not
// changed. Null means that the id has no status; if an id appears twice, the first entry wins.
const AttendanceStatusOut* status_of(const std::vector<AttendanceStatusOut>& statuses, std::int64_t id) {
  for (const auto& s : statuses)
    if (s.id == id) return &s;
  return nullptr;
}

// An employee without a status is passed on as empty text, so status_label chooses the wording for
// that case as well.
std::string connection_label(const AttendanceStatusOut* status) {
  return attendance::status_label(status ? std::string_view(status->status) : std::string_view());
}

std::string generated_at() {
  const tz::LocalTime now = tz::local_now();
  // Keeps the date, hour and minute of the ISO text: "2025-03-04T09:07:30+03:00" becomes
  // "2025-03-04T09:07", and the T at index 10 is then replaced by a space. Both positions rely on
  // a four-digit year.
  std::string text = time::format_iso(now.wall, now.offset).substr(0, 16);
  text[10] = ' ';
  return text;
}

// Sets the page options and the document's own title. The heading seen on the page is a separate
// element that the callers add.
pdf::Document landscape_document(std::string title) {
  pdf::Document doc;
  doc.landscape = true;
  doc.margin = pdf::mm(12);
  doc.title = std::move(title);
  return doc;
}

}  // namespace

// Callers fetch styles with operator[], which would silently insert a default style for a misspelt
// key. Renaming a key here therefore means changing each lookup as well.
std::map<std::string, pdf::ParagraphStyle> build_attendance_pdf_styles() {
  const Color ink = Color::hex("#0f172a");
  return {
      {"title", {"AttendanceTitle", 20, 24, pdf::Align::center, ink, 0, 8}},
      {"subtitle", {"AttendanceSubtitle", 10, 13, pdf::Align::center, Color::hex("#475569"), 0, 12}},
      {"section", {"AttendanceSection", 12, 14, pdf::Align::right, ink, 8, 6, true}},
      {"body", {"AttendanceBody", 9, 12, pdf::Align::right, Color::hex("#1e293b"), 0, 0}},
  };
}

// Sets label and value pairs two to a row, each pair sharing one cell: the value is the
// paragraph's text and the label its bold lead.
pdf::Table build_info_table(const std::vector<std::pair<std::string, std::string>>& pairs,
                            const pdf::ParagraphStyle& body) {
  pdf::Table t;
  t.column_widths = {pdf::mm(95), pdf::mm(95)};
  t.placement = pdf::Align::center;
  t.valign = pdf::VAlign::top;
  t.padding = 8;
  t.background = Color::hex("#f8fafc");
  t.box_width = 0.7;
  t.box_color = Color::hex("#cbd5e1");
  t.grid_width = 0.5;
  t.grid_color = Color::hex("#dbe3ee");
  // Steps by two pairs per row: five pairs give rows (0, 1), (2, 3) and (4, empty). An empty list
  // gives a table without rows.
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    std::vector<pdf::CellContent> row;
    for (std::size_t j = i; j < i + 2; ++j) {
      if (j >= pairs.size()) {
        // Fills the second half of the last row when the count is odd, so that the row still has a
        // cell for each of the two columns.
        row.emplace_back(std::monostate{});
        continue;
      }
      pdf::Paragraph p = cell(pairs[j].second, body);
      // cell() has prepared only the value, so the label needs its own call.
      p.bold_label = prepared(pairs[j].first);
      row.emplace_back(std::move(p));
    }
    t.rows.push_back(std::move(row));
  }
  return t;
}

// Adds the logo first, then one line of identity parts if there are any, then the subtitle. The
// subtitle is added even when no branding is given.
void append_attendance_branding(std::vector<pdf::Element>& elements, const std::optional<StoreBranding>& branding,
                                const std::string& subtitle, const pdf::ParagraphStyle& subtitle_style) {
  pdf_branding::append_brand_logo(elements, branding);
  const auto parts = pdf_branding::build_branding_identity_parts(branding);
  if (!parts.empty()) elements.emplace_back(cell(pdf_branding::join_identity_parts(parts), subtitle_style));
  elements.emplace_back(cell(subtitle, subtitle_style));
}

// Builds the one-employee report: an info table, a table with one row per day, and a table listing
// each day's connection periods. Both day tables walk employee.daily in its own order, so their
// rows correspond.
pdf::Document employee_document(const AttendanceEmployeeOut& employee, const std::optional<AttendanceStatusOut>& status,
                                std::int64_t year, std::int64_t month, double workday_hours,
                                const std::optional<StoreBranding>& branding) {
  auto styles = build_attendance_pdf_styles();
  // A reference into the map; it stays valid through the later styles[...] lookups because
  // std::map does not move its elements.
  const auto& body = styles["body"];
  const std::string month_text = attendance::month_label(year, month);
  const auto figures = attendance::employee_figures(employee, workday_hours);
  const std::string target_label = system_settings_service::format_workday_hours_label(workday_hours);

  pdf::Document doc = landscape_document("Attendance Report " + std::to_string(employee.id) + " " + month_text);
  auto& out = doc.elements;
  out.emplace_back(cell("تقرير حضور الموظف", styles["title"]));
  append_attendance_branding(out, branding, "تقرير شهري مبني على مدد الاتصال الفعلية فقط • " + month_text,
                             styles["subtitle"]);
  // Without a status the report keeps its layout: connection_label receives null and the last-seen
  // formatter an empty optional. The ten pairs fill five rows.
  out.emplace_back(build_info_table(
      {
          {"الموظف", employee.name},
          {"الدور", attendance::role_label(employee.role)},
          {"الحالة الحالية", connection_label(status ? &*status : nullptr)},
          {"آخر ظهور", attendance::format_iso_local_time(status ? status->last_seen : std::nullopt)},
          {"إجمالي ساعات الشهر", attendance::format_hours_value(employee.total_monthly_hours)},
          {"أيام العمل المكتملة (" + target_label + ")", std::to_string(figures.full_days)},
          {"الساعات الإضافية", attendance::format_hours_value(figures.overtime_hours)},
          {"أيام بحاجة مراجعة", std::to_string(figures.review_days)},
          {"عدد الفترات", std::to_string(figures.periods)},
          {"الشهر", month_text},
      },
      body));
  out.emplace_back(pdf::Spacer{8});

  out.emplace_back(cell("الحضور اليومي", styles["section"]));
  // Eight widths for the eight headings below and the eight values of each day; a new column has
  // to be added in all three places.
  auto daily = report_table({29, 14, 29, 30, 16, 23, 20, 29}, pdf::VAlign::middle);
  daily.rows.push_back(paragraph_row(
      {"التاريخ", "اليوم", "أول اتصال", "آخر انقطاع", "الفترات", "ساعات الاتصال", "الإضافي", "الحالة"}, body));
  for (const auto& day : employee.daily) {
    // Worked out once per day and used twice: for the overtime cell, where anything not above zero
    // prints kMissing instead of a figure, and for the row's shade.
    const double overtime = attendance::overtime_hours_value(day.hours, workday_hours);
    daily.rows.push_back(paragraph_row({day.date, two_digits(day.day), attendance::format_iso_local_time(day.first_connected),
                                        attendance::format_iso_local_time(day.last_disconnected),
                                        std::to_string(day.sessions_count), attendance::format_hours_value(day.hours),
                                        overtime > 0 ? attendance::format_hours_value(overtime) : std::string(kMissing),
                                        attendance::day_status_label(day, workday_hours)},
                                       body));
    // An entry is pushed for every day, even an empty one. With the header's entry at index 0, the
    // shade of day i sits at i + 1, beside its row; skipping unshaded days would shift the later
    // colours upwards. An abnormal day keeps its own colour even when it also has overtime.
    std::optional<Color> shade;
    if (day.is_abnormal) shade = Color::hex("#fef2f2");
    else if (overtime > 0) shade = Color::hex("#f0f9ff");
    daily.row_backgrounds.push_back(shade);
  }
  out.emplace_back(std::move(daily));
  out.emplace_back(pdf::Spacer{10});

  out.emplace_back(cell("تفاصيل فترات الاتصال", styles["section"]));
  // Uses plain lines instead of paragraphs, so that one cell can hold a line for each period of
  // the day.
  auto periods = report_table({38, 220}, pdf::VAlign::top);
  periods.cell_align = pdf::Align::left;  // plain lines keep the writer's default alignment
  const Color ink = body.color;
  // Does not prepare its lines, unlike cell(); each caller below passes text that is ready to
  // draw. The colour is taken from the body style so that this table matches the others.
  auto plain = [&](std::vector<std::string> lines) { return pdf::PlainLines{std::move(lines), 9, ink}; };
  periods.rows.push_back({plain({prepared("التاريخ")}), plain({prepared("تفاصيل الفترات")})});
  for (const auto& day : employee.daily) {
    std::vector<std::string> lines;
    // Declared inside the day loop, so the numbering starts again at #1 for each day.
    std::size_t number = 0;
    for (const auto& period : day.periods) {
      // The number, the period label and the hours in brackets are joined first and prepared as
      // one string, so that the line is treated as a whole and not piece by piece.
      lines.push_back(prepared(std::string("#").append(std::to_string(++number)) + " " +
                               attendance::format_period_label(period.connected_at, period.disconnected_at) + " (" +
                               attendance::format_hours_value(period.hours) + ")"));
    }
    // A day without periods still gets its row, marked kMissing, so the table covers the same days
    // as the daily one.
    if (lines.empty()) lines.push_back(kMissing);
    periods.rows.push_back({plain({prepared(day.date)}), plain(std::move(lines))});
  }
  out.emplace_back(std::move(periods));
  return doc;
}

std::string build_employee_pdf_branded(const AttendanceEmployeeOut& employee,
                                       const std::optional<AttendanceStatusOut>& status, std::int64_t year,
                                       std::int64_t month, double workday_hours,
                                       const std::optional<StoreBranding>& branding) {
  return pdf::render(employee_document(employee, status, year, month, workday_hours, branding));
}

// Builds the summary in two passes over the employees: the first gathers figures and totals,
// because the info table above the list needs them, and the second writes one row per employee.
// With no employees the totals are zero and the table holds only its header.
pdf::Document all_employees_document(const std::vector<AttendanceEmployeeOut>& employees,
                                     const std::vector<AttendanceStatusOut>& statuses, std::int64_t year,
                                     std::int64_t month, double workday_hours,
                                     const std::optional<StoreBranding>& branding) {
  auto styles = build_attendance_pdf_styles();
  const auto& body = styles["body"];
  const std::string month_text = attendance::month_label(year, month);

  // Summed as plain doubles and rounded to two places only when the info table is built, so this
  // loop adds no rounding of its own at each step. Overtime is added up day by day from the daily
  // hours.
  double total_hours = 0, total_overtime = 0;
  std::int64_t review_days = 0;
  // Filled in the order of `employees`, so figures[i] belongs to employees[i]; the summary rows
  // below depend on that.
  std::vector<attendance::EmployeeFigures> figures;
  for (const auto& e : employees) {
    figures.push_back(attendance::employee_figures(e, workday_hours));
    total_hours += e.total_monthly_hours;
    for (const auto& day : e.daily) total_overtime += attendance::overtime_hours_value(day.hours, workday_hours);
    review_days += figures.back().review_days;
  }

  pdf::Document doc = landscape_document("Attendance Summary " + month_text);
  auto& out = doc.elements;
  out.emplace_back(cell("ملخص حضور الموظفين الشهري", styles["title"]));
  append_attendance_branding(out, branding, "الحضور مبني على مدد الاتصال الفعلية فقط • " + month_text,
                             styles["subtitle"]);
  out.emplace_back(build_info_table(
      {
          {"عدد الموظفين", std::to_string(employees.size())},
          {"الشهر", month_text},
          {"إجمالي ساعات الاتصال", attendance::format_hours_value(decimal::round_binary(total_hours, 2))},
          {"إجمالي الإضافي", attendance::format_hours_value(decimal::round_binary(total_overtime, 2))},
          {"أيام بحاجة مراجعة", std::to_string(review_days)},
          {"وقت التوليد", generated_at()},
      },
      body));
  out.emplace_back(pdf::Spacer{8});
  out.emplace_back(cell("ملخص الموظفين", styles["section"]));

  // Seven widths, matching the seven headings and the seven values per employee. The data rows get
  // no shade of their own, so row_backgrounds keeps just the header's entry.
  auto summary = report_table({55, 27, 28, 28, 24, 26, 24}, pdf::VAlign::middle);
  summary.rows.push_back(paragraph_row(
      {"الموظف", "الدور", "الحالة", "إجمالي الساعات", "الأيام المكتملة", "الإضافي", "أيام المراجعة"}, body));
  for (std::size_t i = 0; i < employees.size(); ++i) {
    const auto& e = employees[i];
    // The status is looked up by employee id and not by position, so the two lists may differ in
    // order or length. An employee with no status still gets a row.
    summary.rows.push_back(paragraph_row({e.name, attendance::role_label(e.role), connection_label(status_of(statuses, e.id)),
                                          attendance::format_hours_value(e.total_monthly_hours),
                                          std::to_string(figures[i].full_days),
                                          attendance::format_hours_value(figures[i].overtime_hours),
                                          std::to_string(figures[i].review_days)},
                                         body));
  }
  out.emplace_back(std::move(summary));
  return doc;
}

std::string build_all_employees_pdf_branded(const std::vector<AttendanceEmployeeOut>& employees,
                                            const std::vector<AttendanceStatusOut>& statuses, std::int64_t year,
                                            std::int64_t month, double workday_hours,
                                            const std::optional<StoreBranding>& branding) {
  return pdf::render(all_employees_document(employees, statuses, year, month, workday_hours, branding));
}

}  // namespace zentill::attendance_pdf
