#pragma once

// Field kinds: how one JSON value becomes a typed C++ value (the lax type
// conversion), which checks and clean-ups then run on it, and how the value is
// written back into an answer.
//
// A kind is a value of Kind<V>. Adding a kind means writing a conversion and a
// writer and handing both to Kind<V> (see text(), integer() in kinds.cpp);
// checks are appended with the builder methods, in the order they are written,
// and run after the conversion succeeded. The first failing check stops the
// field and is reported as a value_error with its text.

#include "framework/records/errors.hpp"
#include "framework/time/timestamp.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zentill::records {

template <class V>
struct is_optional : std::false_type {};
template <class V>
struct is_optional<std::optional<V>> : std::true_type {};

template <class V>
struct unwrap_optional {
  using type = V;
};
template <class V>
struct unwrap_optional<std::optional<V>> {
  using type = V;
};

// A check or clean-up: may change the value; returns the failure text, if any.
template <class V>
using Step = std::function<std::optional<std::string>(V&)>;

// Step helpers shared by the kinds (kinds.cpp); they keep the heavy work out
// of the templates.
namespace steps {
void trim(std::string& text);
void cut(std::string& text, std::size_t count);
void lower(std::string& text);
void keep_digits(std::string& text);
bool is_blank(const std::string& text);
std::size_t length(const std::string& text);
double round(double value, int places);
bool has_controls(const std::string& text);
bool has_layout_controls(const std::string& text);
bool fits_column(double value, int digits, int places);
}  // namespace steps

template <class V>
class Kind {
 public:
  using value_type = V;
  using Base = typename unwrap_optional<V>::type;
  // Converts `input`; on failure adds its own entries at `loc` and returns false.
  using Convert = std::function<bool(const Json& input, Loc& loc, Issues& issues, V& out)>;
  using Write = std::function<Json(const V&)>;

  Kind(Convert convert, Write write) : convert_(std::move(convert)), write_(std::move(write)) {}

  // Conversion, then the checks in order.
  bool read(const Json& input, Loc& loc, Issues& issues, V& out) const {
    if (!convert_(input, loc, issues, out)) return false;
    for (const auto& step : steps_) {
      if (auto failure = step(out)) {
        issues.value_error(loc, *failure, input);
        return false;
      }
    }
    return true;
  }

  Json write(const V& value) const { return write_(value); }

  // A general check on the value; for a kind that may be null it runs only on
  // a value that is there.
  Kind& check(Step<Base> step) {
    if constexpr (is_optional<V>::value) {
      steps_.push_back([step = std::move(step)](V& value) -> std::optional<std::string> {
        if (!value) return std::nullopt;
        return step(*value);
      });
    } else {
      steps_.push_back(std::move(step));
    }
    return *this;
  }

  Kind& check(std::function<bool(const Base&)> passes, std::string failure) {
    return check([passes = std::move(passes), failure = std::move(failure)](Base& value)
                     -> std::optional<std::string> {
      if (passes(value)) return std::nullopt;
      return failure;
    });
  }

  // A check that sees the null too (for whole-value rules of optional kinds).
  Kind& check_value(Step<V> step) {
    steps_.push_back(std::move(step));
    return *this;
  }

  // --- texts ---------------------------------------------------------------

  // Removes surrounding Unicode white space.
  Kind& trim()
    requires std::same_as<Base, std::string>
  {
    return edit(&steps::trim);
  }

  // Keeps the first `count` characters (code points).
  Kind& cut(std::size_t count)
    requires std::same_as<Base, std::string>
  {
    return check([count](std::string& text) -> std::optional<std::string> {
      steps::cut(text, count);
      return std::nullopt;
    });
  }

  Kind& lower()
    requires std::same_as<Base, std::string>
  {
    return edit(&steps::lower);
  }

  // Keeps only the digits (of any script), in order and unchanged.
  Kind& keep_digits()
    requires std::same_as<Base, std::string>
  {
    return edit(&steps::keep_digits);
  }

  // Refuses a text that is empty or blanks only.
  Kind& not_blank(std::string failure)
    requires std::same_as<Base, std::string>
  {
    return check([](const std::string& text) { return !steps::is_blank(text); }, std::move(failure));
  }

  Kind& min_length(std::size_t count, std::string failure)
    requires std::same_as<Base, std::string>
  {
    return check([count](const std::string& text) { return steps::length(text) >= count; },
                 std::move(failure));
  }

  Kind& length_between(std::size_t low, std::size_t high, std::string failure)
    requires std::same_as<Base, std::string>
  {
    return check(
        [low, high](const std::string& text) {
          const auto n = steps::length(text);
          return n >= low && n <= high;
        },
        std::move(failure));
  }

  Kind& one_of(std::vector<std::string> words, std::string failure)
    requires std::same_as<Base, std::string>
  {
    return check(
        [words = std::move(words)](const std::string& text) {
          for (const auto& w : words) {
            if (w == text) return true;
          }
          return false;
        },
        std::move(failure));
  }

  // Refuses C0 control characters other than tab, line feed and carriage return: a NUL or an
  // escape sequence breaks what later prints or shows the text.
  Kind& no_controls(std::string failure)
    requires std::same_as<Base, std::string>
  {
    return check([](const std::string& text) { return !steps::has_controls(text); }, std::move(failure));
  }

  // Refuses every C0 control (tab and line breaks too) and the bidirectional formatting marks
  // (U+200E, U+200F, U+061C, U+202A..U+202E, U+2066..U+2069), which let one text pass for
  // another on screen: for names that identify someone.
  Kind& plain_line(std::string failure)
    requires std::same_as<Base, std::string>
  {
    return check([](const std::string& text) { return !steps::has_layout_controls(text); }, std::move(failure));
  }

  // An empty text (after the steps before this one) becomes null.
  Kind& empty_to_null()
    requires std::same_as<V, std::optional<std::string>>
  {
    return check_value([](V& value) -> std::optional<std::string> {
      if (value && value->empty()) value.reset();
      return std::nullopt;
    });
  }

  // --- numbers -------------------------------------------------------------

  // Refuses a value below 0.
  Kind& not_negative(std::string failure)
    requires(std::same_as<Base, double> || std::same_as<Base, std::int64_t>)
  {
    return check([](const Base& v) { return !(v < 0); }, std::move(failure));
  }

  // Refuses a value of 0 or below.
  Kind& positive(std::string failure)
    requires(std::same_as<Base, double> || std::same_as<Base, std::int64_t>)
  {
    return check([](const Base& v) { return v > 0; }, std::move(failure));
  }

  Kind& between(Base low, Base high, std::string failure)
    requires(std::same_as<Base, double> || std::same_as<Base, std::int64_t>)
  {
    return check([low, high](const Base& v) { return v >= low && v <= high; }, std::move(failure));
  }

  // Refuses a value that a fixed-point column of `digits` digits, `places` of them after the
  // point, cannot hold once the value is rounded to `places` as it is stored: fits_column(10, 2)
  // takes up to 99999999.99 either side of 0.
  Kind& fits_column(int digits, int places, std::string failure)
    requires std::same_as<Base, double>
  {
    return check([digits, places](const double& v) { return steps::fits_column(v, digits, places); },
                 std::move(failure));
  }

  // Nearest value with `places` decimals, decided on the exact binary value,
  // an exact tie going to the even digit.
  Kind& round(int places)
    requires std::same_as<Base, double>
  {
    return check([places](double& v) -> std::optional<std::string> {
      v = steps::round(v, places);
      return std::nullopt;
    });
  }

 private:
  Kind& edit(void (*change)(std::string&))
    requires std::same_as<Base, std::string>
  {
    return check([change](std::string& text) -> std::optional<std::string> {
      change(text);
      return std::nullopt;
    });
  }

  Convert convert_;
  Write write_;
  std::vector<Step<V>> steps_;
};

// --- the kinds -------------------------------------------------------------

// A JSON string; anything else is refused (string_type).
Kind<std::string> text();
// A JSON integer, a whole number, or numeric text.
Kind<std::int64_t> integer();
// A JSON number or numeric text; finite only. Written as a binary float (12.0).
Kind<double> number();
// true/false, 0/1, and the usual words (yes, no, on, off, t, f, y, n).
Kind<bool> boolean();
// ISO 8601 date or date and time as sent, keeping its offset when there is
// one (the code that stores it decides the conversion). Written back with its
// offset when it has one.
Kind<time::IsoDateTime> timestamp();
// ISO 8601 text as naive UTC (a sent offset is converted to UTC); the kind of
// stored times. Written without offset, with a fraction only when not zero.
Kind<time::Timestamp> naive_timestamp();
// A number kept with `places` decimals (rounded as round()), written as text
// with exactly that many decimals ("0.00").
Kind<double> decimal(int places);
// Any JSON value, passed through unchanged.
Kind<Json> json_value();
// A JSON object with free-form keys, passed through unchanged.
Kind<Json> json_object();

// The same kind, also taking null. Checks added afterwards skip the null.
template <class V>
Kind<std::optional<V>> nullable(Kind<V> inner) {
  auto shared = std::make_shared<const Kind<V>>(std::move(inner));
  return Kind<std::optional<V>>(
      [shared](const Json& input, Loc& loc, Issues& issues, std::optional<V>& out) {
        if (input.is_null()) {
          out.reset();
          return true;
        }
        V value{};
        if (!shared->read(input, loc, issues, value)) return false;
        out = std::move(value);
        return true;
      },
      [shared](const std::optional<V>& value) -> Json {
        if (!value) return nullptr;
        return shared->write(*value);
      });
}

// Reports a non-array input at `loc` (list_type).
void refuse_non_list(const Json& input, const Loc& loc, Issues& issues);

// A JSON array whose elements are of `item`; every failing element is reported
// with its index in the location.
template <class V>
Kind<std::vector<V>> list(Kind<V> item) {
  auto shared = std::make_shared<const Kind<V>>(std::move(item));
  return Kind<std::vector<V>>(
      [shared](const Json& input, Loc& loc, Issues& issues, std::vector<V>& out) {
        if (!input.is_array()) {
          refuse_non_list(input, loc, issues);
          return false;
        }
        out.clear();
        out.reserve(input.size());
        bool ok = true;
        for (std::size_t i = 0; i < input.size(); ++i) {
          loc.push_back(i);
          V value{};
          if (shared->read(input[i], loc, issues, value)) {
            out.push_back(std::move(value));
          } else {
            ok = false;
          }
          loc.erase(loc.size() - 1);
        }
        return ok;
      },
      [shared](const std::vector<V>& values) {
        Json out = Json::array();
        for (const auto& v : values) out.push_back(shared->write(v));
        return out;
      });
}

extern template class Kind<std::string>;
extern template class Kind<std::optional<std::string>>;
extern template class Kind<std::int64_t>;
extern template class Kind<std::optional<std::int64_t>>;
extern template class Kind<double>;
extern template class Kind<std::optional<double>>;
extern template class Kind<bool>;
extern template class Kind<std::optional<bool>>;
extern template class Kind<time::IsoDateTime>;
extern template class Kind<std::optional<time::IsoDateTime>>;
extern template class Kind<time::Timestamp>;
extern template class Kind<std::optional<time::Timestamp>>;
extern template class Kind<std::vector<std::string>>;
extern template class Kind<Json>;

}  // namespace zentill::records
