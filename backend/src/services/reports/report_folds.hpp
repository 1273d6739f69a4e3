#pragma once
// What a report folds its rows into while SQLite passes over them: UTC hour buckets placed in the
// zone's local days and hours, payment methods matched as stored, and per-product tallies of the
// sale and return lines. Report rules stay out: these only add up. The pieces called on every
// row are defined here, so that the folds inline them.
#include "framework/time/zone.hpp"
#include "services/reports/report_queries.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zentill::report_folds {

// The start of an hour key ("2025-06-16 09", with quarter hours "2025-06-16 09:2"); none when
// the key is no hour.
std::optional<tz::Timestamp> bucket_start(std::string_view key);

struct Place {
  std::int64_t day_index = -1;  // -1: outside the period's days
  int hour = 0;
};

// Places hour keys in the zone's days of a period, from its first local day.
struct HourFolder {
  const tz::LocalZone& zone;
  std::chrono::local_days first_day;
  std::int64_t day_count;
  bool quarter_hours;
  bool unclean = false;  // an hour bucket that a clock change or a part-hour offset splits

  std::optional<Place> place(std::string_view key);
};

// The hour key of a stored time as the returns statement groups it: its first 13 characters
// ("2025-06-16 09"), and with quarter hours ':' and the quarter (minutes / 15).
inline std::string_view hour_key(std::string_view stored, bool quarter_hours, std::array<char, 16>& buf) {
  const std::size_t n = std::min<std::size_t>(stored.size(), 13);
  std::copy_n(stored.data(), n, buf.data());
  if (!quarter_hours) return {buf.data(), n};
  // As CAST(substr(text, 15, 2) AS INTEGER) / 15: the leading digits of those two characters.
  std::string_view minute = stored.size() > 14 ? stored.substr(14, 2) : std::string_view{};
  if (!minute.empty() && (minute[0] == '+' || minute[0] == '-')) minute.remove_prefix(1);
  int value = 0;
  for (const char c : minute) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
  }
  buf[n] = ':';
  buf[n + 1] = static_cast<char>('0' + value / 15);
  return {buf.data(), n + 2};
}

// The last hour key met and where it went: invoices come in time order, so most share the key
// of the one before and are placed without reading the zone again. The key's length is kept in
// its last byte, so two keys compare as 16 bytes.
struct PlaceCache {
  using Key = std::array<char, 16>;
  Key last{};
  std::optional<Place> place;  // of `last`; none: no bucket
  bool placed = false;         // `last` holds a key

  // The place of a stored time; nullopt for a time that is no bucket at all.
  std::optional<Place> of(HourFolder& folder, std::string_view stored, bool quarter_hours) {
    // Most often: a whole stored time in the same hour as the one before, told by 13 bytes.
    if (placed && !quarter_hours && stored.size() >= 13 && last[15] == 13 &&
        std::memcmp(stored.data(), last.data(), 13) == 0) {
      return place;
    }
    Key key{};
    const std::string_view k = hour_key(stored, quarter_hours, key);
    key[15] = static_cast<char>(k.size());
    if (!placed || key != last) {
      last = key;
      place = folder.place(k);
      placed = true;
    }
    return place;
  }
};

struct PaymentEntry {
  std::string key;
  std::int64_t count = 0;
  report_queries::Wide amount = 0;  // cents
  std::int64_t first_id = 0;
};

// The payment entry of each method text as stored: a shop has a handful, so the stored text is
// matched against those met before and lower-cased only the first time it is met.
class PaymentIndex {
 public:
  explicit PaymentIndex(std::vector<PaymentEntry>& entries) : entries_(entries) {}

  PaymentEntry& of(std::string_view stored, std::int64_t invoice_id) {
    const std::uint64_t head = head_of(stored);
    if (last_ < aliases_.size() && aliases_[last_].is(stored, head)) return entries_[aliases_[last_].entry];
    for (std::size_t i = 0; i < aliases_.size(); ++i) {
      if (aliases_[i].is(stored, head)) {
        last_ = i;
        return entries_[aliases_[i].entry];
      }
    }
    return first_met(stored, head, invoice_id);
  }

 private:
  static constexpr std::size_t kAliases = 32;
  // A method text's first 8 bytes as one word (zeros after a shorter text): with the size it
  // tells most texts apart in one compare.
  static std::uint64_t head_of(std::string_view text) {
    std::uint64_t head = 0;
    if (!text.empty()) std::memcpy(&head, text.data(), std::min<std::size_t>(text.size(), sizeof head));
    return head;
  }
  PaymentEntry& first_met(std::string_view stored, std::uint64_t head, std::int64_t invoice_id);
  struct Alias {
    std::string stored;
    std::uint64_t head;
    std::size_t entry;
    bool is(std::string_view text, std::uint64_t text_head) const {
      return head == text_head && stored.size() == text.size() &&
             (text.size() <= sizeof head || std::memcmp(stored.data() + sizeof head, text.data() + sizeof head,
                                                        text.size() - sizeof head) == 0);
    }
  };
  std::vector<PaymentEntry>& entries_;
  std::vector<Alias> aliases_;
  std::size_t last_ = 0;
};

// What the sale lines (or the return lines) of the period add up to for one product, before the
// product's own columns are read. 48 bytes: the line pass meets a product on every line.
struct Tally {
  report_queries::Wide qty = 0;     // thousandths
  report_queries::Wide amount = 0;  // cents
  std::int64_t first_line = 0;
  bool met = false;

  void add(std::int64_t line, std::int64_t quantity, std::int64_t cents) {
    if (!met || line < first_line) first_line = line;
    met = true;
    qty += quantity;
    amount += cents;
  }
};

// The tallies by product id: flat tables for the small ids that shops have, a map beyond them.
// Sales and returns are apart, so the line pass walks a table of sales alone.
class SoldProducts {
 public:
  Tally& sale(std::int64_t id) { return dense(id) ? grown(sales_, id) : sparse_[id].sale; }
  Tally& returned(std::int64_t id) { return dense(id) ? grown(returns_, id) : sparse_[id].returned; }

  // The tallies of a product met in either pass and not taken before, marked as taken.
  struct Met {
    Tally sale, returned;
  };
  std::optional<Met> take(std::int64_t id) {
    if (dense(id)) {
      const auto i = static_cast<std::size_t>(id);
      const Tally sale = i < sales_.size() ? sales_[i] : Tally{};
      const Tally ret = i < returns_.size() ? returns_[i] : Tally{};
      if (!sale.met && !ret.met) return std::nullopt;
      if (i >= taken_.size()) taken_.resize(std::max(sales_.size(), returns_.size()));
      if (taken_[i]) return std::nullopt;
      taken_[i] = true;
      return Met{sale, ret};
    }
    const auto it = sparse_.find(id);
    if (it == sparse_.end() || std::exchange(it->second.taken, true)) return std::nullopt;
    return Met{it->second.sale, it->second.returned};
  }
  // The ids met that are not taken yet, as a JSON array.
  std::string untaken_ids_json() const;
  void clear() {
    sales_.clear();
    returns_.clear();
    taken_.clear();
    sparse_.clear();
  }

 private:
  static constexpr std::int64_t kDenseIds = 1 << 16;  // at most 6 MB of tallies
  static bool dense(std::int64_t id) { return id >= 0 && id < kDenseIds; }
  static Tally& grown(std::vector<Tally>& table, std::int64_t id) {
    const auto i = static_cast<std::size_t>(id);
    if (i >= table.size()) table.resize(std::max(i + 1, table.size() * 2));
    return table[i];
  }
  struct Sparse {
    Tally sale, returned;
    bool taken = false;
  };
  std::vector<Tally> sales_, returns_;
  std::vector<bool> taken_;
  std::unordered_map<std::int64_t, Sparse> sparse_;
};

}  // namespace zentill::report_folds
