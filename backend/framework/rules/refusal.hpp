#pragma once
// A business rule refused the request: the status the caller gets (on the HTTP scale, which every
// caller of this backend shares) and the text it is shown. Services throw it without knowing any
// transport; the app answers it as {"detail": text} in one place.
#include <stdexcept>
#include <string>
#include <string_view>

namespace zentill::rules {

struct Refusal : std::runtime_error {
  Refusal(int status, std::string_view text) : std::runtime_error(std::string(text)), status(status) {}
  int status;
};

// A refusal that keeps what was written before it (a counted try, an audit entry): the owner of
// the write transaction commits before the refusal answers, where any other refusal rolls back.
struct KeptRefusal : Refusal {
  using Refusal::Refusal;
};

}  // namespace zentill::rules
