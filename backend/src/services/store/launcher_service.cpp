/*
 * Answers what the launcher and other services ask about the store: its profile, whether setup is
 * finished, the chosen port, the public storefront and store-scoped settings. get_setup_state
 * joins the profile row, the count of active admins and the setup flag into one verdict, and the
 * storefront and the status are built on it. Edits run the other way: update_store_profile writes
 * the row, then copies three of its values into settings and seeds categories if the type changed.
 * No commit is made here, so a caller that writes must end the transaction itself. The one state
 * shared between calls is the log sink, guarded by a mutex.
 */
#include "services/store/launcher_service.hpp"

#include "framework/json/optional.hpp"
#include "framework/rules/refusal.hpp"
#include "framework/time/timestamp.hpp"
#include "framework/unicode/unicode.hpp"
#include "schemas/launcher_schemas.hpp"
#include "services/store/system_branding.hpp"
#include "services/store/system_settings_service.hpp"

#include <charconv>
#include <cstdint>
#include <mutex>

namespace zentill::launcher_service {


namespace {

// A function-local static is built on first use, so logging works even when called while other
// globals are still being initialised.
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

InfoLog& info_sink() {
  static InfoLog sink;
  return sink;
}

// Copies the sink under the lock and calls it after the lock is released. The mutex is not
// recursive, so a sink that itself called set_info_log would deadlock if it ran inside the lock. A
// sink being replaced may therefore still receive one last line.
void info(std::string_view line) {
  InfoLog sink;
  {
    std::lock_guard lock(log_mutex());
    sink = info_sink();
  }
  if (sink) sink(line);
}

const char* yes_no(bool value) { return value ? "true" : "false"; }

// Trims and lower-cases before comparing, so " Yes " counts as set. A missing row, an empty text,
// "0" or an unknown word all count as not set; get_setup_state tells missing from false by looking
// at the raw value.
bool flag_is_set(const std::optional<std::string>& raw) {
  if (!raw) return false;
  const std::string v = unicode::lower(unicode::trim(*raw));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

using json::or_null;

std::optional<std::string> iso_or_none(const std::optional<time::Timestamp>& value) {
  if (!value) return std::nullopt;
  return time::format_iso(*value);
}

std::string trimmed(std::string_view text) { return std::string(unicode::trim(text)); }


// Trimmed; an empty result clears the value.
std::optional<std::string> trimmed_or_none(std::string_view text) {
  std::string t = trimmed(text);
  if (t.empty()) return std::nullopt;
  return t;
}

// A decimal integer with blanks around it and an optional sign; none when it is anything else.
std::optional<std::int64_t> parse_integer(std::string_view text) {
  std::string_view t = unicode::trim(text);
  bool negative = false;
  // The sign is taken off by hand because std::from_chars does not accept a leading plus.
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // Both tests are needed: "80a" parses as 80 but stops before the end, and a number too large for
  // 64 bits reports an error code. Each gives none instead of a wrong number.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

// An empty function switches the lines off again, since info() tests the sink before calling it.
void set_info_log(InfoLog sink) {
  std::lock_guard lock(log_mutex());
  info_sink() = std::move(sink);
}

// The loop returns on its first pass, so it is just a way to take the first row. The ordering by
// id keeps the answer stable should there ever be more than one row. The SQL text is built once
// and reused.
std::optional<models::StoreProfile> get_store_profile(db::Session& session) {
  static const std::string sql =
      "SELECT " + models::select_list<models::StoreProfile>() + " FROM store_profiles ORDER BY id ASC LIMIT 1";
  for (const db::Row& row : session.query(sql)) return models::read_row<models::StoreProfile>(row);
  return std::nullopt;
}

StoreBranding get_store_branding(db::Session& session) {
  const auto store = get_store_profile(session);
  if (!store) return {};
  return StoreBranding{store->store_name, store->currency, store->logo_path, store->phone, store->address};
}

// Deactivated admins do not count. A finished store whose last admin is deactivated therefore
// falls back to "store_without_admin", and the public storefront hides its details.
bool has_admin_user(db::Session& session) {
  const auto count = session.scalar<std::int64_t>("SELECT COUNT(*) FROM users WHERE role = ? AND is_active = ?",
                                                  models::to_text(models::RoleEnum::admin), true);
  return count > 0;
}

std::optional<std::string> get_store_id(db::Session& session) {
  auto store = get_store_profile(session);
  if (!store) return std::nullopt;
  return std::move(store->store_id);
}

// Derives the verdict afresh on each call and logs it. Passing a profile saves one query; passing
// none cannot say "there is no store", it just makes this function look for one.
SetupState get_setup_state(db::Session& session, std::optional<models::StoreProfile> store) {
  if (!store) store = get_store_profile(session);
  SetupState state;
  state.has_store = store.has_value();
  state.has_admin = has_admin_user(session);
  const auto raw_flag = system_settings_service::get_system_setting_value(session, LAUNCHER_SETUP_COMPLETED_KEY);
  state.setup_completed = flag_is_set(raw_flag);

  // Sets the three verdict fields together, so that no branch below can leave one of them out.
  auto decide = [&state](bool initialized, const char* setup_state, const char* reason) {
    state.initialized = initialized;
    state.setup_state = setup_state;
    state.setup_reason = reason;
  };
  // The order matters. The first two branches need both store and admin, and the next three cover
  // one or both missing, whatever the flag says. For example, a store with no active admin is
  // incomplete even with the flag at "true".
  if (state.has_store && state.has_admin && state.setup_completed) {
    decide(true, "complete", "complete");
  } else if (state.has_store && state.has_admin && !raw_flag) {
    // Databases from before the flag existed.
    decide(true, "complete", "legacy_complete");
  } else if (!state.has_store && !state.has_admin) {
    decide(false, "fresh", "empty_database");
  } else if (state.has_store && !state.has_admin) {
    decide(false, "incomplete", "store_without_admin");
  } else if (state.has_admin && !state.has_store) {
    decide(false, "incomplete", "admin_without_store");
  } else {
    // Reached when store and admin both exist and the flag row holds something that is not a yes,
    // such as "false". A missing flag was already taken as complete above.
    decide(false, "incomplete", "setup_completion_flag_missing_or_false");
  }
  // Moved last, since has_store was computed from it and the caller may want the profile that the
  // verdict rests on.
  state.store = std::move(store);

  info(std::string("launcher setup detection: initialized=") + yes_no(state.initialized) +
       " state=" + state.setup_state + " reason=" + state.setup_reason + " has_store=" + yes_no(state.has_store) +
       " has_admin=" + yes_no(state.has_admin) + " setup_flag=" + raw_flag.value_or("none"));
  return state;
}

bool is_initialized(db::Session& session) { return get_setup_state(session).initialized; }

// Anything unusable falls back to the default instead of failing: " 8080 " gives 8080, while "0",
// "70000", "80a" and an empty text give default_port.
int get_server_port(db::Session& session, int default_port) {
  const auto raw = system_settings_service::get_system_setting_value(session, LAUNCHER_SERVER_PORT_KEY, std::to_string(default_port));
  if (!raw || raw->empty()) return default_port;
  const auto port = parse_integer(*raw);
  // The range is checked on the 64-bit value, before the cast to int could cut it down.
  if (!port || *port < 1 || *port > 65535) return default_port;
  return static_cast<int>(*port);
}

Json get_public_storefront(db::Session& session) {
  const auto store = get_store_profile(session);
  const SetupState state = get_setup_state(session, store);
  Json out = Json::object();
  // The local profile is tested as well as the verdict, because it is the one dereferenced below.
  out["initialized"] = store && state.initialized;
  out["setup_state"] = state.setup_state;
  out["setup_reason"] = state.setup_reason;
  // Before setup is complete the same keys are present with nulls, so clients can rely on one
  // shape. A half-finished store does not show its name either.
  if (!store || !state.initialized) {
    out["store_name"] = std::string(system_branding::SYSTEM_BRAND_NAME);
    for (const char* key : {"country", "currency", "store_type", "logo_path", "logo_url", "phone", "address",
                            "branding_revision"})
      out[key] = nullptr;
    return out;
  }
  const auto revision = iso_or_none(store->updated_at);
  out["store_name"] = store->store_name;
  out["country"] = store->country;
  out["currency"] = store->currency;
  out["store_type"] = store->store_type;
  out["logo_path"] = or_null(store->logo_path);
  // The revision in the address makes every profile change a new address, so no client keeps a
  // stale cached logo.
  if (store->logo_path && !store->logo_path->empty()) {
    out["logo_url"] = "/launcher/store-logo?v=" + revision.value_or("");
  } else {
    out["logo_url"] = nullptr;
  }
  out["phone"] = or_null(store->phone);
  out["address"] = or_null(store->address);
  out["branding_revision"] = or_null(revision);
  return out;
}

// Unlike the storefront, this reports the profile even while setup is incomplete; it is null just
// when there is no row.
Json get_launcher_status(db::Session& session, Json runtime) {
  const auto store = get_store_profile(session);
  const SetupState state = get_setup_state(session, store);
  Json out = Json::object();
  out["initialized"] = state.initialized;
  out["setup_state"] = state.setup_state;
  out["setup_reason"] = state.setup_reason;
  out["has_admin"] = state.has_admin;
  out["server_port"] = get_server_port(session);
  out["runtime"] = std::move(runtime);
  out["store"] = store ? schemas::store_profile_fields(*store) : Json(nullptr);
  return out;
}

// Reads the row, changes the copy in memory, and writes it in one go. The store type is normalised
// before the first write, so a refused type leaves the row and the settings untouched.
models::StoreProfile update_store_profile(db::Session& session, const StoreProfileChanges& changes) {
  auto store = get_store_profile(session);
  if (!store) throw rules::Refusal(404, kStoreProfileMissing);

  bool type_changed = false;
  if (changes.store_name) store->store_name = trimmed(*changes.store_name);
  if (changes.country) store->country = trimmed(*changes.country);
  if (changes.currency) store->currency = unicode::upper(trimmed(*changes.currency));
  if (changes.store_type) {
    std::string normalized = store_types::normalize_store_type(*changes.store_type);
    // Compared after normalising, so another spelling of the current type is no change and seeds
    // nothing.
    type_changed = normalized != store->store_type;
    store->store_type = std::move(normalized);
  }
  // Phone, address and logo path tell "not sent" from "sent empty": a missing change keeps the old
  // value, while blank text clears it.
  if (changes.phone) store->phone = trimmed_or_none(*changes.phone);
  if (changes.address) store->address = trimmed_or_none(*changes.address);
  if (changes.logo_path) store->logo_path = trimmed_or_none(*changes.logo_path);

  // Sets updated_at even when nothing else changed: the storefront's revision moves with it.
  models::update(session, *store);

  // Taken from the updated profile and not from the request, so the mirrors match the row even for
  // fields the request left out. A cleared logo path is mirrored as an empty text.
  system_settings_service::upsert_system_setting(session, STORE_NAME_KEY, store->store_name, std::string(STORE_NAME_DESCRIPTION));
  system_settings_service::upsert_system_setting(session, STORE_CURRENCY_KEY, store->currency,
                                  std::string(STORE_CURRENCY_DESCRIPTION));
  system_settings_service::upsert_system_setting(session, STORE_LOGO_PATH_KEY, store->logo_path.value_or(""),
                                  std::string(STORE_LOGO_PATH_DESCRIPTION));

  // Categories of the old type stay.
  if (type_changed) store_types::seed_categories_for_store_type(session, store->store_type);

  // Read again by id, so the caller gets the row as stored. Finding none breaks an assumption of
  // this code, hence a plain runtime error and not a Refusal.
  auto fresh = models::find<models::StoreProfile>(session, store->id);
  if (!fresh) throw std::runtime_error("store profile vanished after its update");
  return std::move(*fresh);
}

// With base key "k", a store id of " s1 " gives "k:s1"; none or blanks give "k". Readers and
// writers must both build their keys here, or a value would be stored under one name and looked up
// under another.
std::string scoped_store_setting_key(const std::optional<std::string>& store_id, std::string_view base_key) {
  const std::string id(unicode::trim(store_id.value_or("")));
  return id.empty() ? std::string(base_key) : std::string(base_key) + ":" + id;
}

std::string get_scoped_store_setting_value(db::Session& session, const std::optional<std::string>& store_id,
                                                    std::string_view base_key, const std::string& default_value,
                                                    bool allow_legacy_fallback) {
  const std::string scoped = scoped_store_setting_key(store_id, base_key);
  if (auto value = system_settings_service::get_system_setting_value(session, scoped)) return *value;
  // Without a store id the scoped key is the bare key, which has just been read, so a second
  // lookup would be pointless.
  if (allow_legacy_fallback && scoped != base_key) {
    if (auto value = system_settings_service::get_system_setting_value(session, base_key)) return *value;
  }
  return default_value;
}

// The && turns the result into a plain bool: false without a profile, else whether the seeding
// added something.
bool ensure_store_categories(db::Session& session) {
  const auto store = get_store_profile(session);
  return store && store_types::seed_categories_for_store_type(session, store->store_type);
}

}  // namespace zentill::launcher_service
