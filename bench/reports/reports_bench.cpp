// Reports benchmark.
//   zentill_reports_bench generate <db> [invoices]   a year of a busy shop, in the stored forms
//   zentill_reports_bench run <port> <root_ca.pem> <db> <secret> <backend pid>
//   zentill_reports_bench generate-catalog <db> [products]   a supermarket's catalog (20 000)
//   zentill_reports_bench catalog <port> <root_ca.pem> <db> <secret> <backend pid>
// `run` times every report route over one kept-alive HTTPS connection (median of warm runs) and,
// beside it, the limit: the same statements (taken from the report services' plans) run directly
// on SQLite with the backend's PRAGMAs, every row stepped. `catalog` does the same for the
// product list and lookup routes, their limit the catalog service's own statements.
#include "services/accounts/auth_service.hpp"
#include "services/accounts/auth_service_detail.hpp"
#include "store/database.hpp"
#include "framework/db/sqlite.hpp"
#include "store/models.hpp"
#include "store/schema_upgrade.hpp"
#include "services/reports/report_queries.hpp"
#include "services/reports/reports_analytics_service.hpp"
#include "services/reports/reports_service.hpp"
#include "services/catalog/ean13.hpp"
#include "services/catalog/product_service.hpp"
#include "services/catalog/product_service_detail.hpp"
#include "framework/time/zone.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <iostream>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

using namespace zentill;
using Clock = std::chrono::steady_clock;

namespace {

// With DUMP=<folder>, a route's last answer goes there under the route's name, for comparing the
// bytes of two builds; a folder that cannot be written ends the run.
void dump_answer(const std::string& route, const std::string& body) {
  const char* dir = std::getenv("DUMP");
  if (dir == nullptr) return;
  std::string name = route;
  std::replace_if(name.begin(), name.end(), [](char c) { return c == ' ' || c == ','; }, '_');
  std::filesystem::create_directories(dir);
  std::ofstream out(std::filesystem::path(dir) / name, std::ios::binary);
  out << body;
  if (!out.flush()) {
    std::fprintf(stderr, "cannot write %s/%s\n", dir, name.c_str());
    std::exit(1);
  }
}

// --- generator -----------------------------------------------------------------------------------

constexpr int kUsers = 12;  // user 1 is the administrator
constexpr int kCategories = 40;
constexpr int kProducts = 5000;
int g_invoices = 300000;  // `generate <db> <invoices>` makes another number
constexpr int kYear = 2025;  // both clock changes of Asia/Jerusalem

std::string stamp(time::Timestamp t) { return time::format_storage(t); }

// A new file with the shop's tables, filled by `fill` in one transaction without syncs.
void fill_new_file(const std::string& file, const std::function<void(db::Connection&)>& fill) {
  std::remove(file.c_str());
  db::Engine engine(file, database::sqlite_connection_options());
  schema_upgrade::prepare_database(engine, true);
  db::Connection c(file, database::sqlite_connection_options());
  c.exec("PRAGMA synchronous=OFF");
  c.exec("BEGIN");
  fill(c);
  c.exec("COMMIT");
}

int generate(const std::string& file) {
  std::int64_t line_id = 0, return_id = 0;
  fill_new_file(file, [&](db::Connection& c) {
    std::mt19937_64 rng(20250101);
    const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const auto year_start = time::Timestamp{std::chrono::sys_days{std::chrono::year{kYear} / 1 / 1}};
    for (int u = 1; u <= kUsers; ++u) {
      auto st = c.prepare("INSERT INTO users (id, name, username, hashed_password, role, is_active, created_at)"
                          " VALUES (?, ?, ?, 'x', ?, 1, ?)");
      st.bind_all(u, "user " + std::to_string(u), "u" + std::to_string(u), u == 1 ? "admin" : "cashier",
                  stamp(year_start));
      st.run();
    }
    for (int k = 1; k <= kCategories; ++k) {
      auto st = c.prepare("INSERT INTO categories (id, name) VALUES (?, ?)");
      st.bind_all(k, "category " + std::to_string(k));
      st.run();
    }
    std::vector<double> prices(kProducts + 1);
    const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    for (int p = 1; p <= kProducts; ++p) {
      prices[p] = (100 + pick(9900)) / 100.0;
      auto st = c.prepare(
          "INSERT INTO products (id, barcode, name, category_id, buy_price, price, stock, min_stock, unit, is_weighted,"
          " is_sellable, track_expiry, track_batch, expiry_date, is_active, created_at)"
          " VALUES (?, ?, ?, ?, ?, ?, ?, 5, 'قطعة', 0, 1, ?, 0, ?, 1, ?)");
      const bool dated = p % 10 == 0;
      st.bind_all(p, std::to_string(6290000000000LL + p), "product " + std::to_string(p), 1 + p % kCategories,
                  std::round(prices[p] * 60) / 100.0, prices[p], static_cast<double>(pick(200)), dated ? 1 : 0,
                  dated ? std::optional<std::string>(stamp(now + std::chrono::days(pick(120) - 60))) : std::nullopt,
                  stamp(year_start));
      st.run();
    }
    const char* methods[] = {"cash", "cash", "cash", "card", "card", "digital"};
    for (int i = 1; i <= g_invoices; ++i) {
      // Spread over the year, shop hours 06:00-20:00 UTC.
      const auto day = std::chrono::days((static_cast<long long>(i) * 365) / (g_invoices + 1));
      const auto at = year_start + day + std::chrono::hours(6) + std::chrono::seconds(pick(14 * 3600));
      const int lines = 1 + pick(6) + (pick(3) == 0 ? 1 : 0);
      struct Line {
        int product, qty;
        double subtotal;
      };
      std::vector<Line> items;
      double total = 0;
      for (int l = 0; l < lines; ++l) {
        const int product = 1 + pick(kProducts);
        const int qty = 1 + pick(3);
        items.push_back({product, qty, std::round(prices[product] * qty * 100) / 100.0});
        total += items.back().subtotal;
      }
      total = std::round(total * 100) / 100.0;
      const int cashier = 2 + pick(kUsers - 1);
      auto st = c.prepare(
          "INSERT INTO invoices (id, cashier_id, payment_method, total, discount, tax_rate, tax_amount, final_total,"
          " is_cancelled, is_paid, is_returned, returned_amount, invoice_sent_to_telegram, created_at)"
          " VALUES (?, ?, ?, ?, 0, 0, 0, ?, ?, 1, ?, 0, 0, ?)");
      const bool returned = i % 50 == 0;
      st.bind_all(i, cashier, methods[pick(6)], total, total, i % 200 == 7 ? 1 : 0, returned ? 1 : 0, stamp(at));
      st.run();
      const std::int64_t first_line = line_id + 1;
      const int first_product = items.front().product;
      for (const Line& l : items) {
        auto li = c.prepare("INSERT INTO invoice_items (id, invoice_id, product_id, quantity, price, subtotal)"
                            " VALUES (?, ?, ?, ?, ?, ?)");
        li.bind_all(++line_id, i, l.product, l.qty, prices[l.product], l.subtotal);
        li.run();
      }
      if (returned) {
        const auto when = at + std::chrono::hours(1 + pick(72));
        auto r = c.prepare("INSERT INTO invoice_returns (id, original_invoice_id, cashier_id, total_refunded,"
                           " refund_method, created_at) VALUES (?, ?, ?, ?, 'cash', ?)");
        r.bind_all(++return_id, i, cashier, prices[first_product], stamp(when));
        r.run();
        auto ri = c.prepare("INSERT INTO invoice_return_items (return_id, invoice_item_id, product_id, quantity, price,"
                            " subtotal) VALUES (?, ?, ?, 1, ?, ?)");
        ri.bind_all(return_id, first_line, first_product, prices[first_product], prices[first_product]);
        ri.run();
      }
    }
    for (int d = 0; d < 365; ++d) {
      for (int u = 2; u <= kUsers; ++u) {
        const auto opened = year_start + std::chrono::days(d) + std::chrono::hours(5);
        const bool last = d == 364;
        auto st = c.prepare("INSERT INTO sessions (user_id, is_active, opened_at, closed_at, last_activity_at,"
                            " invoices_count, total_sales, disconnect_reason, is_abnormal) VALUES (?, ?, ?, ?, ?, 70,"
                            " 1234.5, 'closed', 0)");
        st.bind_all(u, last ? 1 : 0, stamp(opened), last ? std::nullopt : std::optional<std::string>(stamp(opened + std::chrono::hours(14))),
                    stamp(opened + std::chrono::hours(13)));
        st.run();
      }
    }
  });
  std::printf("generated %s: %d invoices, %lld lines, %lld returns, %d products\n", file.c_str(), g_invoices,
              static_cast<long long>(line_id), static_cast<long long>(return_id), kProducts);
  return 0;
}

// --- catalog generator ---------------------------------------------------------------------------

int g_catalog_products = 20000;  // `generate-catalog <db> <products>` makes another number

std::string catalog_ean13(std::int64_t twelve_digits) {
  const std::string t = std::to_string(twelve_digits);
  int digits[12];
  for (int i = 0; i < 12; ++i) digits[i] = t[static_cast<std::size_t>(i)] - '0';
  return t + std::to_string(ean13::ean13_check_digit(digits));
}

// The main barcode of catalog product p (p from 1), and its k-th extra one.
std::string catalog_main_barcode(int p) { return catalog_ean13(629000000000LL + p); }
std::string catalog_extra_barcode(int p, int k) { return catalog_ean13(700000000000LL + 3LL * p + k); }

// A supermarket's catalog in the stored forms: Arabic names made of a kind, a description and a
// size, EAN-13 barcodes (every third product one or two extra ones), 40 categories, weighed goods
// without a barcode (every 25th), stock-only items (every 31st), retired products (every 97th),
// dated products (every 7th) and batch-tracked ones with three batches each (every 11th).
int generate_catalog(const std::string& file) {
  std::int64_t extras = 0, batches = 0;
  fill_new_file(file, [&](db::Connection& c) {
    std::mt19937_64 rng(20261216);
    const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char* kinds[] = {"حليب", "جبنة", "لبنة", "خبز", "أرز", "سكر", "زيت زيتون", "شاي", "قهوة", "عصير برتقال",
                           "مياه معدنية", "معكرونة", "طحين", "عدس", "حمص", "تمر", "عسل", "مربى", "صابون", "شامبو",
                           "منظف", "مناديل", "بسكويت", "شوكولاتة", "دجاج", "لحم", "تونة", "ذرة", "بيض", "زبدة"};
    const char* descriptions[] = {"طازج", "كامل الدسم", "قليل الدسم", "عضوي", "بلدي", "مستورد", "فاخر", "عائلي",
                                  "بالنكهة الأصلية", "خالي من السكر", "سريع التحضير", "\"الممتاز\""};
    const char* sizes[] = {"250 غ", "500 غ", "1 كغ", "1 لتر", "2 لتر", "6 قطع", "12 قطعة", "عبوة كبيرة"};
    const std::string now = stamp(time::Timestamp{std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now())});
    for (int k = 1; k <= kCategories; ++k) {
      auto st = c.prepare("INSERT INTO categories (id, name, icon, color) VALUES (?, ?, ?, ?)");
      st.bind_all(k, std::string("قسم ") + kinds[k % 30] + " " + std::to_string(k),
                  k % 3 == 0 ? std::optional<std::string>("🛒") : std::nullopt, "#2a7fff");
      st.run();
    }
    // The administrator the bench signs its token for.
    c.exec("INSERT INTO users (id, name, username, hashed_password, role, is_active, created_at)"
           " VALUES (1, 'المدير', 'u1', 'x', 'admin', 1, '" + now + "')");
    c.exec("INSERT INTO suppliers (id, name, is_active, created_at) VALUES (1, 'شركة التوريد', 1, '" + now + "')");
    const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    for (int p = 1; p <= g_catalog_products; ++p) {
      const bool weighed = p % 25 == 0, dated = p % 7 == 0, batched = p % 11 == 0;
      const double buy = (50 + pick(20000)) / 100.0;
      auto st = c.prepare(
          "INSERT INTO products (id, barcode, name, name_en, category_id, default_supplier_id, buy_price, price, stock,"
          " min_stock, unit, is_weighted, is_sellable, track_expiry, track_batch, image, expiry_date, is_active,"
          " created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 5, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      st.bind_all(p, weighed ? std::nullopt : std::optional<std::string>(catalog_main_barcode(p)),
                  std::string(kinds[pick(30)]) + " " + descriptions[pick(12)] + " " + sizes[pick(8)],
                  p % 4 == 0 ? std::optional<std::string>("Product " + std::to_string(p)) : std::nullopt,
                  p % 17 == 0 ? std::nullopt : std::optional<int>(1 + p % kCategories),
                  p % 5 == 0 ? std::optional<int>(1) : std::nullopt, buy, std::round(buy * 135) / 100.0,
                  p % 9 == 0 ? 0.0 : weighed ? static_cast<double>(pick(300000)) / 1000.0 : static_cast<double>(pick(300)),
                  weighed ? "كغ" : "قطعة", weighed ? 1 : 0, p % 31 == 0 ? 0 : 1, dated ? 1 : 0, batched ? 1 : 0,
                  p % 13 == 0 ? std::optional<std::string>("/media/products/" + std::to_string(p) + ".png") : std::nullopt,
                  dated ? std::optional<std::string>(stamp(time::Timestamp{today + std::chrono::days(pick(240) - 30)}))
                        : std::nullopt,
                  p % 97 == 0 ? 0 : 1, now, now);
      st.run();
      for (int k = 0; !weighed && p % 3 == 0 && k < 1 + p % 2; ++k) {
        auto b = c.prepare("INSERT INTO product_barcodes (product_id, barcode, created_at) VALUES (?, ?, ?)");
        b.bind_all(p, catalog_extra_barcode(p, k), now);
        b.run();
        ++extras;
      }
      for (int k = 0; batched && k < 3; ++k) {
        auto b = c.prepare(
            "INSERT INTO product_batches (product_id, supplier_id, batch_number, expiry_date, received_quantity,"
            " available_quantity, purchase_price, received_at, status, created_at)"
            " VALUES (?, 1, ?, ?, 24, ?, ?, ?, 'active', ?)");
        b.bind_all(p, "B" + std::to_string(p) + "-" + std::to_string(k),
                   stamp(time::Timestamp{today + std::chrono::days(30 * (k + 1))}), 8 * k, buy, now, now);
        b.run();
        ++batches;
      }
    }
  });
  std::printf("generated %s: %d products, %lld extra barcodes, %lld batches\n", file.c_str(), g_catalog_products,
              static_cast<long long>(extras), static_cast<long long>(batches));
  return 0;
}

// --- HTTPS client ---------------------------------------------------------------------------------

// One kept-alive HTTPS connection, read with OpenSSL on a blocking socket: the answer's records are
// decrypted straight into its body, so what the client itself costs (on the backend's core) is
// little more than the decryption and the kernel's copy.
struct Client {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  std::string token;
  std::string last_body;
  std::string in;  // bytes read past the head of the answer being read

  Client(unsigned short port, const std::string& ca, std::string bearer) : token(std::move(bearer)) {
    ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr || SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) fail("the root certificate");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A lost answer ends the route's measurement instead of hanging the run.
    timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ssl = SSL_new(ctx);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) fail("the TLS handshake");
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }

  [[noreturn]] static void fail(const std::string& what) {
    char detail[256] = "";
    ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
    throw std::runtime_error("HTTPS client: " + what + " failed " + detail);
  }

  // Some bytes into `at`; the connection's end or an error ends the run.
  std::size_t read_some(char* at, std::size_t most) {
    const int n = SSL_read(ssl, at, static_cast<int>(std::min<std::size_t>(most, 1 << 30)));
    if (n <= 0) fail("a read");
    return static_cast<std::size_t>(n);
  }

  // Status and body size of one GET on the kept-alive connection.
  std::pair<int, std::size_t> get(const std::string& target) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n";
    if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
    req += "\r\n";
    if (SSL_write(ssl, req.data(), static_cast<int>(req.size())) != static_cast<int>(req.size())) fail("a write");
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      char chunk[16 * 1024];
      in.append(chunk, read_some(chunk, sizeof chunk));
    }
    const std::string head = in.substr(0, head_end + 2);
    in.erase(0, head_end + 4);
    if (head.compare(0, 9, "HTTP/1.1 ") != 0) throw std::runtime_error("not an HTTP/1.1 answer: " + head.substr(0, 40));
    const int status = std::stoi(head.substr(9, 3));
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) throw std::runtime_error("an answer without Content-Length");
    const std::size_t length = std::stoull(lower.substr(at + 17));
    last_body.resize(length);
    std::size_t got = std::min(length, in.size());
    std::memcpy(last_body.data(), in.data(), got);
    in.erase(0, got);
    while (got < length) got += read_some(last_body.data() + got, length - got);
    return {status, length};
  }
};

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

constexpr int kWarm = 2;
constexpr int kRuns = 7;
// A sub-millisecond figure from 7 runs is mostly noise: short ones run until this much time has
// passed (HTTPS and SQL alike), up to kMostRuns.
constexpr double kMinimumSpanMs = 150;
constexpr int kMostRuns = 301;

// Median of `once()` over the warm runs.
template <class F>
double median_of_runs(F&& once) {
  std::vector<double> runs;
  double spent = 0;
  for (int i = 0; i < kWarm + kRuns || (spent < kMinimumSpanMs && i < kWarm + kMostRuns); ++i) {
    const auto t0 = Clock::now();
    once();
    const double ms = ms_since(t0);
    if (i >= kWarm) {
      runs.push_back(ms);
      spent += ms;
    }
  }
  return median(runs);
}

double time_route(Client& client, const std::string& target, std::size_t* bytes) {
  return median_of_runs([&] {
    const auto [status, size] = client.get(target);
    if (status != 200) throw std::runtime_error(target + " answered " + std::to_string(status));
    *bytes = size;
  });
}

// The limit: the statements alone, in one read transaction, every row stepped.
double time_sql(db::Session& session, const std::vector<report_queries::Query>& queries) {
  return median_of_runs([&] {
    std::int64_t rows = 0;
    for (const auto& q : queries) report_queries::each_row(session, q, [&rows](const db::Row&) { ++rows; });
    session.close();
  });
}

long peak_rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// GET / timed for 5 s on a connection of its own while two others ask for `target(t)` back to
// back (t = 0, 1).
void root_under_load(unsigned short port, const std::string& ca, const std::string& token, const char* what,
                     const std::function<std::string(int)>& target) {
  std::atomic<bool> stop{false};
  std::atomic<int> answers{0};
  std::vector<std::thread> load;
  for (int t = 0; t < 2; ++t) {
    load.emplace_back([&, t] {
      Client c(port, ca, token);
      const std::string path = target(t);
      try {
        while (!stop) {
          c.get(path);
          ++answers;
        }
      } catch (const std::exception&) {
        // A lost answer ends this load connection; GET / goes on being measured.
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<double> lat;
  Client probe(port, ca, "");
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < until) {
    const auto t0 = Clock::now();
    probe.get("/");
    lat.push_back(ms_since(t0));
  }
  stop = true;
  for (auto& t : load) t.join();
  std::sort(lat.begin(), lat.end());
  std::printf("GET / under %s: %zu requests, p50 %.2f ms, p99 %.2f ms (%d of them meanwhile)\n", what, lat.size(),
              lat[lat.size() / 2], lat[lat.size() * 99 / 100], answers.load());
}

// A token of the administrator (user 1) for two hours, signed with the backend's secret.
std::string admin_token(const std::string& secret) {
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch() +
                                                                    std::chrono::hours(2))
                       .count();
  return auth_service::detail::_sign_token({{"sub", "1"}, {"role", "admin"}, {"exp", exp}}, secret);
}

int run(unsigned short port, const std::string& ca, const std::string& file, const std::string& secret, int pid) {
  namespace ra = reports_analytics_service;
  namespace rs = reports_service;
  const std::string token = admin_token(secret);
  db::Engine engine(file, database::sqlite_connection_options());
  db::Session session = engine.session();
  auto client = std::make_unique<Client>(port, ca, token);

  const std::string day = "2025-06-16", month = "2025-06";
  const auto day_range = tz::local_day_range(day);
  const auto month_range = tz::local_month_range(month);
  const auto dash = [](const char* preset, const char* from, const char* to, std::optional<std::int64_t> category,
                       const char* payment) {
    const auto text = [](const char* s) { return s ? std::optional<std::string_view>(s) : std::nullopt; };
    return ra::dashboard_queries(ra::resolve_dashboard_period(preset, from, text(to)),
                                 ra::dashboard_filters(std::nullopt, category, payment ? std::optional<std::string_view>(payment) : std::nullopt));
  };
  struct Route {
    std::string name, target;
    std::vector<report_queries::Query> statements;
    double goal = 1.5;  // the most HTTPS may take, in times the statements
  };
  // Reports built in this process on the same file, for BREAKDOWN: what lies between the
  // statements and HTTPS is then split into the service (statements, columns read, the answer's
  // text) and the rest (TLS, worker hop).
  const std::map<std::string, std::function<void(db::Session&)>> builds = {
      {"dashboard month", [](db::Session& s) { ra::build_reports_dashboard(s, "month", "2025-06", {}, {}, {}, {}); }},
      {"dashboard custom year",
       [](db::Session& s) { ra::build_reports_dashboard(s, "custom", "2025-01-01", "2025-12-31", {}, {}, {}); }},
      {"inventory", [](db::Session& s) { (void)rs::inventory_report(s, false); }},
      {"expiry", [](db::Session& s) { (void)rs::expiry_report(s, 30); }},
      {"daily", [&day_range](db::Session& s) { (void)rs::daily_report(s, day_range).dump(); }},
  };
  const std::vector<Route> routes = {
      {"dashboard month", "/reports/dashboard?preset=month&date_from=" + month, dash("month", "2025-06", nullptr, {}, nullptr)},
      {"dashboard custom year", "/reports/dashboard?preset=custom&date_from=2025-01-01&date_to=2025-12-31",
       dash("custom", "2025-01-01", "2025-12-31", {}, nullptr)},
      {"dashboard year, category", "/reports/dashboard?preset=custom&date_from=2025-01-01&date_to=2025-12-31&category_id=7",
       dash("custom", "2025-01-01", "2025-12-31", 7, nullptr)},
      {"dashboard year, card", "/reports/dashboard?preset=custom&date_from=2025-01-01&date_to=2025-12-31&payment_method=card",
       dash("custom", "2025-01-01", "2025-12-31", {}, "card")},
      {"daily", "/reports/daily?date=" + day, rs::daily_queries(day_range)},
      // A day without sales: what any guarded report costs besides its statements.
      {"daily, empty day", "/reports/daily?date=2030-01-01", rs::daily_queries(tz::local_day_range("2030-01-01"))},
      {"returns-summary", "/reports/returns-summary?date=" + day + "&month=" + month,
       rs::returns_summary_queries(day_range, month_range)},
      {"cashiers", "/reports/cashiers?date=" + day + "&month=" + month, rs::cashiers_queries(day_range, month_range)},
      {"cashiers csv", "/reports/cashiers/export/csv?date=" + day + "&month=" + month,
       rs::cashiers_queries(day_range, month_range)},
      {"sales-insights", "/reports/sales-insights?date=" + day + "&month=" + month,
       rs::sales_insights_queries(day_range, month_range)},
      // A megabyte of text for a statement of 1.5 ms: the goal is 3 times its SQL.
      {"inventory", "/reports/inventory", rs::inventory_queries(), 3.0},
      {"expiry", "/reports/expiry?days=30", rs::expiry_queries(tz::utc_now(), 30)},
      {"employee-activity", "/reports/employee-activity", rs::employee_activity_queries()},
  };

  // The floor of the year dashboard: one joined pass over the year's lines, nothing but a count
  // and the sums of subtotals and quantities, on the same file and indexes.
  const auto year = ra::resolve_dashboard_period("custom", "2025-01-01", std::optional<std::string_view>("2025-12-31"));
  const std::vector<report_queries::Query> floor_pass = {report_queries::Query{
      "SELECT COUNT(*), SUM(ii.subtotal), SUM(ii.quantity) FROM invoices i CROSS JOIN invoice_items ii"
      " ON ii.invoice_id = i.id WHERE i.is_cancelled = 0 AND i.created_at >= :start AND i.created_at < :end",
      {{":start", report_queries::bound(year.start)}, {":end", report_queries::bound(year.end)}}}};

  std::size_t bytes = 0;
  Client root(port, ca, "");
  const double fixed = time_route(root, "/", &bytes);
  std::printf("%-28s %10s %10s %7s %10s\n", "route", "HTTPS ms", "SQL ms", "ratio", "bytes");
  std::printf("%-28s %10.2f %10s %7s %10zu\n", "GET / (fixed cost)", fixed, "-", "-", bytes);
  double year_https = 0;
  const char* only = std::getenv("ROUTE");  // one route's name: measure that route alone (for profiling)
  // Alone, the route would be measured while the backend still makes its start-up keys.
  if (only != nullptr) std::this_thread::sleep_for(std::chrono::seconds(4));
  for (const Route& r : routes) {
    if (only != nullptr && r.name != only) continue;
    const double sql = time_sql(session, r.statements);
    double https = 0;
    try {
      https = time_route(*client, r.target, &bytes);
    } catch (const std::exception& e) {
      std::printf("%-28s %10s %10.2f %7s   %s\n", r.name.c_str(), "failed", sql, "-", e.what());
      client = std::make_unique<Client>(port, ca, token);
      continue;
    }
    dump_answer(r.name, client->last_body);
    const bool fixed_cost = r.name == "daily, empty day";
    char above[40] = "";
    if (!fixed_cost && sql > 0 && https / sql > r.goal) std::snprintf(above, sizeof above, "   (above the %.1f goal)", r.goal);
    std::printf("%-28s %10.2f %10.2f %7.2f %10zu%s\n", r.name.c_str(), https, sql, sql > 0 ? https / sql : 0.0, bytes,
                fixed_cost ? "   (fixed cost: HTTPS minus SQL)" : above);
    if (r.name == "dashboard custom year") year_https = https;
    if (std::getenv("BREAKDOWN") != nullptr) {
      if (const auto build = builds.find(r.name); build != builds.end()) {
        std::printf("    built in this process: %.2f ms\n", median_of_runs([&] {
                      build->second(session);
                      session.close();
                    }));
      }
      for (std::size_t i = 0; i < r.statements.size(); ++i) {
        std::printf("    statement %zu: %.2f ms\n", i, time_sql(session, {r.statements[i]}));
      }
    }
  }
  const double floor_ms = time_sql(session, floor_pass);
  std::printf("%-28s %10s %10.2f %7s\n", "floor: one pass, year lines", "-", floor_ms, "-");
  std::printf("dashboard custom year / floor: %.2f%s\n", floor_ms > 0 ? year_https / floor_ms : 0.0,
              floor_ms > 0 && year_https / floor_ms > 2.0 ? "   (above the 2.0 goal)" : "   (goal <= 2.0)");

  if (only != nullptr) {
    // Repeats the one route for a profiler attached to the backend.
    const int repeat = std::getenv("REPEAT") != nullptr ? std::atoi(std::getenv("REPEAT")) : 0;
    for (const Route& r : routes) {
      for (int i = 0; r.name == only && i < repeat; ++i) client->get(r.target);
    }
    return 0;
  }
  // GET / while year-long dashboards run on two other connections.
  root_under_load(port, ca, token, "year dashboards", [&](int t) { return routes[1 + t].target; });
  std::printf("backend peak RSS: %ld KiB\n", peak_rss_kib(pid));
  return 0;
}

// The product routes over a catalog from generate-catalog, each next to its limit: the catalog
// service's own statements run directly on SQLite, every row stepped.
int catalog(unsigned short port, const std::string& ca, const std::string& file, const std::string& secret, int pid) {
  namespace ps = product_service;
  const std::string token = admin_token(secret);
  db::Engine engine(file, database::sqlite_connection_options());
  db::Session session = engine.session();
  const std::int64_t products = session.scalar<std::int64_t>("SELECT COUNT(*) FROM products");
  const std::int64_t listed = session.scalar<std::int64_t>("SELECT COUNT(*) FROM products WHERE is_active = 1");
  session.close();
  Client client(port, ca, token);
  // The service's statements take their one parameter by position.
  using Statements = std::vector<std::pair<std::string, std::optional<report_queries::Value>>>;
  const auto list = [](bool sellable_only, std::optional<std::int64_t> category) {
    const auto param = category ? std::optional<report_queries::Value>(*category) : std::nullopt;
    return Statements{{ps::build_extras_query(sellable_only, category.has_value()), param},
                      {ps::build_product_query(sellable_only, category.has_value()), param}};
  };
  const auto time_statements = [&session](const Statements& statements) {
    return median_of_runs([&] {
      std::int64_t rows = 0;
      for (const auto& [sql, param] : statements) {
        db::Statement st = session.prepare(sql);
        if (param) std::visit([&st](const auto& v) { st.bind(1, v); }, *param);
        while (st.step()) ++rows;
      }
      session.close();
    });
  };
  // A product with two extra barcodes, found by its second one: both barcode reads, the product
  // and its extra barcodes (one with an image too where the catalog is large enough).
  const int found = products >= 3 * 7 * 11 * 13 ? 3 * 7 * 11 * 13 : 3 * 7 * 11;
  const std::string code = catalog_extra_barcode(found, 1);
  const Statements lookup = {
      {product_service::detail::_main_barcode_lookup_sql(), code},
      {product_service::detail::_extra_barcode_lookup_sql(), code},
      {"SELECT " + models::select_list<models::Product>() + " FROM products WHERE id = ?", std::int64_t{found}},
      {product_service::detail::_product_barcodes_sql(), std::int64_t{found}}};
  struct Route {
    std::string name, target;
    Statements statements;
    double goal;
  };
  // Megabytes of text for statements of tens of milliseconds: the whole lists' goal is twice their SQL.
  const std::vector<Route> routes = {
      {"products", "/products", list(false, std::nullopt), 2.0},
      {"products, sellable only", "/products?sellable_only=true", list(true, std::nullopt), 2.0},
      {"products, category", "/products?category_id=7", list(false, 7), 3.0},
      {"products, category sellable", "/products?category_id=7&sellable_only=true", list(true, 7), 3.0},
      // A tenth of a millisecond, most of it the fixed cost of any request: no goal.
      {"product by barcode", "/products/barcode/" + code, lookup, 0.0},
  };
  std::printf("catalog: %lld products, %lld listed\n", static_cast<long long>(products), static_cast<long long>(listed));
  std::size_t bytes = 0;
  Client root(port, ca, "");
  const double fixed = time_route(root, "/", &bytes);
  std::printf("%-28s %10s %10s %7s %10s\n", "route", "HTTPS ms", "SQL ms", "ratio", "bytes");
  std::printf("%-28s %10.2f %10s %7s %10zu\n", "GET / (fixed cost)", fixed, "-", "-", bytes);
  const char* only = std::getenv("ROUTE");
  if (only != nullptr) std::this_thread::sleep_for(std::chrono::seconds(4));
  for (const Route& r : routes) {
    if (only != nullptr && r.name != only) continue;
    const double sql = time_statements(r.statements);
    const double https = time_route(client, r.target, &bytes);
    dump_answer(r.name, client.last_body);
    char above[40] = "";
    if (r.goal > 0 && sql > 0 && https / sql > r.goal) {
      std::snprintf(above, sizeof above, "   (above the %.1f goal)", r.goal);
    }
    std::printf("%-28s %10.2f %10.2f %7.2f %10zu%s\n", r.name.c_str(), https, sql, sql > 0 ? https / sql : 0.0, bytes,
                above);
    if (std::getenv("BREAKDOWN") != nullptr && r.target.rfind("/products/barcode", 0) != 0) {
      const bool sellable = r.target.find("sellable_only") != std::string::npos;
      const auto category =
          r.target.find("category_id") != std::string::npos ? std::optional<std::int64_t>(7) : std::nullopt;
      std::printf("    built in this process: %.2f ms\n", median_of_runs([&] {
                    (void)ps::list_products(session, category, sellable);
                    session.close();
                  }));
      for (std::size_t i = 0; i < r.statements.size(); ++i) {
        std::printf("    statement %zu: %.2f ms\n", i, time_statements({r.statements[i]}));
      }
    }
  }
  if (only != nullptr) {
    const int repeat = std::getenv("REPEAT") != nullptr ? std::atoi(std::getenv("REPEAT")) : 0;
    for (const Route& r : routes) {
      for (int i = 0; r.name == only && i < repeat; ++i) client.get(r.target);
    }
    return 0;
  }
  // GET / while two other connections load the whole list back to back: the list is read on the
  // read workers, so the loop keeps answering.
  root_under_load(port, ca, token, "whole lists", [](int) { return std::string("/products"); });
  std::printf("backend peak RSS: %ld KiB\n", peak_rss_kib(pid));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "generate" && (argc == 3 || argc == 4)) {
      if (argc == 4) g_invoices = std::stoi(argv[3]);
      return generate(argv[2]);
    }
    if (cmd == "run" && argc == 7) {
      return run(static_cast<unsigned short>(std::stoi(argv[2])), argv[3], argv[4], argv[5], std::stoi(argv[6]));
    }
    if (cmd == "generate-catalog" && (argc == 3 || argc == 4)) {
      if (argc == 4) g_catalog_products = std::stoi(argv[3]);
      return generate_catalog(argv[2]);
    }
    if (cmd == "catalog" && argc == 7) {
      return catalog(static_cast<unsigned short>(std::stoi(argv[2])), argv[3], argv[4], argv[5], std::stoi(argv[6]));
    }
    std::cerr << "usage: zentill_reports_bench generate <db> | run <port> <root_ca.pem> <db> <secret> <pid>"
                 " | generate-catalog <db> [products] | catalog <port> <root_ca.pem> <db> <secret> <pid>\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "reports bench: " << e.what() << "\n";
    return 1;
  }
}
