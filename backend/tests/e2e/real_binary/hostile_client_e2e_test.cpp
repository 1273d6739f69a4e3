// What a hostile or merely unusual client does to the server: large and slowly read answers,
// deeply nested bodies, odd transfer codings, too many connections, a database file that is
// read-only or replaced under the running server.
#include "services/accounts/auth_service.hpp"
#include "store/database.hpp"
#include "store/models.hpp"
#include "support/backend_process.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <thread>

namespace zentill::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zentill::testing::read_file;
using zentill::testing::write_file;

std::string random_bytes(std::size_t n) {
  std::mt19937_64 gen(42);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// An administrator and `extra_users` more accounts, all with one password hash (hashing each
// would take minutes).
void prepare_shop(const fs::path& folder, int extra_users = 0) {
  db::Engine engine(folder / "zentill.db", database::sqlite_connection_options());
  db::Session s = engine.session();
  models::create_missing_tables(s);
  const std::string hash = auth_service::get_password_hash("admin-pass");
  for (int i = 0; i <= extra_users; ++i) {
    models::User u;
    u.username = i == 0 ? "admin" : "user" + std::to_string(i);
    u.name = "موظف رقم " + std::to_string(i);
    u.hashed_password = hash;
    u.role = i == 0 ? "admin" : "cashier";
    models::insert(s, u);
  }
  s.commit();
}

std::string login(const BackendProcess& backend) {
  const HttpReply r = backend.request({"POST", "/auth/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                                       "username=admin&password=admin-pass"});
  if (r.status != 200) throw std::runtime_error("login failed: " + r.body);
  return json::parse(r.body)["access_token"];
}

TEST(HostileClients, AnswersOfAnySizeArriveWholeAlsoToSlowReaders) {
  TempDir dir;
  prepare_shop(dir.path(), 400);
  const fs::path front = dir.path() / "front";
  const std::string big = random_bytes(3 * 1024 * 1024);
  write_file(front / "index.html", "<html></html>");
  write_file(front / "assets" / "app.js", big);
  for (std::size_t size : {16384u, 16385u, 70000u}) write_file(front / (std::to_string(size) + ".txt"), std::string(size, 'x'));
  BackendProcess backend({{"ZENTILL_FRONTEND_DIST", front.string()}}, dir.path());
  ASSERT_TRUE(backend.start()) << backend.stderr_text();

  // Around one TLS record, on one kept-alive connection.
  auto replies = https_requests_keepalive(backend.port(), backend.root_ca(),
                                          {{"GET", "/frontend-react/16384.txt", {}, {}},
                                           {"GET", "/frontend-react/16385.txt", {}, {}},
                                           {"GET", "/frontend-react/70000.txt", {}, {}},
                                           {"GET", "/frontend-react/assets/app.js", {}, {}}});
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0].body.size(), 16384u);
  EXPECT_EQ(replies[1].body, std::string(16385, 'x'));
  EXPECT_EQ(replies[2].body.size(), 70000u);
  EXPECT_TRUE(replies[3].body == big) << replies[3].body.size();
  EXPECT_EQ(replies[3].header("content-type"), "text/javascript; charset=utf-8");

  // A slow reader over TLS 1.2 gets the same bytes.
  const HttpReply slow = https_request_slowly(backend.port(), backend.root_ca(), {"GET", "/frontend-react/assets/app.js", {}, {}},
                                              16 * 1024, std::chrono::milliseconds(1), true);
  EXPECT_EQ(slow.status, 200);
  EXPECT_TRUE(slow.body == big) << slow.body.size();

  // HEAD and the validator are unchanged by streaming.
  const HttpReply head = backend.request({"HEAD", "/frontend-react/assets/app.js", {}, {}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(big.size()));
  EXPECT_TRUE(head.body.empty());
  const auto etag = head.header("etag");
  ASSERT_TRUE(etag.has_value());
  const HttpReply again = backend.request({"GET", "/frontend-react/assets/app.js", {{"If-None-Match", *etag}}, {}});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());

  // A decoded NUL never cuts the path down to a file that exists.
  EXPECT_EQ(backend.get("/frontend-react/index.html%00.png").status, 404);

  // A JSON list of 401 users, read slowly over TLS 1.3.
  const std::string token = login(backend);
  const HttpReply users = https_request_slowly(backend.port(), backend.root_ca(),
                                               {"GET", "/users", {{"Authorization", "Bearer " + token}}, {}}, 4096,
                                               std::chrono::milliseconds(2));
  ASSERT_EQ(users.status, 200);
  ASSERT_GT(users.body.size(), 16384u);
  const json list = json::parse(users.body);
  ASSERT_EQ(list.size(), 401u);
  EXPECT_EQ(list.back()["username"], "user400");
}

TEST(HostileClients, BodiesThatOnceKilledTheServerAnswer422) {
  TempDir dir;
  prepare_shop(dir.path());
  BackendProcess backend({}, dir.path());
  ASSERT_TRUE(backend.start()) << backend.stderr_text();
  const std::string token = login(backend);
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');

  struct Call {
    HttpCall call;
  } calls[] = {
      {{"PUT", "/launcher/store-profile", {{"X-Zentill-Launcher", "true"}, {"Content-Type", "application/json"}}, deep}},
      {{"POST", "/users", {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, deep}},
  };
  for (const auto& c : calls) {
    const HttpReply r = backend.request(c.call);
    ASSERT_EQ(r.status, 422) << c.call.target << " " << r.body.substr(0, 300);
    const json detail = json::parse(r.body)["detail"];
    EXPECT_EQ(detail[0]["type"], "json_invalid");
    EXPECT_EQ(detail[0]["loc"], json::array({"body", 256}));
  }

  // An integer just below the 64-bit range, and a password longer than the hash can take.
  std::string long_password;
  for (int i = 0; i < 256; ++i) long_password += "ب";
  struct Bad {
    std::string body;
    json loc;
    std::string type;
  } bad[] = {
      {R"({"name":"x","username":"x1","password":"pass-1234","cashier_number":-9223372036854775809})",
       json::array({"body", "cashier_number"}), "int_parsing_size"},
      {json({{"name", "x"}, {"username", "x2"}, {"password", long_password}}).dump(), json::array({"body", "password"}),
       "value_error"},
  };
  for (const auto& b : bad) {
    const HttpReply r =
        backend.request({"POST", "/users", {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, b.body});
    ASSERT_EQ(r.status, 422) << r.body;
    const json detail = json::parse(r.body)["detail"];
    ASSERT_EQ(detail.size(), 1u) << r.body;
    EXPECT_EQ(detail[0]["loc"], b.loc) << r.body;
    EXPECT_EQ(detail[0]["type"], b.type) << r.body;
  }
  // The same password through the update route.
  const HttpReply update = backend.request({"PUT", "/users/1", {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                                            json({{"password", long_password}}).dump()});
  EXPECT_EQ(update.status, 422) << update.body;
  EXPECT_NE(update.body.find("كلمة المرور طويلة جدًا"), std::string::npos) << update.body;

  EXPECT_EQ(backend.get("/health").status, 200);
  EXPECT_EQ(backend.stop(), 0);
}

TEST(HostileClients, TransferCodingsOtherThanChunkedAreRefusedAndNothingIsSmuggled) {
  BackendProcess backend;
  ASSERT_TRUE(backend.start()) << backend.stderr_text();
  const std::string smuggled = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string coding;
    std::string status;
  } cases[] = {{"xchunked", "400"}, {"gzip, chunked", "501"}, {"chunked, gzip", "400"}, {"identity", "400"}};
  for (const auto& c : cases) {
    const std::string body = std::to_string(smuggled.size()) + "\r\n" + smuggled + "\r\n0\r\n\r\n";
    const std::string request = "POST /auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + c.coding +
                                "\r\n\r\n" + smuggled;
    bool closed = false;
    const std::string got =
        raw_tls_exchange(backend.port(), backend.root_ca(), request, std::chrono::milliseconds(3000), &closed);
    EXPECT_EQ(got.rfind("HTTP/1.1 " + c.status, 0), 0u) << c.coding << ": " << got;
    // One answer, then the connection is closed: the body was never read as a request.
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << c.coding << ": " << got;
    EXPECT_TRUE(closed) << c.coding;
    (void)body;
  }
  // Chunked alone still works.
  const std::string form = "username=a&password=b";
  std::ostringstream chunked;
  chunked << "POST /auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
          << "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
          << std::hex << form.size() << "\r\n" << form << "\r\n0\r\n\r\n";
  const std::string got = raw_tls_exchange(backend.port(), backend.root_ca(), chunked.str(), std::chrono::milliseconds(5000));
  EXPECT_EQ(got.rfind("HTTP/1.1 401", 0), 0u) << got;
}

// Requests queued up, each in a TLS record of its own, are answered one after another with no
// wait on the socket between them: the server must neither grow its stack per request (it once
// overflowed after a few hundred) nor drop the connection.
TEST(HostileClients, ThousandsOfQueuedRequestsAreAllAnsweredAndTheServerStays) {
  BackendProcess backend;
  ASSERT_TRUE(backend.start()) << backend.stderr_text();
  constexpr int kRequests = 2000;
  std::vector<std::string> records(kRequests - 1, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  records.push_back("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  bool closed = false;
  const std::string got =
      raw_tls_records_exchange(backend.port(), backend.root_ca(), records, std::chrono::milliseconds(60000), &closed);
  int answered = 0;
  for (std::size_t at = got.find("HTTP/1.1 200 OK"); at != std::string::npos; at = got.find("HTTP/1.1 200 OK", at + 1)) {
    ++answered;
  }
  EXPECT_EQ(answered, kRequests);
  EXPECT_TRUE(closed);
  EXPECT_EQ(backend.request({"GET", "/", {}, ""}).status, 200) << backend.stderr_text();
}

// Under a low descriptor limit the server keeps half the descriptors for its files and closes
// each connection past the other half as soon as it takes it, so an accept never fails for want of
// descriptors (a server that met that would have to pause between retries, or spin). Counted, not
// timed: the connections the server ended, and the failed accepts the preloaded log saw.
TEST(HostileClients, ManyConnectionsUnderALowDescriptorLimitNeitherSpinNorStickAfterwards) {
  TempDir logs;
  const fs::path accept_log = logs.path() / "failed-accepts";
  BackendProcess backend;
  backend.launch_prefix = {"/usr/bin/prlimit", "--nofile=64:64", "--"};
  backend.env()["LD_PRELOAD"] = ZENTILL_ACCEPT_LOG_LIB;
  backend.env()["ZENTILL_ACCEPT_LOG"] = accept_log.string();
  // The sanitizers' runtime need not come first: the log only passes the calls on.
  std::string& sanitizer = backend.env()["ASAN_OPTIONS"];
  sanitizer += (sanitizer.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
  ASSERT_TRUE(backend.start()) << backend.stderr_text();
  std::vector<int> clients;
  for (int i = 0; i < 150; ++i) {
    // From 127.0.0.2, an address of the network: the host's own has a cap of its own.
    const int fd = quiet_tcp_connection(backend.port(), "127.0.0.2");
    if (fd >= 0) clients.push_back(fd);
  }
  ASSERT_GT(clients.size(), 64u);

  // Every connection past the room (half of 64) is taken and closed: none stays in the queue.
  const std::size_t past_room = clients.size() - 32;
  std::size_t ended = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ended < past_room && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ended = static_cast<std::size_t>(std::count_if(clients.begin(), clients.end(), [](int fd) {
      return ended_by_server(fd, std::chrono::milliseconds(0));
    }));
  }
  EXPECT_GE(ended, past_room) << "connections left waiting in the queue";
  EXPECT_EQ(read_file(accept_log).size(), 0u) << "accepts failed for want of descriptors";
  for (int fd : clients) ::close(fd);

  // Served again once they left.
  int status = 0;
  for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
    try {
      status = backend.get("/").status;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(backend.stop(), 0) << backend.stderr_text();
}

json ready_document(const BackendProcess& backend) { return json::parse(backend.get("/ready").body); }

TEST(HostileClients, ReadinessNoticesADatabaseFileDeletedOrReplaced) {
  for (const bool replace : {false, true}) {
    BackendProcess backend;
    ASSERT_TRUE(backend.start()) << backend.stderr_text();
    EXPECT_EQ(ready_document(backend)["database_ok"], true);
    const fs::path file = backend.data_dir() / "zentill.db";
    if (replace) {
      fs::copy_file(file, backend.data_dir() / "copy.db");
      fs::rename(backend.data_dir() / "copy.db", file);
    } else {
      fs::remove(file);
    }
    EXPECT_EQ(ready_document(backend)["database_ok"], false) << (replace ? "replaced" : "deleted");
  }
}

TEST(HostileClients, AReadOnlyDatabaseFileStartsAndServesReads) {
  TempDir dir;
  prepare_shop(dir.path());
  {
    BackendProcess first({}, dir.path());
    ASSERT_TRUE(first.start()) << first.stderr_text();
    ASSERT_EQ(first.stop(), 0);
  }
  // The backend may write its folder but not the database file; root may write any file, so
  // then the backend runs as another account.
  const fs::path db = dir.path() / "zentill.db";
  for (const auto& suffix : {"-wal", "-shm"}) fs::remove(dir.path() / ("zentill.db" + std::string(suffix)));
  const std::string before = read_file(db);
  fs::permissions(db, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  BackendProcess backend({}, dir.path());
  if (::geteuid() == 0) {
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      if (entry.path() != db) {
        ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
      }
    }
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    backend.launch_prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  ASSERT_TRUE(backend.start()) << backend.stderr_text();
  const std::string token = login(backend);
  const HttpReply users = backend.request({"GET", "/users", {{"Authorization", "Bearer " + token}}, {}});
  EXPECT_EQ(users.status, 200) << users.body;
  EXPECT_EQ(json::parse(users.body).size(), 1u);
  EXPECT_EQ(backend.stop(), 0) << backend.stderr_text();
  EXPECT_TRUE(read_file(db) == before);
}

}  // namespace
}  // namespace zentill::e2e
