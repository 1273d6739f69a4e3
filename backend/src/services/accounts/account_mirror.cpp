#include "services/accounts/auth_service.hpp"
#include "services/accounts/auth_service_detail.hpp"

#include "framework/db/sqlite.hpp"
#include "store/models.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zentill::auth_service {

namespace {

// Readers take the view without waiting on anyone; a publisher copies it, changes one entry and
// swaps the copy in. The accounts of a shop are few, so a copy per change costs nothing.
std::atomic<std::shared_ptr<const Accounts>> g_accounts;
std::mutex g_publishing;

std::optional<Account> committed_account(db::Session& session, std::int64_t user_id) {
  const auto user = models::find<models::User>(session, user_id);
  if (!user) return std::nullopt;
  return Account{user->is_active.value_or(false), user_tokens_valid_from(session, user_id)};
}

void publish(std::int64_t user_id, const std::optional<Account>& account) {
  std::lock_guard lock(g_publishing);
  const auto current = g_accounts.load();
  // Before the first load nothing is known; publishing one account then would refuse every other.
  if (!current) return;
  auto next = std::make_shared<Accounts>(*current);
  if (account) {
    (*next)[user_id] = *account;
  } else {
    next->erase(user_id);
  }
  g_accounts.store(std::move(next));
}

}  // namespace

void load_accounts(db::Session& session) {
  std::vector<std::int64_t> ids;
  for (const db::Row& row : session.query("SELECT id FROM users")) ids.push_back(row.get<std::int64_t>(0));
  auto loaded = std::make_shared<Accounts>();
  for (const std::int64_t id : ids) {
    if (auto account = committed_account(session, id)) (*loaded)[id] = *account;
  }
  std::lock_guard lock(g_publishing);
  g_accounts.store(std::move(loaded));
}

std::shared_ptr<const Accounts> accounts() { return g_accounts.load(); }

void publish_account_at_commit(db::Session& session, std::int64_t user_id) {
  session.at_commit([user_id](db::Session& committing) -> std::function<void()> {
    return [user_id, account = committed_account(committing, user_id)] { publish(user_id, account); };
  });
}

void detail::_forget_accounts() {
  std::lock_guard lock(g_publishing);
  g_accounts.store(nullptr);
}

}  // namespace zentill::auth_service
