#pragma once
// A business rule refused the request: the status the caller gets (on the HTTP scale, which every
// caller of this backend shares) and the text it is shown. Services throw it without knowing any
// transport; the app answers it as {"detail": text} in one place.
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace zentill::rules {

struct Refusal : std::runtime_error {
  Refusal(int status, std::string_view text) : std::runtime_error(std::string(text)), status(status) {}
  // A failure (status 500 or more) may say what went wrong underneath, in the log's words: the
  // server logs it with the route and never sends it.
  Refusal(int status, std::string_view text, std::string cause)
      : std::runtime_error(std::string(text)), status(status), cause(std::move(cause)) {}
  int status;
  std::string cause;
};

// A refusal that keeps what was written before it (a counted try, an audit entry): the owner of
// the write transaction commits before the refusal answers, where any other refusal rolls back.
struct KeptRefusal : Refusal {
  using Refusal::Refusal;
};

}  // namespace zentill::rules
