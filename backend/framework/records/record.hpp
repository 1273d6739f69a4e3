#pragma once

// Records: a C++ struct declared once as a list of fields (name, member, kind,
// default) and whole-record rules. One generic reader turns a request into the
// struct or into the 422 list; one generic writer turns the struct into the
// answer, with the declared fields only, in the declared order.
//
//   const Record<SupplierCreate>& SupplierCreate::record() {
//     static const auto r = Record<SupplierCreate>("SupplierCreate")
//         .field("name", &SupplierCreate::name, text().trim().not_blank("...").cut(150))
//         .field("phone", &SupplierCreate::phone, nullable(text()), std::nullopt)
//         .field("is_active", &SupplierCreate::is_active, boolean(), true);
//     return r;
//   }
//
// Reading: every field is converted and checked, all failures collected in
// field order; only when all passed do the rules run, in order, the first
// failure stopping them. A field declared without a default is required.

#include "framework/records/errors.hpp"
#include "framework/records/kind.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zentill::records {

// A field of an update record: tells a key that was sent (even as null) from
// one that was left out.
template <class V>
struct Patch {
  bool sent = false;
  V value{};

  // The sent value, or nullptr when the key was absent.
  const V* get() const { return sent ? &value : nullptr; }
};

namespace detail {

// One field as the generic reader and writer see it: where the member sits in the record's
// struct, and how a value of its type is read and written. Nothing here depends on the record,
// so the code behind a field is made once per value type, not once per record and member.
struct FieldSpec {
  std::string name;
  std::ptrdiff_t offset = 0;             // of the member from the start of the struct
  std::shared_ptr<const void> kind;      // a Kind<V>
  std::shared_ptr<const void> fallback;  // a V, for a field with a default
  bool (*read)(const FieldSpec&, void* member, const Json* input, Loc& loc, Issues& issues,
               const Json& missing_input) = nullptr;
  Json (*write)(const FieldSpec&, const void* member) = nullptr;
};

template <class V>
struct FieldOps {
  static const Kind<V>& kind(const FieldSpec& f) { return *static_cast<const Kind<V>*>(f.kind.get()); }

  static bool read_required(const FieldSpec& f, void* member, const Json* input, Loc& loc, Issues& issues,
                            const Json& missing_input) {
    if (!input) {
      issues.missing(loc, missing_input);
      return false;
    }
    return kind(f).read(*input, loc, issues, *static_cast<V*>(member));
  }

  static bool read_or_default(const FieldSpec& f, void* member, const Json* input, Loc& loc, Issues& issues,
                              const Json&) {
    if (!input) {
      *static_cast<V*>(member) = *static_cast<const V*>(f.fallback.get());
      return true;
    }
    return kind(f).read(*input, loc, issues, *static_cast<V*>(member));
  }

  static bool read_patch(const FieldSpec& f, void* member, const Json* input, Loc& loc, Issues& issues,
                         const Json&) {
    Patch<V>& patch = *static_cast<Patch<V>*>(member);
    patch.sent = input != nullptr;
    if (!input) return true;
    return kind(f).read(*input, loc, issues, patch.value);
  }

  static Json write_value(const FieldSpec& f, const void* member) {
    return kind(f).write(*static_cast<const V*>(member));
  }

  static Json write_patch(const FieldSpec& f, const void* member) {
    return kind(f).write(static_cast<const Patch<V>*>(member)->value);
  }
};

// How far `part` (a member or base of `whole`) sits from the start of `whole`.
template <class Whole, class Part>
std::ptrdiff_t offset_within(const Whole& whole, const Part& part) {
  return reinterpret_cast<const std::byte*>(std::addressof(part)) -
         reinterpret_cast<const std::byte*>(std::addressof(whole));
}

}  // namespace detail

template <class T>
class Record {
 public:
  using Rule = std::function<std::optional<std::string>(T&)>;

  explicit Record(std::string name) : name_(std::move(name)) {}

  // A required field: an absent key is reported as missing.
  template <class C, class V>
    requires std::is_base_of_v<C, T>
  Record& field(std::string name, V C::*member, Kind<V> kind) {
    return add(spec<V>(std::move(name), member, std::move(kind), &detail::FieldOps<V>::read_required,
                       &detail::FieldOps<V>::write_value));
  }

  // A field with a default: an absent key takes `fallback`, without checks.
  template <class C, class V>
    requires std::is_base_of_v<C, T>
  Record& field(std::string name, V C::*member, Kind<V> kind, std::type_identity_t<V> fallback) {
    detail::FieldSpec f = spec<V>(std::move(name), member, std::move(kind), &detail::FieldOps<V>::read_or_default,
                                  &detail::FieldOps<V>::write_value);
    f.fallback = std::make_shared<const V>(std::move(fallback));
    return add(std::move(f));
  }

  // An update field: absent leaves `sent` false; present (null included)
  // sets it and reads the value with `kind`.
  template <class C, class V>
    requires std::is_base_of_v<C, T>
  Record& field(std::string name, Patch<V> C::*member, Kind<V> kind) {
    return add(spec<V>(std::move(name), member, std::move(kind), &detail::FieldOps<V>::read_patch,
                       &detail::FieldOps<V>::write_patch));
  }

  // The fields and rules of a base record, in its order, ahead of what follows.
  template <class B>
    requires(std::is_base_of_v<B, T> && !std::is_same_v<B, T>)
  Record& include(const Record<B>& base) {
    const T probe{};
    const std::ptrdiff_t base_offset = detail::offset_within(probe, static_cast<const B&>(probe));
    for (detail::FieldSpec f : base.fields_) {
      f.offset += base_offset;
      add(std::move(f));
    }
    for (const auto& r : base.rules_) {
      rules_.push_back([r](T& value) { return r(static_cast<B&>(value)); });
    }
    return *this;
  }

  // A whole-record rule; may change the value (clearing fields, for example).
  Record& rule(Rule r) {
    rules_.push_back(std::move(r));
    return *this;
  }

  const std::string& name() const { return name_; }

  // Reads the members of `object` (a JSON object) into `out`. A missing field
  // is reported with `missing_input` as its input, or the object itself when
  // that is null-pointer.
  bool read(const Json& object, Loc& loc, Issues& issues, T& out, const Json* missing_input = nullptr) const {
    const Json& absent_input = missing_input ? *missing_input : object;
    std::byte* const start = reinterpret_cast<std::byte*>(std::addressof(out));
    bool ok = true;
    for (const auto& f : fields_) {
      const auto it = object.find(f.name);
      const Json* input = it == object.end() ? nullptr : &*it;
      loc.push_back(f.name);
      if (!f.read(f, start + f.offset, input, loc, issues, absent_input)) ok = false;
      loc.erase(loc.size() - 1);
    }
    if (!ok) return false;
    for (const auto& r : rules_) {
      if (auto failure = r(out)) {
        issues.value_error(loc, *failure, object);
        return false;
      }
    }
    return true;
  }

  Json write(const T& value) const {
    const std::byte* const start = reinterpret_cast<const std::byte*>(std::addressof(value));
    Json out = Json::object();
    for (const auto& f : fields_) out[f.name] = f.write(f, start + f.offset);
    return out;
  }

 private:
  template <class>
  friend class Record;

  template <class V, class M, class C>
  static detail::FieldSpec spec(std::string name, M C::*member, Kind<V> kind,
                                decltype(detail::FieldSpec::read) read, decltype(detail::FieldSpec::write) write) {
    const T probe{};
    detail::FieldSpec f;
    f.name = std::move(name);
    f.offset = detail::offset_within(probe, probe.*member);
    f.kind = std::make_shared<const Kind<V>>(std::move(kind));
    f.read = read;
    f.write = write;
    return f;
  }

  Record& add(detail::FieldSpec f) {
    for (const auto& existing : fields_) {
      if (existing.name == f.name) throw std::logic_error("record " + name_ + " declares " + f.name + " twice");
    }
    fields_.push_back(std::move(f));
    return *this;
  }

  std::string name_;
  std::vector<detail::FieldSpec> fields_;
  std::vector<Rule> rules_;
};

// Reports a value that is not an object where record `name` was expected.
void refuse_non_object(const Json& input, const Loc& loc, Issues& issues, const std::string& name,
                       bool top_level);

// A nested record as a field kind. The record must outlive the kind (records
// are static objects).
template <class R>
Kind<R> nested(const Record<R>& record) {
  const Record<R>* rec = &record;
  return Kind<R>(
      [rec](const Json& input, Loc& loc, Issues& issues, R& out) {
        if (!input.is_object()) {
          refuse_non_object(input, loc, issues, rec->name(), false);
          return false;
        }
        return rec->read(input, loc, issues, out);
      },
      [rec](const R& value) { return rec->write(value); });
}

// A struct that names its own record through `static const Record<T>& record()`.
template <class T>
concept HasRecord = requires {
  { T::record() } -> std::same_as<const Record<T>&>;
};

// --- reading requests ------------------------------------------------------

// Reads a JSON body (loc "body"); none and the failures in `issues` when it fails.
template <class T>
std::optional<T> read_body(const Record<T>& record, const Json& body, Issues& issues) {
  Loc loc = Json::array({"body"});
  if (!body.is_object()) {
    refuse_non_object(body, loc, issues, record.name(), true);
    return std::nullopt;
  }
  T out{};
  if (!record.read(body, loc, issues, out)) return std::nullopt;
  return out;
}

template <class T>
T parse_body(const Record<T>& record, const Json& body) {
  Issues issues;
  auto out = read_body(record, body, issues);
  if (!out) issues.raise();
  return std::move(*out);
}

template <HasRecord T>
T parse_body(const Json& body) {
  return parse_body(T::record(), body);
}

// A body that is a JSON array of records (loc "body", index, field...).
template <class T>
std::vector<T> parse_body_list(const Record<T>& record, const Json& body) {
  Issues issues;
  Loc loc = Json::array({"body"});
  auto kind = list(nested(record));
  std::vector<T> out;
  if (!kind.read(body, loc, issues, out)) issues.raise();
  return out;
}

// Parses the raw body text as JSON. Throws ValidationError: a "missing" entry
// for an empty body, a "json_invalid" entry at the character position of the
// fault for text that is not JSON.
// Deeper JSON bodies are refused as invalid JSON.
inline constexpr std::size_t kMaxJsonDepth = 256;
Json parse_json_text(std::string_view body_text);

template <class T>
T parse_body_text(const Record<T>& record, std::string_view body_text) {
  return parse_body(record, parse_json_text(body_text));
}

// Builds the object that query, path and form readers convert from; the last
// of repeated names wins.
Json text_object(const std::vector<std::pair<std::string, std::string>>& pairs);

// A parameter text as a JSON string (ill-formed UTF-8 replaced).
Json text_value(std::string_view text);

// Query or path parameters: `source` is "query" or "path"; `params` is any
// range of (name, text) pairs, such as a std::map. Texts are converted by the
// same lax rules as JSON strings; a missing parameter has the input null.
template <class T, class Map>
std::optional<T> read_params(const Record<T>& record, const Map& params, std::string_view source,
                             Issues& issues) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [name, value] : params) pairs.emplace_back(std::string(name), std::string(value));
  const Json object = text_object(pairs);
  const Json null_input = nullptr;
  Loc loc = Json::array({source});
  T out{};
  if (!record.read(object, loc, issues, out, &null_input)) return std::nullopt;
  return out;
}

template <class T, class Map>
T parse_params(const Record<T>& record, const Map& params, std::string_view source) {
  Issues issues;
  auto out = read_params(record, params, source, issues);
  if (!out) issues.raise();
  return std::move(*out);
}

// One parameter: `text` is null when the parameter was not given.
template <class V>
std::optional<V> read_param(Issues& issues, std::string_view source, std::string_view name,
                            const std::string* text, const Kind<V>& kind) {
  Loc loc = Json::array({source, name});
  if (!text) {
    issues.missing(loc, nullptr);
    return std::nullopt;
  }
  V out{};
  if (!kind.read(text_value(*text), loc, issues, out)) return std::nullopt;
  return out;
}

template <class V>
std::optional<V> read_param(Issues& issues, std::string_view source, std::string_view name,
                            const std::string* text, const Kind<V>& kind, std::type_identity_t<V> fallback) {
  if (!text) return fallback;
  return read_param(issues, source, name, text, kind);
}

template <class V>
V parse_param(std::string_view source, std::string_view name, const std::string* text, const Kind<V>& kind) {
  Issues issues;
  auto out = read_param(issues, source, name, text, kind);
  if (!out) issues.raise();
  return std::move(*out);
}

// An application/x-www-form-urlencoded body (loc "body"). The last of repeated
// keys wins; a key sent with an empty value counts as absent, since browsers
// send every form field; a missing field has the input null.
Json form_object(std::string_view body_text);

template <class T>
std::optional<T> read_form(const Record<T>& record, std::string_view body_text, Issues& issues) {
  const Json object = form_object(body_text);
  const Json null_input = nullptr;
  Loc loc = Json::array({"body"});
  T out{};
  if (!record.read(object, loc, issues, out, &null_input)) return std::nullopt;
  return out;
}

template <class T>
T parse_form(const Record<T>& record, std::string_view body_text) {
  Issues issues;
  auto out = read_form(record, body_text, issues);
  if (!out) issues.raise();
  return std::move(*out);
}

// --- writing answers -------------------------------------------------------

template <class T>
Json write(const Record<T>& record, const T& value) {
  return record.write(value);
}

template <HasRecord T>
Json write(const T& value) {
  return T::record().write(value);
}

template <class T>
Json write_list(const Record<T>& record, const std::vector<T>& values) {
  Json out = Json::array();
  for (const auto& v : values) out.push_back(record.write(v));
  return out;
}

// Passes an object that a handler built through an answer record: declared
// keys only, in declared order, defaults for absent keys, each value in its
// field's kind (a whole number in a number field becomes 12.0). An object
// that does not fit throws ResponseError (a server fault).
template <class T>
Json shape(const Record<T>& record, const Json& object) {
  Issues issues;
  Loc loc = Json::array({"response"});
  T value{};
  if (!object.is_object()) {
    refuse_non_object(object, loc, issues, record.name(), true);
  } else if (record.read(object, loc, issues, value)) {
    return record.write(value);
  }
  throw ResponseError(record.name(), issues.detail());
}

template <class T>
Json shape_list(const Record<T>& record, const Json& objects) {
  if (!objects.is_array()) {
    Issues issues;
    refuse_non_list(objects, Json::array({"response"}), issues);
    throw ResponseError(record.name(), issues.detail());
  }
  Json out = Json::array();
  for (const auto& o : objects) out.push_back(shape(record, o));
  return out;
}

namespace detail {
extern template struct FieldOps<std::string>;
extern template struct FieldOps<std::optional<std::string>>;
extern template struct FieldOps<std::int64_t>;
extern template struct FieldOps<std::optional<std::int64_t>>;
extern template struct FieldOps<double>;
extern template struct FieldOps<std::optional<double>>;
extern template struct FieldOps<bool>;
extern template struct FieldOps<std::optional<bool>>;
extern template struct FieldOps<time::IsoDateTime>;
extern template struct FieldOps<std::optional<time::IsoDateTime>>;
extern template struct FieldOps<time::Timestamp>;
extern template struct FieldOps<std::optional<time::Timestamp>>;
extern template struct FieldOps<std::vector<std::string>>;
extern template struct FieldOps<Json>;
}  // namespace detail

}  // namespace zentill::records
