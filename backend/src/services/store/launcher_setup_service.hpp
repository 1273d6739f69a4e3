#pragma once
// First-time setup: one request turns an empty database into a working store (profile and store
// id, administrator, mirrored settings, the store's Telegram defaults, the manager's chat copied
// as the store's chat, the categories of the store type, the recovery question), all in one
// transaction. The slow hashes are made before it, off the event loop.
#include "schemas/store_inputs.hpp"
#include "framework/db/sqlite.hpp"
#include "store/models.hpp"
#include "services/accounts/admin_recovery_service.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zentill::launcher_setup_service {

inline constexpr const char* kSetupAlreadyCompleted = "System setup has already been completed.";
inline constexpr const char* kSetupExistingData =
    "Incomplete setup or existing local data was detected. Repair the setup or start from an empty database.";
inline constexpr const char* kAdminUsernameTaken = "اسم مستخدم المدير موجود مسبقًا";

// The keyword arguments of setup_store (the setup body's fields).
using StoreSetup = schemas::StoreSetup;

// The hashes of the password (exactly as typed) and of the normalised answer.
struct SetupSecrets {
  std::string admin_password_hash;
  admin_recovery_service::PreparedAnswer answer;
};

struct SetupResult {
  models::StoreProfile store;
  int server_port = 8000;
};

// "zentill-" and the hex of 6 secure random bytes.
std::string build_store_id();

// 409 kSetupAlreadyCompleted once setup is complete; 409 kSetupExistingData while any store
// profile, user, product or invoice exists.
void assert_launcher_setup_allowed(db::Session& session);

// Every refusal of setup_store, in its order, without writing: lets a request be refused before
// its hashes are made. Read only.
void check_setup(db::Session& session, const StoreSetup& setup);

// Slow (two bcrypt hashes): call it off the event loop.
SetupSecrets hash_setup_secrets(const StoreSetup& setup);

// The whole setup inside the caller's write transaction, taken before this is called (the guard
// and every check run inside it, so a second setup waits, then finds the first one's store);
// answers the re-read profile. On any refusal nothing is stored.
SetupResult setup_store(db::Session& session, const StoreSetup& setup, const SetupSecrets& secrets);

}  // namespace zentill::launcher_setup_service
