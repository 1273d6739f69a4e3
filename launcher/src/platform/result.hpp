#pragma once
// A value or the one failure text that the launcher's commands pass on to their caller.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zentill::launcher {

struct Failure {
  std::string text;
};

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose, like a return value
  Result(Failure failure) : error_(std::move(failure.text)) {}  // NOLINT

  [[nodiscard]] bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  std::optional<T> value_;
  std::string error_;
};

using Done = Result<std::monostate>;
inline Done done() { return std::monostate{}; }

}  // namespace zentill::launcher
