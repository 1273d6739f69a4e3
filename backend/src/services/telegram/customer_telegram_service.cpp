/*
 * Takes a customer from a phone number to a linked Telegram chat. create_activation_request checks
 * the cashier's session, finds or creates the customer, and leaves the row pending with a token
 * digest and an expiry, while the token itself goes out in the link. process_telegram_start_token
 * later receives that token from the bot, finds the row by the same digest and marks it activated
 * or expired. Customer lookups pass through fresh_rows, so a late request shows as expired before
 * the code acts on its status.
 */
#include "services/telegram/customer_telegram_service.hpp"

#include "framework/json/optional.hpp"
#include "framework/rules/refusal.hpp"
#include "telegram/alerts.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/records/record.hpp"
#include "framework/unicode/unicode.hpp"
#include "schemas/pos_schemas.hpp"
#include "services/store/launcher_telegram_service.hpp"
#include "services/telegram/manager_telegram_service.hpp"
#include "framework/time/zone.hpp"

#include <algorithm>

namespace zentill::customer_telegram_service {

namespace {

const std::string& customer_select() {
  static const std::string sql = "SELECT " + models::select_list<models::Customer>() + " FROM customers ";
  return sql;
}

// Expiry is applied to the copies in `out`; the table still says pending until a caller writes the
// row.
std::vector<models::Customer> fresh_rows(db::Rows rows) {
  std::vector<models::Customer> out;
  for (const db::Row& row : rows) {
    out.push_back(models::read_row<models::Customer>(row));
    ensure_customer_status_fresh(out.back());
  }
  return out;
}

std::string cut_name(std::string_view name) { return std::string(unicode::cut(name, 120)); }

}  // namespace

std::string normalize_phone_number(const std::optional<std::string>& phone) {
  std::string digits = unicode::keep_digits(phone.value_or(""));
  // Counts characters, not bytes, since digits of other scripts take several bytes in UTF-8.
  // "0100-123" gives "0100123", seven digits, and passes; a missing phone gives zero and is
  // refused.
  const auto n = unicode::length(digits);
  if (n < 7 || n > 15) throw rules::Refusal(400, kPhoneInvalid);
  return digits;
}

std::string activation_status_label(const std::optional<std::string>& status) {
  for (const auto& [word, label] : STATUS_LABELS) {
    if (status && *status == word) return std::string(label);
  }
  // Relies on "inactive" staying the first entry of STATUS_LABELS.
  return std::string(STATUS_LABELS[0].second);
}

models::Customer& ensure_customer_status_fresh(models::Customer& customer) {
  // A request made at 12:00 is expired from 12:10 exactly, because the end instant itself counts.
  // A pending row without an expiry time stays pending.
  if (customer.telegram_activation_status == "pending" && customer.activation_token_expiry &&
      *customer.activation_token_expiry <= tz::utc_now()) {
    customer.telegram_activation_status = "expired";
    // Once the row is stored, the old link no longer finds it.
    customer.last_activation_token.reset();
    customer.activation_error_message = kActivationExpiredMessage;
  }
  return customer;
}

Json serialize_customer_status(const models::Customer* customer, const std::optional<std::string>& activation_url) {
  Json out = Json::object();
  if (!customer) {
    out["telegram_activation_status"] = "inactive";
    out["telegram_status_label"] = activation_status_label(std::nullopt);
    return records::shape(schemas::CustomerTelegramStatusOut::record(), out);
  }
  const std::string status =
      customer->telegram_activation_status.empty() ? std::string("inactive") : customer->telegram_activation_status;
  out["id"] = customer->id;
  out["customer_name"] = json::or_null(customer->customer_name);
  out["phone_number"] = customer->phone_number;
  // Written as null whatever the row holds, as is the token below, so neither appears in a status
  // answer.
  out["telegram_chat_id"] = nullptr;
  out["telegram_activation_status"] = status;
  out["telegram_status_label"] = activation_status_label(status);
  out["telegram_activated_at"] = json::iso_or_null(customer->telegram_activated_at);
  out["activation_token_expiry"] = json::iso_or_null(customer->activation_token_expiry);
  out["activation_url"] = json::or_null(activation_url);
  out["activation_token"] = nullptr;
  return records::shape(schemas::CustomerTelegramStatusOut::record(), out);
}

// The same token has to give the same digest each time: the request stores it and the bot's start
// compares against it in SQL. A change here would cut off links already handed out.
std::string activation_token_digest(const std::string& token) { return crypto::sha256_hex(token); }

std::optional<models::Customer> get_customer_by_phone(db::Session& db, const std::optional<std::string>& phone) {
  const std::string number = normalize_phone_number(phone);
  auto rows = fresh_rows(db.query(customer_select() + "WHERE phone_number = ? LIMIT 1", number));
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::vector<models::Customer> search_customers(db::Session& db, const std::string& query, std::int64_t limit) {
  const std::string text(unicode::trim(query));
  if (text.empty()) return {};
  const std::string digits = unicode::keep_digits(text);
  // 0 becomes 8, 50 becomes 12 and -3 becomes 1.
  const std::int64_t n = std::clamp<std::int64_t>(limit == 0 ? 8 : limit, 1, 12);
  // "%" and "_" in the query stay wildcards; the text itself is always bound.
  const std::string order = " ORDER BY updated_at DESC, customer_name ASC LIMIT ?";
  // A query without digits must skip the phone test: an empty text would make the pattern '%%',
  // which matches every number.
  if (digits.empty()) {
    return fresh_rows(db.query(customer_select() + "WHERE lower(customer_name) LIKE '%' || lower(?) || '%'" + order,
                               text, n));
  }
  // For "Ali 55" this finds names containing the whole text, or numbers containing 55.
  return fresh_rows(db.query(customer_select() +
                                 "WHERE lower(customer_name) LIKE '%' || lower(?) || '%' "
                                 "OR phone_number LIKE '%' || ? || '%'" +
                                 order,
                             text, digits, n));
}

std::vector<models::Customer> list_customers(db::Session& db) {
  return fresh_rows(db.query(customer_select() + "ORDER BY updated_at DESC, customer_name ASC, id DESC"));
}

models::Customer get_or_create_customer(db::Session& db, const std::optional<std::string>& name,
                                        const std::optional<std::string>& phone) {
  const std::string number = normalize_phone_number(phone);
  const std::string trimmed(unicode::trim(name.value_or("")));
  auto found = fresh_rows(db.query(customer_select() + "WHERE phone_number = ? LIMIT 1", number));
  if (!found.empty()) {
    models::Customer customer = std::move(found.front());
    // A blank name leaves the stored one as it is.
    if (!trimmed.empty()) customer.customer_name = cut_name(trimmed);
    // Runs even without a new name, because fresh_rows may have just expired the row and this is
    // what stores that.
    models::update(db, customer);
    return customer;
  }
  models::Customer customer;
  if (!trimmed.empty()) customer.customer_name = cut_name(trimmed);
  customer.phone_number = number;
  customer.telegram_activation_status = "inactive";
  models::insert(db, customer);
  return customer;
}

models::Session ensure_session_token_owned_by_user(db::Session& db, std::int64_t user_id, const std::string& token) {
  for (const db::Row& row : db.query("SELECT " + models::select_list<models::Session>() +
                                         " FROM sessions WHERE user_id = ? AND session_token = ? AND is_active = 1 "
                                         "LIMIT 1",
                                     user_id, token)) {
    return models::read_row<models::Session>(row);
  }
  throw rules::Refusal(404, kSessionNotOwned);
}

std::string build_activation_url(const std::string& token, const std::optional<std::string>& bot_username) {
  if (!bot_username || bot_username->empty()) throw rules::Refusal(503, kBotUsernameMissing);
  return telegram_alerts::deep_link(*bot_username, token);
}

std::string build_activation_url(const telegram_alerts::Runtime& telegram, const std::string& token) {
  return build_activation_url(token, telegram_alerts::get_bot_username_sync(telegram));
}

Json create_activation_request(db::Session& db, std::int64_t user_id, const std::optional<std::string>& name,
                               const std::string& phone, const std::string& session_token,
                               const std::optional<std::string>& bot_username) {
  // Comes first so that a cashier without an active session neither creates nor renames a
  // customer.
  ensure_session_token_owned_by_user(db, user_id, session_token);
  models::Customer customer = get_or_create_customer(db, name, phone);
  // An activated customer keeps the linked chat: no token is made and the answer has no link.
  if (customer.telegram_chat_id && customer.telegram_activation_status == "activated") {
    return serialize_customer_status(&customer);
  }
  const std::string token = crypto::random_token(kActivationTokenBytes);
  const time::Timestamp now = tz::utc_now();
  customer.telegram_activation_status = "pending";
  // Replaces the digest of an earlier request, so only the newest link works.
  customer.last_activation_token = activation_token_digest(token);
  customer.activation_token_expiry = now + std::chrono::minutes(ACTIVATION_EXPIRY_MINUTES);
  customer.last_activation_requested_at = now;
  // Kept on the row so that the bot's later start, which brings only the token, can name the
  // cashier and session to inform.
  customer.pending_cashier_user_id = user_id;
  customer.pending_session_token = session_token;
  customer.activation_error_message.reset();
  // Built before the update, so a missing bot name refuses with 503 before the pending state is
  // written.
  const std::string url = build_activation_url(token, bot_username);
  models::update(db, customer);
  auto stored = models::find<models::Customer>(db, customer.id);
  return serialize_customer_status(stored ? &*stored : &customer, url);
}

std::string store_linked_reply(const std::string& store_name) {
  return "أهلًا بك في " + store_name +
         ".\nهذا البوت مخصص لاستلام الفواتير من المتجر عبر تيليجرام.\n"
         "لتفعيل عميل محدد، اطلب من الكاشير إدخال رقم الهاتف ثم الضغط على تفعيل تيليجرام من داخل النظام.";
}

std::optional<StartTokenResult> process_telegram_start_token(db::Session& db, const std::string& token_text,
                                                             const std::string& chat_id,
                                                             const std::optional<std::string>& username,
                                                             const ReplySender& reply) {
  const std::string token(unicode::trim(token_text));
  if (token.empty()) return std::nullopt;
  auto send = [&](const std::string& text) {
    if (reply) reply(chat_id, text);
  };

  // Manager tokens are tried first; a match ends here, with no result for the cashier's screens.
  if (manager_telegram_service::process_manager_telegram_start_token(db, token, chat_id, username)) {
    send(kReplyManagerLinked);
    return std::nullopt;
  }

  // Held from the lookup to the update, so two starts with the same token cannot both find it
  // unused.
  db.begin_write();
  auto found = fresh_rows(db.query(customer_select() + "WHERE last_activation_token = ? LIMIT 1",
                                   activation_token_digest(token)));
  if (found.empty()) {
    const auto store = launcher_telegram_service::process_store_link_token(db, token, chat_id, username);
    if (store.kind == launcher_telegram_service::StoreLinkResult::kLinked) {
      send(store_linked_reply(store.store->store_name));
    } else {
      db.commit();
      send(kReplyInvalidToken);
    }
    return std::nullopt;
  }

  models::Customer customer = std::move(found.front());
  // fresh_rows found the row pending and late, and changed only the copy. Storing it clears the
  // digest, so a second try with this link matches no customer.
  if (customer.telegram_activation_status == "expired") {
    models::update(db, customer);
    db.commit();
    send(kReplyActivationExpired);
    return StartTokenResult{customer.pending_cashier_user_id, customer.pending_session_token,
                            serialize_customer_status(&customer)};
  }
  customer.telegram_chat_id = chat_id;
  customer.telegram_username = username;
  customer.telegram_activation_status = "activated";
  customer.telegram_activated_at = tz::utc_now();
  customer.activation_error_message.reset();
  // Makes the link good for one use: the next start with it finds no digest.
  customer.last_activation_token.reset();
  customer.activation_token_expiry.reset();
  models::update(db, customer);
  db.commit();
  auto stored = models::find<models::Customer>(db, customer.id);
  if (stored) customer = std::move(*stored);
  // Sent after the commit, so the customer is not told of an activation that failed to store.
  send(kReplyCustomerActivated);
  return StartTokenResult{customer.pending_cashier_user_id, customer.pending_session_token,
                          serialize_customer_status(&customer)};
}

}  // namespace zentill::customer_telegram_service
