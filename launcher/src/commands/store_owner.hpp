#pragma once
// The store file has one owner at a time, across processes: the backend that serves it, or a
// restore or a wipe that replaces it. The claim is the backend's own, on the same file and bytes
// (it links nothing of the launcher, nor the launcher of it): a lock on "<file>.lock" beside the
// store file as the file system resolves it, byte 0 held by the owner (for a backend its whole
// life), byte 1 by a restore or a wipe under way, before it claims byte 0. The kernel lets both
// go when their holder ends, a kill included.
#include "commands/app.hpp"
#include "platform/files.hpp"

#include <filesystem>
#include <string>

namespace zentill::launcher {

std::filesystem::path store_lock_path(const std::string& database_path);

// A claim on the store file, let go with its scope.
struct StoreClaim {
  enum class State {
    claimed,    // ours until the claim goes
    served,     // a backend serves the file
    replacing,  // a restore or a wipe still runs (a start that waited its time)
    failed,     // the lock could not be used: `error` says why
  } state = State::failed;
  Fd lock;
  std::string error;
};

// For a restore or a wipe: waits for another one under way, then claims the file unless a backend
// serves it.
StoreClaim claim_store_to_replace(const std::string& database_path);
// For a start, before the backend is spawned: waits (up to `wait`) while a restore or wipe runs,
// then claims the file unless a backend serves it. The start lets the claim go just before the
// spawn; the backend's own claim then waits for any restore that came between.
StoreClaim claim_store_to_start(const LauncherApp& app, const std::string& database_path, Millis wait);

}  // namespace zentill::launcher
