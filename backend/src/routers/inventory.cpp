/*
 * Maps the /inventory URLs onto the inventory service for the read-only screens and onto the
 * stocktaking service for stock counts. Handlers turn query, path and body into typed values, call
 * the service with the request's database session and answer in JSON. Checked query parameters
 * share one Issues list, raised before their values are used, so a client sees its mistakes
 * together. The count routes that write make their change first and then answer through
 * stock_count_answer, as the detail route does.
 */
#include "routers/inventory.hpp"

#include "framework/http/response.hpp"
#include "framework/records/record.hpp"
#include "store/models.hpp"
#include "routers/deps.hpp"
#include "schemas/purchasing_schemas.hpp"
#include "services/stock/inventory_service.hpp"
#include "services/stock/stocktaking_service.hpp"
#include "framework/time/zone.hpp"

#include <string>

namespace zentill::routers {

namespace {

using records::Issues;

// A local day of the ledger's filters; text that names no date is refused at its own parameter.
std::optional<tz::TimeRange> day_param(http::Request& req, Issues& issues, std::string_view name) {
  const auto text = deps::query_text(req, name);
  if (!text || text->empty()) return std::nullopt;
  try {
    return tz::local_day_range(*text);
  } catch (const tz::DateTextError&) {
    // Collected instead of thrown, so the remaining parameters are still checked. The nullopt
    // returned next looks just like an absent bound, so the caller has to raise the issues before
    // it builds its filter.
    issues.add("date_parsing", records::Json::array({"query", name}), "Input should be a valid date", *text);
    return std::nullopt;
  }
}

// Builds the whole overview and keeps its items array. The return by value matters: the overview
// is a temporary that is gone when this function ends, so a reference into it would dangle.
http::Json stock_items(http::Request& req) { return inventory_service::build_inventory_overview(req.db())["items"]; }

namespace counts = stocktaking_service;

}  // namespace

void register_inventory_routes(http::Router& router) {
  router.get("/inventory/overview", deps::guarded(deps::require_manager, [](http::Request& req, const models::User&) {
               return http::json_response(inventory_service::build_inventory_overview(req.db()));
             }));

  router.get("/inventory/stock", deps::guarded(deps::require_manager, [](http::Request& req, const models::User&) {
               return http::json_response(stock_items(req));
             }));

  router.get("/inventory/low-stock", deps::guarded(deps::require_manager, [](http::Request& req, const models::User&) {
               http::Json out = http::Json::array();
               for (auto& item : stock_items(req)) {
                 // The status is compared before the move, since a moved-from row can no longer be
                 // relied on. The rows belong to this loop's own array, so moving them out harms
                 // no one; with no match the answer is an empty array.
                 if (item["status"] == "low" || item["status"] == "out") out.push_back(std::move(item));
               }
               return http::json_response(out);
             }));

  router.get("/inventory/batches", deps::guarded(deps::require_manager, [](http::Request& req, const models::User&) {
               Issues issues;
               const auto product_id = deps::query(req, issues, "product_id", records::nullable(records::integer()), std::nullopt);
               const auto limit = deps::query(req, issues, "limit", records::integer(), 500);
               // Has to stay ahead of the dereferences below, which count on both parameters
               // having been accepted. For product_id the outer layer is that acceptance, the
               // inner one whether a product was named at all.
               issues.raise_if_any();
               return http::json_response(inventory_service::build_batches_overview(req.db(), *product_id, *limit));
             }));

  router.get("/inventory/movements", deps::guarded(deps::require_manager, [](http::Request& req, const models::User&) {
               Issues issues;
               inventory_service::MovementFilter filter;
               const auto product_id = deps::query(req, issues, "product_id", records::nullable(records::integer()), std::nullopt);
               const auto type = deps::query(req, issues, "movement_type", records::nullable(records::text()), std::nullopt);
               const auto from = day_param(req, issues, "date_from");
               const auto to = day_param(req, issues, "date_to");
               const auto limit = deps::query(req, issues, "limit", records::integer(), 300);
               issues.raise_if_any();
               filter.product_id = *product_id;
               filter.movement_type = *type;
               // The range runs from the start of the first day to the end of the last: date_from
               // and date_to both 2024-03-05 cover that whole local day. A missing side leaves the
               // filter's own default.
               if (from) filter.from = from->start;
               if (to) filter.to = to->end;
               filter.limit = *limit;
               return http::json_response(inventory_service::build_stock_movements(req.db(), filter));
             }));

  router.get("/inventory/near-expiry", deps::guarded(deps::require_manager, [](http::Request& req, const models::User&) {
               Issues issues;
               const std::int64_t bound = inventory_service::max_near_expiry_days();
               // The service's bound applies on both sides, so negative days are accepted too:
               // were it 1000, -5 would pass and 1001 would be refused with the message built
               // here. Without the parameter, 30 is used.
               const auto days = deps::query(req, issues, "days",
                   records::integer().between(-bound, bound,
                                              "days must lie between " + std::to_string(-bound) + " and " +
                                                  std::to_string(bound)),
                   30);
               issues.raise_if_any();
               return http::json_response(inventory_service::build_near_expiry(req.db(), *days));
             }));

  // Stock counts. Every route that writes holds the write lock from before its first read.
  router.get("/inventory/counts", deps::guarded(deps::require_manager, [](http::Request& req, const models::User&) {
               return http::json_response(counts::list_stock_counts(req.db()));
             }));

  router.post("/inventory/counts",
              deps::writing(deps::require_manager, deps::body_of(schemas::StockCountCreate::record),
                            [](http::Request& req, const models::User& user, const schemas::StockCountCreate& in) {
                              // create_stock_count is an argument here, so the count has been
                              // written before deps::committed is entered; its result tells
                              // stock_count_answer which count to read.
                              return deps::committed(req, counts::stock_count_answer, counts::create_stock_count(req.db(), in, user.id));
                            }));

  router.get("/inventory/counts/{count_id}",
             deps::guarded(deps::require_manager, [](http::Request& req, const models::User&) {
               return http::json_response(counts::stock_count_answer(req.db(), deps::path_id(req, "count_id")));
             }));

  router.put("/inventory/counts/{count_id}",
             deps::writing(deps::require_manager, deps::id_and_body("count_id", schemas::StockCountUpdate::record),
                           [](http::Request& req, const models::User&, const auto& in) {
                             counts::update_stock_count(req.db(), in.id, in.body);
                             return deps::committed(req, counts::stock_count_answer, in.id);
                           }));

  router.post("/inventory/counts/{count_id}/submit",
              deps::writing(deps::require_manager, [](http::Request& req, const models::User&) {
                const auto id = deps::path_id(req, "count_id");
                counts::submit_stock_count(req.db(), id);
                return deps::committed(req, counts::stock_count_answer, id);
              }));

  router.post("/inventory/counts/{count_id}/approve",
              deps::writing(deps::require_manager, [](http::Request& req, const models::User& user) {
                const auto id = deps::path_id(req, "count_id");
                // Unlike submit, approval hands on the user's id, so the service is told who
                // approved.
                counts::approve_stock_count(req.db(), id, user.id);
                return deps::committed(req, counts::stock_count_answer, id);
              }));
}

}  // namespace zentill::routers
