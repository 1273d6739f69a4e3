/*
 * Runs the real backend as a process of its own and checks it from the outside: answers over TLS,
 * the text it writes, its exit code and the files it leaves. Every test makes its own
 * BackendProcess, so the tests share no server. Settings go in through the environment given
 * before start(), requests follow once start() has succeeded, and the output is read after the
 * process ends, except where a test is about what shows while it runs. Raw TCP and TLS exchanges
 * stand in for the ordinary client where the bytes sent must be wrong on purpose.
 */
#include "support/backend_process.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <atomic>
#include <sstream>
#include <thread>

namespace zentill::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zentill::testing::write_file;


TEST(ServerStart, ServesRootOverVerifiedHttpsAndStopsCleanly) {
  BackendProcess backend;
  ASSERT_TRUE(backend.start()) << backend.stderr_text();
  auto reply = backend.get("/");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(json::parse(reply.body), json({{"status", "ok"}}));
  EXPECT_EQ(reply.header("content-type"), std::optional<std::string>("application/json"));

  // Keep-alive: several answers on one connection.
  auto replies = https_requests_keepalive(backend.port(), backend.root_ca(),
                                          {{"GET", "/", {}, {}}, {"GET", "/missing", {}, {}}, {"DELETE", "/", {}, {}}});
  // The replies are indexed below, so a short list must end the test here. It also proves the
  // connection outlived its errors: had the 404 closed it, the DELETE would have no answer.
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(replies[1].status, 404);
  EXPECT_EQ(json::parse(replies[1].body), json({{"detail", "Not Found"}}));
  // A known path with a wrong method is told apart from an unknown path: DELETE on / gives 405,
  // where /missing gave 404.
  EXPECT_EQ(replies[2].status, 405);
  EXPECT_EQ(json::parse(replies[2].body), json({{"detail", "Method Not Allowed"}}));

  // Stopping first means the log read next is complete: a process that has ended writes nothing
  // more.
  EXPECT_EQ(backend.stop(), 0) << backend.stderr_text();
  std::string out = backend.stdout_text();
  EXPECT_NE(out.find("local HTTPS/WSS mode active on port " + std::to_string(backend.port()) +
                     "; public tunnel runtime is disabled."),
            std::string::npos);
  EXPECT_NE(out.find("Telegram polling disabled by ENABLE_TELEGRAM_POLLING=false."), std::string::npos);
  EXPECT_NE(out.find("\"GET /missing HTTP/1.1\" 404"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(backend.data_dir() / "zentill.db"));
}

// Access lines go out a loop turn at a time: under concurrent load every line must still be
// whole and counted, and a lone request's line must show while the server runs.
TEST(ServerStart, AccessLinesUnderLoadAreWholeAndShowWhileRunning) {
  BackendProcess backend;
  ASSERT_TRUE(backend.start()) << backend.stderr_text();
  // The status is part of the text searched for, so a root request answered with anything but 200
  // is not counted.
  const std::string root_line = "\"GET / HTTP/1.1\" 200";
  // Counts over the whole output captured so far, from its start on each call, so results are
  // totals and must be compared with an earlier total.
  auto count_root_lines = [&] {
    std::string out = backend.stdout_text();
    std::size_t n = 0;
    for (auto at = out.find(root_line); at != std::string::npos; at = out.find(root_line, at + 1)) ++n;
    return n;
  };
  // Polls every 20 ms for up to 5 s, because a line may reach the captured output after its answer
  // reached the client. The last call of done() decides the result, so a condition met just at the
  // deadline still passes.
  auto wait_for = [](auto done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  };
  ASSERT_EQ(backend.get("/").status, 200);
  // The first request's line must have arrived before the base count is taken. If it came later,
  // it would be added to the load's lines and the exact comparison below would fail.
  ASSERT_TRUE(wait_for([&] { return count_root_lines() >= 1; }));
  const std::size_t before = count_root_lines();

  constexpr int kConnections = 8;
  constexpr int kPerConnection = 150;
  std::vector<std::thread> clients;
  // Raised from all the client threads at once, hence atomic; it is read only after they are
  // joined.
  std::atomic<int> answered{0};
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&] {
      // The calls are left at their defaults, which must amount to GET /, as only that request's
      // line is counted.
      std::vector<HttpCall> calls(kPerConnection);
      for (const auto& reply : https_requests_keepalive(backend.port(), backend.root_ca(), calls))
        if (reply.status == 200) ++answered;
    });
  }
  for (auto& t : clients) t.join();
  // 8 connections of 150 calls make 1200 answers. Unless all of them came, the number of log lines
  // to expect would be unknown.
  ASSERT_EQ(answered.load(), kConnections * kPerConnection);
  // Equality, not a minimum: a torn or lost line leaves the count short, and a line written twice
  // takes it over. With a base of 1, the count must stand at 1201.
  EXPECT_TRUE(wait_for([&] { return count_root_lines() == before + kConnections * kPerConnection; }))
      << count_root_lines() - before;

  // Nothing is sent after this request, so no later traffic can push its line out: it has to
  // appear by itself while the server is still up.
  ASSERT_EQ(backend.get("/lonely-path").status, 404);
  EXPECT_TRUE(wait_for([&] {
    return backend.stdout_text().find("\"GET /lonely-path HTTP/1.1\" 404") != std::string::npos;
  }));

  EXPECT_EQ(backend.stop(), 0) << backend.stderr_text();
  std::string out = backend.stdout_text();
  ASSERT_FALSE(out.empty());
  // A newline at the very end shows the last line was written whole. The emptiness check before it
  // is needed, since back() on an empty string is undefined.
  EXPECT_EQ(out.back(), '\n');
  std::istringstream lines(out);
  std::string line;
  std::size_t access_lines = 0;
  while (std::getline(lines, line)) {
    // Only access lines carry this piece of text; start-up notices and other messages have a form
    // of their own and are passed over.
    if (line.find(" HTTP/1.1\" ") == std::string::npos) continue;
    ++access_lines;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(line.rfind("INFO:     127.0.0.1:", 0), 0u) << line;
    // The search starts past the line's own first letter, so it finds a second INFO: only where
    // two lines were run together.
    EXPECT_EQ(line.find("INFO:", 1), std::string::npos) << line;
  }
  // The extra 1 is the request for /lonely-path: with a base of 1 that is 1 + 1200 + 1 = 1202. It
  // is a minimum because this count takes in access lines of any path and status.
  EXPECT_GE(access_lines, before + kConnections * kPerConnection + 1);
}

// Each row changes one setting and names a part of the message expected on stderr. The rows cover
// values refused on sight, such as a secret of 5 characters where 32 are required, and ones that
// fail only when used, such as a database in a folder that does not exist or an address that
// cannot be listened on.
TEST(ServerStart, RefusedConfigurationEndsBeforeListening) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string stderr_part;
  } cases[] = {
      {{{"SECRET_KEY", ""}}, "المتغير SECRET_KEY مطلوب قبل تشغيل السيرفر."},
      {{{"SECRET_KEY", "short"}}, "يجب أن يكون SECRET_KEY بطول 32 حرفًا على الأقل."},
      {{{"DATABASE_URL", "mysql://u:p@localhost/shop"}}, "DATABASE_URL غير مدعوم: mysql://u:p@localhost/shop"},
      {{{"DATABASE_URL", "postgresql://u@localhost/shop"}}, "PostgreSQL"},
      {{{"PORT", "80a"}}, "PORT"},
      {{{"DATABASE_URL", "sqlite:////nonexistent-folder-zentill/x.db"}}, "unable to open"},
      {{{"HOST", "10.255.255.1"}}, "cannot listen on HOST=10.255.255.1 PORT="},
      {{{"HOST", "not-an-address"}}, "cannot listen on HOST=not-an-address PORT="},
  };
  for (const auto& c : cases) {
    BackendProcess backend(c.env);
    EXPECT_FALSE(backend.start(std::chrono::seconds(60)));
    // A false start() alone does not show that the process ended. An exit code must be there as
    // well, and it is checked before it is read.
    auto code = backend.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    EXPECT_NE(backend.stderr_text().find(c.stderr_part), std::string::npos) << backend.stderr_text();
  }
}

// The environment file is read before anything is settled: its secret, database and time zone
// are the ones in effect, and the ones the status reports; what the process was given wins. A
// line whose quote never closes is skipped alone, and said once; so is a zone the system lacks.
TEST(ServerStart, TheEnvironmentFileSettlesWhatTheProcessLeavesUnset) {
  TempDir dir;
  const fs::path env_file = dir.path() / "extra.env";
  // The broken line comes first on purpose: the three settings after it must still be read, so the
  // open quote may not swallow them.
  write_file(env_file, "NOTE=\"shop front\n"
                       "SECRET_KEY=from-file-0123456789abcdef0123456789abcdef\n"
                       "DATABASE_URL=sqlite:///" + (dir.path() / "from-file.db").string() + "\n"
                       "APP_TIMEZONE=Asia/Tokyo\n");
  const std::string skipped = "WARNING:  Skipped line 1 of " + env_file.string() +
                              ": the value of NOTE opens a quote that is never closed, so NOTE is not set from it\n";
  const struct {
    const char* name;
    bool process_sets_them;
    std::string zone;
    std::string resolved;
  } cases[] = {{"from the file", false, "Asia/Tokyo", "Asia/Tokyo"},
               {"from the process", true, "Africa/Cairo", "Africa/Cairo"},
               {"a zone the system lacks", true, "Nowhere/Atlantis", "UTC+02:00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is shared by the cases, and the first one creates this database. Left in place,
    // it would fail the check at the end of the later cases.
    fs::remove(dir.path() / "from-file.db");
    // The path is given with blanks around it, while the expected warning names it without them.
    BackendProcess backend({{"ZENTILL_ENV_FILE", "  " + env_file.string() + " "}});
    // Removed in all the cases, so the secret can come only from the file, and a successful start
    // shows that it did.
    backend.env().erase("SECRET_KEY");
    if (c.process_sets_them) {
      backend.env()["APP_TIMEZONE"] = c.zone;
    } else {
      backend.env().erase("DATABASE_URL");
    }
    ASSERT_TRUE(backend.start()) << backend.stderr_text();
    const HttpReply health = backend.get("/health");
    ASSERT_EQ(health.status, 200) << health.body;
    EXPECT_EQ(json::parse(health.body)["timezone"], (json{{"configured", c.zone}, {"resolved", c.resolved}}));
    const HttpReply status = backend.request({"GET", "/launcher/status", {{"X-Zentill-Launcher", "true"}}, ""});
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_EQ(json::parse(status.body)["runtime"]["app_timezone"], c.zone);
    EXPECT_EQ(backend.stop(), 0);
    const std::string out = backend.stdout_text();
    const auto said = out.find(skipped);
    EXPECT_NE(said, std::string::npos) << out;
    // A second search from just past the first match proves the warning is not repeated.
    EXPECT_EQ(out.find(skipped, said + 1), std::string::npos) << "said once: " << out;
    // The warning names the key, but the value of the skipped line must not reach the log.
    EXPECT_EQ(out.find("shop front"), std::string::npos) << out;
    const std::string unknown_zone = "WARNING:  The time zone '" + c.zone +
                                     "' (APP_TIMEZONE) is not in this system's time-zone database: local time is "
                                     "UTC+02:00 (TZ_OFFSET_HOURS), without daylight saving\n";
    // One comparison covers both directions: the warning must appear for Nowhere/Atlantis, which
    // resolves to UTC+02:00, and must be absent where the zone resolves to itself.
    EXPECT_EQ(out.find(unknown_zone) != std::string::npos, c.resolved != c.zone) << out;
    // The file the tables were made in is the database in effect.
    EXPECT_EQ(fs::exists(backend.data_dir() / "zentill.db"), c.process_sets_them);
    EXPECT_EQ(fs::exists(dir.path() / "from-file.db"), !c.process_sets_them);
  }
}

TEST(StaticFrontEnd, ServesTheFolderAndNothingOutsideIt) {
  TempDir web;
  fs::path dist = web.path() / "dist";
  write_file(dist / "index.html", "<html>desk</html>");
  write_file(dist / "mobile.html", "<html>scanner</html>");
  write_file(dist / "assets" / "app.js", "console.log(1)");
  write_file(dist / "assets" / "index.html", "<html>nested</html>");
  write_file(web.path() / "secret.txt", "outside");
  // The link lies inside the served folder but points out of it, so checking the requested path's
  // text alone would not stop it.
  fs::create_symlink(web.path() / "secret.txt", dist / "link.txt");

  BackendProcess backend({{"ZENTILL_FRONTEND_DIST", dist.string()}});
  ASSERT_TRUE(backend.start()) << backend.stderr_text();

  EXPECT_EQ(json::parse(backend.get("/").body),
            json({{"status", "ok"}, {"frontend_react", "/frontend-react/"}, {"mobile_react", "/mobile-react/"}}));
  // Paths with %2e%2e or %2F climb out of the folder only once decoded, so they test the check
  // made after decoding. A folder asked for without its final slash is redirected, while
  // /mobile-react answers with the page directly. An empty content_type leaves that header
  // unchecked.
  struct Case {
    std::string method, target;
    int status;
    std::string body_part;
    std::string content_type;
  } cases[] = {
      {"GET", "/frontend-react/", 200, "desk", "text/html; charset=utf-8"},
      {"GET", "/frontend-react/assets/app.js", 200, "console.log", "text/javascript; charset=utf-8"},
      {"GET", "/frontend-react/assets/", 200, "nested", "text/html; charset=utf-8"},
      {"GET", "/frontend-react/assets", 307, "", ""},
      {"GET", "/frontend-react", 307, "", ""},
      {"GET", "/frontend-react/%2e%2e/secret.txt", 404, "Not Found", "application/json"},
      {"GET", "/frontend-react/assets/..%2F..%2Fsecret.txt", 404, "Not Found", "application/json"},
      {"GET", "/frontend-react/link.txt", 404, "Not Found", "application/json"},
      {"GET", "/frontend-react/nope.js", 404, "Not Found", "application/json"},
      {"POST", "/frontend-react/index.html", 405, "Method Not Allowed", "text/plain; charset=utf-8"},
      {"GET", "/mobile-react", 200, "scanner", "text/html; charset=utf-8"},
      {"GET", "/mobile-react/", 200, "scanner", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto r = backend.request({c.method, c.target, {}, {}});
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_NE(r.body.find(c.body_part), std::string::npos) << c.target << ": " << r.body;
    if (!c.content_type.empty()) {
      EXPECT_EQ(r.header("content-type").value_or(""), c.content_type) << c.target;
    }
    // "outside" is the content of secret.txt, so a leak is caught in any answer, whatever its
    // status.
    EXPECT_EQ(r.body.find("outside"), std::string::npos) << c.target;
  }
  auto head = backend.request({"HEAD", "/frontend-react/assets/app.js", {}, {}});
  EXPECT_EQ(head.status, 200);
  // console.log(1) is 14 characters long: HEAD must announce the length GET would send, yet carry
  // no body.
  EXPECT_EQ(head.header("content-length"), std::optional<std::string>("14"));
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(backend.stop(), 0);
}

TEST(StaticFrontEnd, WithoutABuildTheScannerPageSaysSo) {
  TempDir web;
  // The folder named here is never created, so the server must start without a front end, and the
  // root answer no longer lists the two pages.
  BackendProcess backend({{"ZENTILL_FRONTEND_DIST", (web.path() / "missing").string()}});
  ASSERT_TRUE(backend.start()) << backend.stderr_text();
  EXPECT_EQ(json::parse(backend.get("/").body), json({{"status", "ok"}}));
  auto r = backend.get("/mobile-react");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(json::parse(r.body), json({{"detail", "واجهة الموبايل الحديثة غير مبنية بعد"}}));
  EXPECT_EQ(backend.get("/frontend-react/").status, 404);
}

TEST(BadInput, NeverStopsTheServerFromServingOthers) {
  BackendProcess backend;
  ASSERT_TRUE(backend.start()) << backend.stderr_text();
  const auto wait = std::chrono::milliseconds(3000);

  // A client that connects and says nothing must not hold up anybody else.
  std::thread idle([&] { raw_tcp_exchange(backend.port(), "", std::chrono::milliseconds(4000)); });

  // Plain HTTP and garbage on the TLS port: dropped without an HTTP answer.
  EXPECT_EQ(raw_tcp_exchange(backend.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", wait).find("HTTP/1.1"), std::string::npos);
  // The answer is not looked at: what counts is that the server goes on serving the requests
  // below.
  raw_tcp_exchange(backend.port(), std::string(5000, '\x16'), wait);

  // The huge body announces 104857600 bytes (100 MiB) but sends three, so the 413 must come from
  // the announced length, not from counting what arrived.
  struct Case {
    std::string name, bytes, status_line;
  } cases[] = {
      {"malformed", "NOT A REQUEST\r\n\r\n", "HTTP/1.1 400"},
      {"bad header", "GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", "HTTP/1.1 400"},
      {"huge header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"huge body", "POST /auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\nabc", "HTTP/1.1 413"},
  };
  for (const auto& c : cases) {
    std::string got = raw_tls_exchange(backend.port(), backend.root_ca(), c.bytes, wait);
    // Compares only the beginning of the answer. An empty or short one gives a plain mismatch,
    // with the case's name in the message.
    EXPECT_EQ(got.substr(0, c.status_line.size()), c.status_line) << c.name << ": " << got.substr(0, 200);
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.name;
  }

  auto r = backend.get("/");
  EXPECT_EQ(r.status, 200);
  // The thread must be joined on every way out, as destroying a joinable std::thread ends the
  // whole test program. Between its start and this line only EXPECT checks are used, because a
  // failing ASSERT would return early.
  idle.join();
  EXPECT_EQ(backend.get("/").status, 200);
  EXPECT_EQ(backend.stop(), 0);
}

TEST(Certificates, SecondStartKeepsTheServerCertificate) {
  TempDir dir;
  std::string first_cert;
  {
    // The inner block ends the first process and destroys its object before a second one opens the
    // same folder.
    BackendProcess backend({}, dir.path());
    ASSERT_TRUE(backend.start()) << backend.stderr_text();
    EXPECT_EQ(backend.get("/").status, 200);
    backend.stop();
    std::ifstream in(dir.path() / "ssl" / "server_cert.pem");
    first_cert.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  BackendProcess again({}, dir.path());
  ASSERT_TRUE(again.start()) << again.stderr_text();
  EXPECT_EQ(again.get("/").status, 200);
  std::ifstream in(dir.path() / "ssl" / "server_cert.pem");
  std::string second_cert(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
  // Compares the whole PEM text, so a certificate issued anew on the second start would show as a
  // difference.
  EXPECT_EQ(first_cert, second_cert);
  auto state = json::parse(std::ifstream(dir.path() / "ssl" / "cert_state.json"));
  EXPECT_EQ(state["status"], "ready");
}

}  // namespace
}  // namespace zentill::e2e
