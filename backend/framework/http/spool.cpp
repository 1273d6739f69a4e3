/*
 * Spills answer bodies to temporary files while one process-wide ledger, shared by spools on any
 * thread, counts what they hold. Building a spool reserves a descriptor and opens the file; each
 * write reserves its bytes in the ledger before they go to disk, so a refused piece writes
 * nothing. finish() hands descriptor, size and caller to a SpilledFile, which from then on carries
 * the counts and returns them when it is destroyed. A spool dropped before finish() returns them
 * itself.
 */
#include "framework/http/spool.hpp"

#include "framework/log/log.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace zentill::http {

namespace {

constexpr char kBudgetDetail[] = "الخادم مشغول بإرسال ملفات كبيرة، أعد المحاولة بعد قليل";
constexpr char kNoRoomDetail[] = "لا مساحة للملفات المؤقتة على الخادم، أعد المحاولة بعد قليل";

[[noreturn]] void refuse(const char* detail) {
  throw HttpError(503, detail, {{"Retry-After", std::to_string(spill::kRetryAfterSeconds)}});
}

// A new unlinked file in `dir`, or -1 with errno set.
int open_unlinked(const std::string& dir) {
  // O_RDWR because the same descriptor is later read to send the body. A file made this way has no
  // name, so there is nothing to unlink.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // File systems without O_TMPFILE: a named file, unlinked at once.
  std::string path = dir + "/zentill-body-XXXXXX";
  // mkostemp replaces the X's inside `path` itself, which is why the unlink below finds the real
  // name.
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

// The mutex guards the limits, the byte counts and the folder; the three counters are atomic so
// they can be read without it. `bytes` covers all callers, including those with an empty name,
// which have no entry in `by_caller`.
struct Ledger {
  std::mutex mutex;
  spill::Limits limits;
  std::uint64_t bytes = 0;
  std::unordered_map<std::string, std::uint64_t> by_caller;
  std::optional<std::string> folder;  // picked; empty: none takes a file
  std::atomic<std::size_t> files{0};
  std::atomic<std::size_t> connections{0};
  // The largest size_t until set_descriptor_room is called, so before that the descriptor check
  // refuses nobody.
  std::atomic<std::size_t> descriptor_room{std::size_t(-1)};

  // Under the lock.
  bool take(const std::string& caller, std::uint64_t n) {
    if (caller.empty()) {
      if (bytes + n > limits.total_bytes) return false;
      bytes += n;
      return true;
    }
    // operator[] creates the entry at zero, so a refusal must erase it again or refused addresses
    // would pile up in the map. Reaching a limit exactly is allowed: with a share of 128 MiB and
    // 100 held, 28 more pass and 29 are refused.
    auto& mine = by_caller[caller];
    if (bytes + n > limits.total_bytes || mine + n > limits.per_caller_bytes) {
      if (mine == 0) by_caller.erase(caller);
      return false;
    }
    bytes += n;
    mine += n;
    return true;
  }
  // Takes the lock itself, so it must not be called with the mutex held. Subtraction stops at zero
  // instead of wrapping round, and an entry that reaches zero is dropped. An empty caller is not
  // found in the map and lowers the total alone.
  void give(const std::string& caller, std::uint64_t n) {
    std::lock_guard lock(mutex);
    bytes -= std::min(bytes, n);
    if (auto it = by_caller.find(caller); it != by_caller.end()) {
      it->second -= std::min(it->second, n);
      if (it->second == 0) by_caller.erase(it);
    }
  }

  // Under the lock: the first folder that takes a file, said in the log.
  void pick_folder() {
    // A folder is tested by really making a file in it, which is closed at once and leaves nothing
    // behind.
    const char* env = std::getenv("TMPDIR");
    std::string tried;
    if (env != nullptr && *env != '\0') {
      const int fd = open_unlinked(env);
      if (fd >= 0) {
        ::close(fd);
        folder = env;
        log::info(std::string("temporary answer files go to ") + env);
        return;
      }
      tried = std::string("TMPDIR=") + env + " (" + std::strerror(errno) + ")";
    }
    const int fd = open_unlinked("/tmp");
    if (fd >= 0) {
      ::close(fd);
      folder = "/tmp";
      if (tried.empty()) log::info("temporary answer files go to /tmp");
      else log::warning(tried + " takes no temporary file: temporary answer files go to /tmp");
      return;
    }
    // An empty string, not an empty optional: folder() sees that the choice was made and does not
    // probe again on every call.
    folder = std::string();
    log::error((tried.empty() ? std::string() : tried + " and ") + "/tmp (" + std::strerror(errno) +
               ") take no temporary file: answers too long for memory are refused with 503");
  }
};

Ledger& ledger() {
  static Ledger* const instance = new Ledger();  // never destroyed: bodies may outlive main
  return *instance;
}

// A spilled body: its descriptor and bytes stay counted until the last sender lets it go.
struct SpilledFile : FileBody {
  SpilledFile(int fd, std::uint64_t size, std::string caller) : FileBody(fd, size), caller(std::move(caller)) {}
  // Runs before the FileBody part is destroyed, so `size` is still readable here. It must equal
  // what the spool had counted, or the ledger would drift.
  ~SpilledFile() {
    ledger().give(caller, size);
    ledger().files.fetch_sub(1);
  }
  SpilledFile(const SpilledFile&) = delete;
  SpilledFile& operator=(const SpilledFile&) = delete;
  std::string caller;
};

}  // namespace

namespace spill {

// Bytes already held stay counted as they are; lower limits only affect later writes.
void set_limits(Limits limits) {
  std::lock_guard lock(ledger().mutex);
  ledger().limits = limits;
}

Limits limits() {
  std::lock_guard lock(ledger().mutex);
  return ledger().limits;
}

std::filesystem::path folder() {
  Ledger& l = ledger();
  std::lock_guard lock(l.mutex);
  if (!l.folder) l.pick_folder();
  return *l.folder;
}

void set_descriptor_room(std::size_t descriptors) { ledger().descriptor_room = descriptors; }
void set_connections(std::size_t open) { ledger().connections.store(open, std::memory_order_relaxed); }
std::size_t open_files() { return ledger().files.load(std::memory_order_relaxed); }
std::uint64_t bytes_held() {
  std::lock_guard lock(ledger().mutex);
  return ledger().bytes;
}

}  // namespace spill

// The host PC's own desks, launcher and programs share its loopback address, where no stranger
// arrives: their files are bounded by the total alone.
BodySpool::BodySpool(std::string caller)
    : caller_(caller == "127.0.0.1" || caller == "::1" ? std::string() : std::move(caller)) {
  Ledger& l = ledger();
  // A descriptor past the room would be taken from the database's reserve.
  if (l.files.fetch_add(1) + l.connections.load(std::memory_order_relaxed) + 1 > l.descriptor_room.load()) {
    // A throwing constructor gets no destructor call, so the count added above is taken back by
    // hand, here and in the second failure below. With room for 100 and 60 connections, the 40th
    // file passes (39 + 60 + 1) and the 41st is refused.
    l.files.fetch_sub(1);
    refuse(kBudgetDetail);
  }
  std::string dir = spill::folder();
  fd_ = dir.empty() ? -1 : open_unlinked(dir);
  if (fd_ < 0) {
    // The folder may have gone (or never been there): look again once.
    const int why = errno;
    {
      // spill::folder() locks this mutex too and has released it by now; holding it across that
      // call would deadlock. The new file is opened after the lock is gone.
      std::lock_guard lock(l.mutex);
      l.folder.reset();
      l.pick_folder();
      dir = *l.folder;
    }
    fd_ = dir.empty() ? -1 : open_unlinked(dir);
    if (fd_ < 0) {
      l.files.fetch_sub(1);
      log::warning(std::string("cannot create a temporary answer file: ") + std::strerror(dir.empty() ? why : errno));
      refuse(kNoRoomDetail);
    }
  }
}

BodySpool::~BodySpool() {
  // After finish() the descriptor is -1 and the counts belong to the SpilledFile; giving them back
  // here as well would count them twice.
  if (fd_ < 0) return;
  ::close(fd_);
  ledger().give(caller_, size_);
  ledger().files.fetch_sub(1);
}

void BodySpool::write(std::string_view bytes) {
  if (fd_ < 0) throw std::logic_error("the answer file is already finished");
  {
    // The lock covers the reservation only, so disk writes of different spools do not wait for
    // each other, and give() below can lock again.
    Ledger& l = ledger();
    std::lock_guard lock(l.mutex);
    if (!l.take(caller_, bytes.size())) refuse(kBudgetDetail);
  }
  const std::uint64_t want = bytes.size();
  std::uint64_t wrote = 0;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int why = errno;
      // Only the unwritten part goes back now, since `size_` already holds the rest and the
      // destructor returns that. If 60 of 100 bytes were written, 40 are returned here and 60
      // later.
      ledger().give(caller_, want - wrote);
      log::warning(std::string("cannot write a temporary answer file: ") + std::strerror(why));
      refuse(kNoRoomDetail);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    wrote += static_cast<std::uint64_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
}

std::shared_ptr<const FileBody> BodySpool::finish() {
  // The body is made first and the descriptor cleared after, so if the allocation throws, the
  // spool still owns the file and closes it.
  auto body = std::make_shared<const SpilledFile>(fd_, size_, caller_);
  fd_ = -1;
  return body;
}

}  // namespace zentill::http
