#pragma once
// The landscape A4 attendance reports in Arabic: one employee's month, or the summary of all
// employees, with the branding block at their head. Built in memory from the answers of the
// attendance routes; touches neither the database nor the network, safe on any thread.
#include "framework/pdf/pdf.hpp"
#include "schemas/attendance_schemas.hpp"
#include "services/store/launcher_service.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zentill::attendance_pdf {

using launcher_service::StoreBranding;
using schemas::AttendanceEmployeeOut;
using schemas::AttendanceStatusOut;

// "title", "subtitle", "section", "body".
std::map<std::string, pdf::ParagraphStyle> build_attendance_pdf_styles();

// Label and value pairs two to a row (first pair left, second right; an odd last pair leaves
// the right cell empty), each cell the bold label over the value.
pdf::Table build_info_table(const std::vector<std::pair<std::string, std::string>>& pairs,
                            const pdf::ParagraphStyle& body);

// The logo block, the store's identity line when it has parts, then the report's subtitle.
void append_attendance_branding(std::vector<pdf::Element>& elements, const std::optional<StoreBranding>& branding,
                                const std::string& subtitle, const pdf::ParagraphStyle& subtitle_style);

// The documents (for tests that look at the layout) and their bytes. Throw pdf::PdfError.
pdf::Document employee_document(const AttendanceEmployeeOut& employee, const std::optional<AttendanceStatusOut>& status,
                                std::int64_t year, std::int64_t month, double workday_hours,
                                const std::optional<StoreBranding>& branding);
std::string build_employee_pdf_branded(const AttendanceEmployeeOut& employee,
                                       const std::optional<AttendanceStatusOut>& status, std::int64_t year,
                                       std::int64_t month, double workday_hours,
                                       const std::optional<StoreBranding>& branding);

pdf::Document all_employees_document(const std::vector<AttendanceEmployeeOut>& employees,
                                     const std::vector<AttendanceStatusOut>& statuses, std::int64_t year,
                                     std::int64_t month, double workday_hours,
                                     const std::optional<StoreBranding>& branding);
std::string build_all_employees_pdf_branded(const std::vector<AttendanceEmployeeOut>& employees,
                                            const std::vector<AttendanceStatusOut>& statuses, std::int64_t year,
                                            std::int64_t month, double workday_hours,
                                            const std::optional<StoreBranding>& branding);

}  // namespace zentill::attendance_pdf
