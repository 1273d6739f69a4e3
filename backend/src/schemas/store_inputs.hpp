#pragma once
// The store's setup and profile-change inputs: what the launcher's records read and the
// launcher services take.
#include <cstdint>
#include <optional>
#include <string>

namespace zentill::schemas {

// The fields of a first-time setup.
struct StoreSetup {
  std::string store_name;
  std::string country;
  std::string currency;
  std::string store_type;
  std::optional<std::string> phone;
  std::optional<std::string> address;
  std::optional<std::string> logo_path;
  std::optional<std::int64_t> server_port;
  std::string admin_name;
  std::string admin_username;
  std::string admin_password;
  std::string secret_question;
  std::string secret_answer;
};

// A change of the store profile; none leaves a value unchanged.
struct StoreProfileChanges {
  std::optional<std::string> store_name;
  std::optional<std::string> country;
  std::optional<std::string> currency;
  std::optional<std::string> store_type;
  std::optional<std::string> phone;
  std::optional<std::string> address;
  std::optional<std::string> logo_path;
};

}  // namespace zentill::schemas
