/*
 * Turns an invoice's JSON into the bytes of a portrait, right-aligned PDF. build_invoice_pdf has
 * invoice_document lay out the logo, headings, an info table, an item table and totals, then
 * renders the result. Text reaches the tables and headings through _paragraph, which applies the
 * right-to-left shaping, while amounts and quantities first pass through decimal_of. Missing
 * fields fall back to a zero or a placeholder, so a sparse invoice still prints; a missing id is
 * refused. Table cells are listed from left to right, the reverse of the reading order.
 */
#include "services/sale/invoice_pdf.hpp"
#include "services/sale/invoice_pdf_detail.hpp"

#include "framework/decimal/decimal.hpp"
#include "framework/time/timestamp.hpp"
#include "framework/unicode/unicode.hpp"
#include "services/store/pdf_branding.hpp"
#include "framework/time/zone.hpp"

#include <map>
#include <stdexcept>

namespace zentill::invoice_pdf {

namespace {

using decimal::Decimal;
using pdf::Color;

// A number or numeric text as a decimal; missing or unreadable counts as 0.
Decimal decimal_of(const Json& value) {
  // Integers go through text, not double, so they pick up no binary rounding.
  if (value.is_number_integer()) return Decimal::parse(std::to_string(value.get<std::int64_t>()));
  if (value.is_number()) return Decimal::from_double_text(value.get<double>());
  if (value.is_string()) {
    // Text that doesn't parse falls through to the zero below instead of throwing.
    if (auto d = Decimal::try_parse(unicode::trim(value.get<std::string>()))) return *d;
  }
  return Decimal::parse("0");
}

// Returns a reference into `object`, or to one shared static null when the key is absent or
// `object` isn't an object. Callers can test the result without a prior check, but must keep
// `object` alive while they use it.
const Json& field(const Json& object, const char* name) {
  static const Json null_value = nullptr;
  if (!object.is_object()) return null_value;
  auto it = object.find(name);
  return it == object.end() ? null_value : *it;
}

// Widths come in millimetres, one per column, and each row pushed later needs the same number of
// cells in that order. A null `background` leaves the table without a fill of its own, as the item
// table does because it colours its header row instead.
pdf::Table styled_table(std::vector<double> widths_mm, const char* background, const char* box, const char* grid) {
  pdf::Table t;
  for (double w : widths_mm) t.column_widths.push_back(pdf::mm(w));
  t.placement = pdf::Align::right;
  t.cell_align = pdf::Align::right;
  t.valign = pdf::VAlign::middle;
  t.padding = 6;
  if (background) t.background = Color::hex(background);
  t.box_width = 0.6;
  t.box_color = Color::hex(box);
  t.grid_width = 0.4;
  t.grid_color = Color::hex(grid);
  return t;
}

// dump() would leave quotes around a string id, so a string is taken as it is; the number 15
// becomes "15".
std::string invoice_id_text(const Json& id) {
  if (id.is_string()) return id.get<std::string>();
  return id.dump();
}

}  // namespace

std::string detail::_rtl(const Json& value) { return pdf_branding::pdf_rtl_text(value); }

namespace {

pdf::Paragraph _paragraph(const Json& value, const pdf::ParagraphStyle& style) {
  return pdf_branding::pdf_paragraph(detail::_rtl(value), style);
}

// "title", "subtitle", "body", "section".
std::map<std::string, pdf::ParagraphStyle> _styles() {
  const Color ink = Color::hex("#0f172a");
  return {
      {"title", {"InvoiceTitle", 19, 23, pdf::Align::center, ink, 0, 6}},
      {"subtitle", {"InvoiceSubtitle", 9.5, 12, pdf::Align::center, Color::hex("#475569"), 0, 10}},
      {"body", {"InvoiceBody", 9, 12, pdf::Align::right, ink, 0, 0}},
      {"section", {"InvoiceSection", 11, 14, pdf::Align::right, ink, 8, 6}},
  };
}

}  // namespace

std::string detail::_format_quantity(const Json& item) {
  std::string number = decimal_of(field(item, "quantity")).to_string(3);
  // Trailing zeros go only when there is a point, or 100 would shrink to 1. So "1.500" becomes
  // "1.5", and "2.000" becomes "2." and then "2".
  if (number.find('.') != std::string::npos) {
    while (!number.empty() && number.back() == '0') number.pop_back();
    if (!number.empty() && number.back() == '.') number.pop_back();
  }
  // A tiny negative quantity can round to zero and keep its sign; print a plain 0.
  if (number == "-0") number = "0";
  std::string unit;
  if (const Json& u = field(item, "product_unit"); u.is_string()) unit = std::string(unicode::trim(u.get<std::string>()));
  // With no unit the joined text ends in a space, which this trim removes.
  return std::string(unicode::trim(number + " " + unit));
}

std::string detail::_format_money(const Json& amount, const std::string& currency) {
  return decimal_of(amount).to_string(2) + " " + currency;
}

std::string currency_label(const std::optional<StoreBranding>& branding) {
  if (branding && branding->currency) {
    std::string c(unicode::trim(*branding->currency));
    // A currency of blanks counts as unset and gets the default.
    if (!c.empty()) return c;
  }
  return kDefaultCurrency;
}

std::string detail::_local_date(const Json& created_at) {
  if (!created_at.is_string()) return pdf_branding::kMissing;
  const auto parsed = time::parse_iso(created_at.get<std::string>());
  if (!parsed) return pdf_branding::kMissing;
  // Converting to local time or formatting it may throw; a bad date then prints as the missing
  // mark and doesn't stop the whole PDF.
  try {
    const tz::LocalTime local = tz::to_local(*parsed);
    std::string iso = time::format_iso(local.wall, local.offset);  // YYYY-MM-DDTHH:MM:SS...
    // The first 16 characters reach the minutes, and index 10 holds the T: "2024-05-01T14:30:00"
    // becomes "2024-05-01 14:30".
    iso = iso.substr(0, 16);
    iso[10] = ' ';
    return iso;
  } catch (const std::exception&) {
    return pdf_branding::kMissing;
  }
}

pdf::Document invoice_document(const Json& invoice, const std::optional<StoreBranding>& branding) {
  const Json& id = field(invoice, "id");
  // The id is the one field with no fallback, as the title and the first info row are built from
  // it.
  if (id.is_null()) throw std::invalid_argument("invoice without id");
  auto styles = _styles();
  // `body` refers into `styles`, so the map must outlive the table building below; looking up
  // other styles doesn't move its entries.
  const auto& body = styles["body"];
  const std::string currency = currency_label(branding);

  pdf::Document doc;
  doc.landscape = false;
  doc.margin = pdf::mm(14);
  doc.title = "Invoice #" + invoice_id_text(id);
  auto& out = doc.elements;

  pdf_branding::append_brand_logo(out, branding);
  out.emplace_back(_paragraph("فاتورة المبيعات", styles["title"]));
  auto parts = pdf_branding::build_branding_identity_parts(branding);
  parts.emplace_back("نسخة PDF مرسلة عبر تيليجرام");
  out.emplace_back(_paragraph(pdf_branding::join_identity_parts(parts), styles["subtitle"]));

  // The wide value column comes first and the narrow label column second, which puts labels on the
  // right where reading starts.
  auto info = styled_table({130, 40}, "#f8fafc", "#cbd5e1", "#e2e8f0");
  const std::pair<const char*, std::string> info_rows[] = {
      {"رقم الفاتورة", "#" + invoice_id_text(id)},
      {"التاريخ", detail::_local_date(field(invoice, "created_at"))},
      {"الكاشير", detail::_rtl(field(invoice, "cashier_name"))},
      {"العميل", detail::_rtl(field(invoice, "customer_name"))},
      {"الهاتف", detail::_rtl(field(invoice, "customer_phone"))},
      {"طريقة الدفع", detail::_rtl(field(invoice, "payment_method"))},
  };
  for (const auto& [label, value] : info_rows)
    info.rows.push_back({_paragraph(value, body), _paragraph(label, body)});
  out.emplace_back(std::move(info));
  out.emplace_back(pdf::Spacer{8});
  out.emplace_back(_paragraph("تفاصيل الأصناف", styles["section"]));

  auto items = styled_table({30, 25, 27, 76, 12}, nullptr, "#cbd5e1", "#e2e8f0");
  items.header_rows = 1;
  // The single colour is for the header, the first row pushed.
  items.row_backgrounds = {Color::hex("#e2e8f0")};
  items.rows.push_back({_paragraph("الإجمالي", body), _paragraph("السعر", body), _paragraph("الكمية", body),
                        _paragraph("الصنف", body), _paragraph("#", body)});
  const Json& lines = field(invoice, "items");
  // Without an items array the table keeps just its header.
  if (lines.is_array()) {
    std::int64_t number = 0;
    for (const Json& line : lines) {
      ++number;
      // A copy, not a reference, because a missing or empty name is replaced below by the product
      // id, such as "#7".
      Json name = field(line, "product_name");
      if (!name.is_string() || name.get<std::string>().empty()) {
        const Json& pid = field(line, "product_id");
        name = "#" + (pid.is_string() ? pid.get<std::string>() : pid.dump());
      }
      // Cells follow the header's order: subtotal, price, quantity, name, row number. Changing one
      // order means changing the other and the widths.
      items.rows.push_back({_paragraph(decimal_of(field(line, "subtotal")).to_string(2), body),
                            _paragraph(decimal_of(field(line, "price")).to_string(2), body),
                            _paragraph(detail::_format_quantity(line), body), _paragraph(name, body),
                            _paragraph(std::to_string(number), body)});
    }
  }
  out.emplace_back(std::move(items));
  out.emplace_back(pdf::Spacer{8});

  auto totals = styled_table({55, 55}, "#fff7ed", "#fdba74", "#fed7aa");
  const std::pair<const char*, const char*> total_rows[] = {
      {"المجموع", "total"}, {"الخصم", "discount"}, {"الإجمالي النهائي", "final_total"}};
  // Amounts are printed as the invoice holds them, not summed from the lines, and a missing one
  // shows as zero with the currency.
  for (const auto& [label, key] : total_rows)
    totals.rows.push_back({_paragraph(detail::_format_money(field(invoice, key), currency), body), _paragraph(label, body)});
  out.emplace_back(std::move(totals));
  return doc;
}

std::string build_invoice_pdf(const Json& invoice, const std::optional<StoreBranding>& branding) {
  // Nothing is caught here, so the exception for a missing id reaches the caller.
  return pdf::render(invoice_document(invoice, branding));
}

}  // namespace zentill::invoice_pdf
