#pragma once
// The store as the launcher sees it: the one store profile, whether first-time setup is complete,
// the port chosen at setup, the public storefront, the branding of the PDF writers, and the later
// editing of the profile. Every read is fresh; nothing is cached.
#include "schemas/store_inputs.hpp"
#include "framework/db/sqlite.hpp"
#include "store/models.hpp"
#include "services/store/store_types.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zentill::launcher_service {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view LAUNCHER_SERVER_PORT_KEY = "launcher_server_port";
inline constexpr std::string_view LAUNCHER_SETUP_COMPLETED_KEY = "launcher_setup_completed";
inline constexpr int DEFAULT_SERVER_PORT = 8000;

// Settings that mirror the profile, with the descriptions they are stored with.
inline constexpr std::string_view STORE_NAME_KEY = "store_name";
inline constexpr std::string_view STORE_NAME_DESCRIPTION = "اسم المتجر للعرض في الواجهات والفواتير";
inline constexpr std::string_view STORE_CURRENCY_KEY = "store_currency";
inline constexpr std::string_view STORE_CURRENCY_DESCRIPTION = "العملة الافتراضية للمتجر";
inline constexpr std::string_view STORE_LOGO_PATH_KEY = "store_logo_path";
inline constexpr std::string_view STORE_LOGO_PATH_DESCRIPTION = "مسار شعار المتجر";

inline constexpr const char* kStoreProfileMissing = "لم تتم تهيئة بيانات المتجر بعد";

struct SetupState {
  bool initialized = false;
  std::string setup_state;   // "fresh", "incomplete" or "complete"
  std::string setup_reason;  // "complete", "legacy_complete", "empty_database", "store_without_admin",
                             // "admin_without_store", "setup_completion_flag_missing_or_false"
  bool has_store = false;
  bool has_admin = false;
  bool setup_completed = false;
  std::optional<models::StoreProfile> store;
};

// What the PDF writers and the invoice delivery print of the store; all none before setup.
struct StoreBranding {
  std::optional<std::string> store_name;
  std::optional<std::string> currency;
  std::optional<std::string> logo_path;
  std::optional<std::string> phone;
  std::optional<std::string> address;

  friend bool operator==(const StoreBranding&, const StoreBranding&) = default;
};

// The first row of store_profiles by id (the table holds at most one), or none.
std::optional<models::StoreProfile> get_store_profile(db::Session& session);
// That profile's store id, or none.
std::optional<std::string> get_store_id(db::Session& session);

// Seeds the stored profile's type; true when something was added (for the caller to commit).
// Without a profile it does nothing. Called at start-up, for a file whose store lacks them (setup and
// a change of type seed them as they write the profile).
bool ensure_store_categories(db::Session& session);

StoreBranding get_store_branding(db::Session& session);

// An active user with role admin exists.
bool has_admin_user(db::Session& session);

// `store`: a profile the caller has just read, used instead of reading it again (none: read it).
SetupState get_setup_state(db::Session& session, std::optional<models::StoreProfile> store = std::nullopt);

bool is_initialized(db::Session& session);

// The port stored at setup when it is a whole number 1..65535, else `default_port`. Not the port
// the server listens on.
int get_server_port(db::Session& session, int default_port = DEFAULT_SERVER_PORT);

// The content of the public storefront: the store once setup is complete, else the system brand
// name and nulls.
Json get_public_storefront(db::Session& session);

// The content of the launcher status; `runtime` is passed through as it is.
Json get_launcher_status(db::Session& session, Json runtime);

// Keyword arguments of update_store_profile; none leaves a value unchanged.
using StoreProfileChanges = schemas::StoreProfileChanges;

// Applies the changes (texts trimmed, currency upper-cased, the type normalised, an empty phone,
// address or logo path cleared), moves updated_at, rewrites the three mirrored settings, seeds
// the categories of a changed type and answers the re-read profile, in the caller's write
// transaction (taken before the profile is read). 404 kStoreProfileMissing before setup; 400
// kStoreTypeUnsupported for an unknown type (nothing is stored then).
models::StoreProfile update_store_profile(db::Session& session, const StoreProfileChanges& changes);

// Info lines of this service are dropped unless a sink is installed (the server shows warnings
// and errors only). Tests and diagnostics may install one.
using InfoLog = std::function<void(std::string_view)>;
void set_info_log(InfoLog sink);

// "{base_key}:{store id}" with the store id trimmed; the bare key while there is no store id.
std::string scoped_store_setting_key(const std::optional<std::string>& store_id, std::string_view base_key);
// A store-scoped setting: the row "{base_key}:{store id}" (the store id trimmed; the bare key
// while there is no store id). A row whose value is not null wins, an empty text included; else,
// with the fallback, the bare key of installations older than store scoping; else the default.
std::string get_scoped_store_setting_value(db::Session& session, const std::optional<std::string>& store_id,
                                            std::string_view base_key, const std::string& default_value,
                                            bool allow_legacy_fallback = true);

}  // namespace zentill::launcher_service
