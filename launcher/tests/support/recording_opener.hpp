#pragma once
// An opener that keeps what it was asked to open instead of handing it to the desktop.
#include "page/page_permissions.hpp"

#include <string>
#include <vector>

namespace zentill::launcher::testing {

class RecordingOpener final : public UrlOpener {
 public:
  Done open_uri(const std::string& uri) override {
    opened.push_back(uri);
    return done();
  }
  std::vector<std::string> opened;
};

}  // namespace zentill::launcher::testing
