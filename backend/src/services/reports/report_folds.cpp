/*
 * Holds the less travelled paths behind the inline folds. PlaceCache calls place() for a new hour
 * key, which reads it through bucket_start() and shifts it into the zone's local time;
 * PaymentIndex::of() comes to first_met() when no stored spelling matches. untaken_ids_json()
 * lists what the take() calls so far have left over.
 */
#include "services/reports/report_folds.hpp"

#include "framework/text/text.hpp"

namespace zentill::report_folds {

using namespace std::chrono;

std::optional<tz::Timestamp> bucket_start(std::string_view key) {
  if (key.size() < 13) return std::nullopt;
  int v[4] = {0, 0, 0, 0};
  const int starts[4] = {0, 5, 8, 11};
  const int widths[4] = {4, 2, 2, 2};
  for (int f = 0; f < 4; ++f) {
    for (int i = 0; i < widths[f]; ++i) {
      const char c = key[static_cast<std::size_t>(starts[f] + i)];
      if (c < '0' || c > '9') return std::nullopt;
      v[f] = v[f] * 10 + (c - '0');
    }
  }
  const year_month_day ymd{year{v[0]}, month{static_cast<unsigned>(v[1])}, day{static_cast<unsigned>(v[2])}};
  if (!ymd.ok() || v[3] > 23) return std::nullopt;
  tz::Timestamp t = tz::Timestamp{sys_days{ymd}} + hours{v[3]};
  // The digit is the quarter of the hour: "2025-06-16 09:2" starts at 09:30 UTC.
  if (key.size() >= 15 && key[13] == ':') t += minutes{15 * (key[14] - '0')};
  return t;
}

std::optional<Place> HourFolder::place(std::string_view key) {
  const auto t = bucket_start(key);
  if (!t) return std::nullopt;
  const seconds offset = zone.offset_at(*t);
  // An hour bucket fits one local hour only if the offset is whole hours and still the same at its
  // last microsecond: at +05:30, 09:00 to 10:00 UTC covers 14:30 to 15:30. The key is placed by
  // its start all the same, and fold_sales reports the flag.
  if (!quarter_hours && (offset % hours{1} != seconds{0} || zone.offset_at(*t + hours{1} - microseconds{1}) != offset)) {
    unclean = true;
  }
  const tz::WallTime wall{(*t + offset).time_since_epoch()};
  const local_days day = floor<days>(wall);
  Place p;
  p.hour = static_cast<int>(duration_cast<hours>(wall - day).count());
  const std::int64_t index = (day - first_day).count();
  // Outside the period day_index stays -1, yet the hour is still returned.
  if (index >= 0 && index < day_count) p.day_index = index;
  return p;
}

PaymentEntry& PaymentIndex::first_met(std::string_view stored, std::uint64_t head, std::int64_t invoice_id) {
  std::string key(stored);
  text::ascii_lower_in_place(key);
  if (key.empty()) key = "unknown";
  // Spellings such as "Cash" and "cash" meet in one entry here, as do an empty text and "unknown".
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const PaymentEntry& e) { return e.key == key; });
  if (it == entries_.end()) {
    entries_.push_back(PaymentEntry{std::move(key), 0, 0, invoice_id});
    it = entries_.end() - 1;
  }
  const auto entry = static_cast<std::size_t>(it - entries_.begin());
  // Past a few dozen spellings a scan would cost more than lower-casing each one.
  if (aliases_.size() < kAliases) {
    // The alias keeps an index because growth of entries_ would invalidate a pointer.
    aliases_.push_back(Alias{std::string(stored), head, entry});
    last_ = aliases_.size() - 1;
  }
  return entries_[entry];
}

std::string SoldProducts::untaken_ids_json() const {
  std::string out = "[";
  const auto add = [&out](std::int64_t id) {
    if (out.size() > 1) out += ',';
    out += std::to_string(id);
  };
  for (std::size_t i = 0; i < std::max(sales_.size(), returns_.size()); ++i) {
    const bool met = (i < sales_.size() && sales_[i].met) || (i < returns_.size() && returns_[i].met);
    // taken_ may be shorter than the tables, or empty; an id past its end counts as untaken.
    if (met && !(i < taken_.size() && taken_[i])) add(static_cast<std::int64_t>(i));
  }
  for (const auto& [id, p] : sparse_) {
    if (!p.taken) add(id);
  }
  out += ']';
  return out;
}

}  // namespace zentill::report_folds
