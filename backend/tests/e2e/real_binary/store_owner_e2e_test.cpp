// The store file has one owner at a time: a second server on a file already served refuses to
// start and names it, whatever path names the file, and a server started while the file is being
// replaced (the launcher's restore or wipe, here the same two lock bytes taken by the test) waits
// for the replacement to end and then serves what it left.
#include "framework/db/file_owner.hpp"
#include "store/database.hpp"
#include "store/models.hpp"
#include "support/backend_process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace zentill::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void make_store(const fs::path& file, const std::string& name) {
  db::Engine engine(file, database::sqlite_connection_options());
  db::Session s = engine.session();
  models::create_missing_tables(s);
  s.exec("CREATE TABLE marker(name TEXT NOT NULL)");
  s.exec("INSERT INTO marker(name) VALUES(?)", name);
  s.commit();
}

std::string store_name(const fs::path& file) {
  db::Engine engine(file, database::sqlite_connection_options());
  db::Session s = engine.session();
  return s.scalar<std::string>("SELECT name FROM marker");
}

// A restore as the launcher makes it: byte 1 (a replacement under way), then byte 0 (the owner).
class Replacer {
 public:
  explicit Replacer(const fs::path& database)
      : fd_(::open(db::owner_lock_path(database).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}
  ~Replacer() { ::close(fd_); }
  Replacer(const Replacer&) = delete;
  Replacer& operator=(const Replacer&) = delete;
  bool take(off_t byte) {
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return ::fcntl(fd_, F_OFD_SETLK, &lock) == 0;
  }

 private:
  int fd_;
};

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(StoreFileOwner, ASecondServerOnAServedFileRefusesToStartAndNamesIt) {
  TempDir shop;
  const fs::path file = shop.path() / "zentill.db";
  make_store(file, "بقالة الحي");
  BackendProcess first({}, shop.path());
  ASSERT_TRUE(first.start()) << first.stderr_text();

  // Another data folder, and the same file under other names: through a linked folder, and a
  // relative path from another working folder.
  TempDir elsewhere;
  fs::create_directory_symlink(shop.path(), elsewhere.path() / "linked");
  const std::string spellings[] = {"sqlite:///" + file.string(),
                                   "sqlite:///" + (elsewhere.path() / "linked" / "zentill.db").string(),
                                   "sqlite:///" + (elsewhere.path() / "linked" / "." / "zentill.db").string()};
  for (const auto& url : spellings) {
    TempDir own_data;
    BackendProcess second({{"DATABASE_URL", url}}, own_data.path());
    EXPECT_FALSE(second.start(60s)) << url;
    EXPECT_EQ(second.wait_exit(30s), 1) << url;
    EXPECT_NE(second.stderr_text().find("is already served by another server"), std::string::npos)
        << url << ": " << second.stderr_text();
    EXPECT_NE(second.stderr_text().find(url.substr(10)), std::string::npos) << "names the file: " << second.stderr_text();
  }
  // The first one never noticed.
  EXPECT_EQ(first.get("/health").status, 200);
  EXPECT_EQ(first.stop(), 0) << first.stderr_text();

  // Its claim ends with it, however it ends: a replacement may begin at once.
  ASSERT_TRUE(first.start()) << first.stderr_text();
  first.kill();
  Replacer after_kill(file);
  EXPECT_TRUE(after_kill.take(1));
  EXPECT_TRUE(after_kill.take(0)) << "a killed server leaves no claim";
}

TEST(StoreFileOwner, AServerStartedDuringAReplacementWaitsAndServesTheNewFile) {
  TempDir shop;
  const fs::path file = shop.path() / "zentill.db";
  make_store(file, "المتجر القديم");
  auto replacer = std::make_unique<Replacer>(file);
  ASSERT_TRUE(replacer->take(1));
  ASSERT_TRUE(replacer->take(0));

  BackendProcess backend({}, shop.path());
  bool started = false;
  std::thread starting([&] { started = backend.start(120s); });
  // However the test ends, the replacement ends and the start is waited for.
  struct Joined {
    std::thread& starting;
    std::unique_ptr<Replacer>& replacer;
    ~Joined() {
      replacer.reset();
      if (starting.joinable()) starting.join();
    }
  } joined{starting, replacer};
  ASSERT_TRUE(eventually(
      [&] { return (backend.stdout_text() + backend.stderr_text()).find("is being restored or wiped") != std::string::npos; }, 60s))
      << backend.stdout_text() << backend.stderr_text();
  EXPECT_TRUE(backend.running());
  // It has not opened the file: the replacement renames a new one in, as a restore does.
  EXPECT_FALSE(fs::exists(file.string() + "-wal"));
  const fs::path fresh = shop.path() / ".zentill.db.new";
  make_store(fresh, "المتجر المستعاد");
  fs::rename(fresh, file);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(file.string() + "-wal")) << "still waiting";
  replacer.reset();

  starting.join();
  ASSERT_TRUE(started) << backend.stderr_text();
  EXPECT_EQ(backend.get("/health").status, 200);
  EXPECT_EQ(backend.stop(), 0) << backend.stderr_text();
  EXPECT_EQ(store_name(file), "المتجر المستعاد");
}

}  // namespace
}  // namespace zentill::e2e
