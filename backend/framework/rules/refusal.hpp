#pragma once
// A business rule refused the request: the status the caller gets (on the HTTP scale, which every
// caller of this backend shares) and the text it is shown. Services throw it without knowing any
// transport; the app answers it as {"detail": text} in one place.
#include <stdexcept>
#include <string>

namespace zentill::rules {

struct Refusal : std::runtime_error {
  Refusal(int status, const std::string& text) : std::runtime_error(text), status(status) {}
  int status;
};

}  // namespace zentill::rules
