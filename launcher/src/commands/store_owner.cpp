/*
 * Decides who may own the store file by locking two bytes of the lock file beside it, without
 * opening the store itself. A replacer waits for byte 1 and then tries byte 0; a start tries byte
 * 0 first and looks at byte 1 only to learn why that failed. A successful claim carries the open
 * descriptor, and its locks last as long as that stays open.
 */
#include "commands/store_owner.hpp"

#include <system_error>

namespace zentill::launcher {

namespace fs = std::filesystem;

namespace {

constexpr off_t kOwnerByte = 0;
constexpr off_t kReplacingByte = 1;
constexpr Millis kReplacedPoll{450};

StoreClaim failed(std::string error) {
  StoreClaim claim;
  claim.error = std::move(error);
  return claim;
}

StoreClaim settled(StoreClaim::State state, Fd lock = Fd()) {
  StoreClaim claim;
  claim.state = state;
  claim.lock = std::move(lock);
  return claim;
}

}  // namespace

fs::path store_lock_path(const std::string& database_path) {
  // Resolving links gives two spellings of one store the same lock file, and the weak form accepts
  // a store not yet created.
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(database_path, error);
  if (error) resolved = fs::absolute(database_path, error);
  if (error) resolved = database_path;
  resolved += ".lock";
  return resolved;
}

StoreClaim claim_store_to_replace(const std::string& database_path) {
  auto lock = open_lock_file(store_lock_path(database_path));
  if (!lock) return failed(lock.error());
  if (auto replacing = lock_byte(lock->get(), kReplacingByte); !replacing) return failed(replacing.error());
  auto owned = try_lock_byte(lock->get(), kOwnerByte);
  if (!owned) return failed(owned.error());
  // Closing the descriptor lets byte 1 go with it.
  return settled(*owned ? StoreClaim::State::claimed : StoreClaim::State::served, *owned ? std::move(*lock) : Fd());
}

StoreClaim claim_store_to_start(const LauncherApp& app, const std::string& database_path, Millis wait) {
  auto lock = open_lock_file(store_lock_path(database_path));
  if (!lock) return failed(lock.error());
  const SteadyTime deadline = app.platform.now() + wait;
  for (;;) {
    auto owned = try_lock_byte(lock->get(), kOwnerByte);
    if (!owned) return failed(owned.error());
    if (*owned) return settled(StoreClaim::State::claimed, std::move(*lock));
    auto replacing = byte_locked_elsewhere(lock->get(), kReplacingByte);
    if (!replacing) return failed(replacing.error());
    if (!*replacing) return settled(StoreClaim::State::served);
    // Checked after a failed try, so a zero wait still tries once. A wait of 1000 ms tries at
    // about 0, 450, 900 and 1350 ms.
    if (app.platform.now() >= deadline) return settled(StoreClaim::State::replacing);
    app.platform.sleep(kReplacedPoll);
  }
}

}  // namespace zentill::launcher
