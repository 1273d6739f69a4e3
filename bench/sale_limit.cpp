// A breakdown for the sale benchmark (not its limit: that is the raw-statement program): the
// project's own sale functions, through the same db layer, connection settings and durability,
// run directly on the file one sale after another, each with its own commit; no HTTP, no JSON.
//
//   zentill-sale-limit <database file> <seconds> <first user id> <users> <first product id> <products>
#include "store/database.hpp"
#include "services/sale/sale_service.hpp"
#include "services/sale/invoice_service.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

using namespace zentill;

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s <db> <seconds> <first user id> <users> <first product id> <products>\n", argv[0]);
    return 2;
  }
  const db::Engine engine = database::make_engine(database::sqlite_url_for(argv[1]));
  const db::SessionOpener open = engine.opener();
  const double seconds = std::atof(argv[2]);
  const std::int64_t first_user = std::atoll(argv[3]), users = std::atoll(argv[4]);
  const std::int64_t first_product = std::atoll(argv[5]), products = std::atoll(argv[6]);

  std::vector<models::User> cashiers;
  {
    db::Session s = engine.session();
    for (std::int64_t i = 0; i < users; ++i) cashiers.push_back(*models::find<models::User>(s, first_user + i));
  }
  std::mt19937_64 random(42);
  std::uniform_int_distribution<std::int64_t> pick(0, products - 1);

  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::int64_t sales = 0;
  while (std::chrono::steady_clock::now() < end) {
    schemas::InvoiceCreate in;
    for (int k = 0; k < 3; ++k) in.items.push_back({first_product + pick(random), 1.0, 0.0});
    const models::User& user = cashiers[sales % cashiers.size()];
    db::Session s = engine.session();
    const auto sale = sale_service::record_sale(s, user, in);
    (void)sale_service::invoice_details_enabled(open);
    if (!invoice_service::load_invoice(s, sale.invoice_id)) return 1;
    ++sales;
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f\n", static_cast<double>(sales) / elapsed);
  return 0;
}
