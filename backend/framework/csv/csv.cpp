/*
 * Appends single fields to the caller's string, bare where possible and quoted where needed;
 * separators and line ends are left to the caller.
 */
#include "framework/csv/csv.hpp"

namespace zentill::csv {

namespace {

void append_quoted(std::string& out, std::string_view lead, std::string_view field) {
  out.push_back('"');
  // Inside the quotes, so the apostrophe is the cell's first character: =A1,"x" becomes
  // "'=A1,""x""".
  out.append(lead);
  for (const char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

bool needs_quotes(std::string_view field) { return field.find_first_of(",\"\r\n") != std::string_view::npos; }

}  // namespace

void append_field(std::string& out, std::string_view field) {
  if (!needs_quotes(field)) {
    out.append(field);
    return;
  }
  append_quoted(out, {}, field);
}

void append_text_field(std::string& out, std::string_view field) {
  // Only the first character decides; the empty test keeps front() valid.
  const bool formula = !field.empty() && std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos;
  if (!formula) return append_field(out, field);
  if (!needs_quotes(field)) {
    out.push_back('\'');
    out.append(field);
    return;
  }
  append_quoted(out, "'", field);
}

}  // namespace zentill::csv
