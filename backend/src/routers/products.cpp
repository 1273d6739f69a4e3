/*
 * Maps the product and category routes onto the catalog services. Each route names who may call
 * it: reading products and categories needs a signed-in user, while changes, alerts and barcode
 * tools need a manager. Reads go through guarded; routes that change data go through writing.
 * Handlers convert path, query and body values, then leave the rules to the service. After most
 * product changes the answer is built afresh from the product's id, while removals answer with a
 * plain ok.
 */
#include "routers/products.hpp"

#include "framework/db/sqlite.hpp"
#include "framework/http/response.hpp"
#include "framework/records/record.hpp"
#include "store/models.hpp"
#include "routers/deps.hpp"
#include "schemas/catalog_schemas.hpp"
#include "services/catalog/barcode_service.hpp"
#include "services/catalog/product_service.hpp"

namespace zentill::routers {

namespace {

using records::Issues;

using deps::writing;

// An answer whose JSON text the service wrote.
http::Response json_text(std::string text) { return http::text_response(std::move(text), 200, "application/json"); }

}  // namespace

void register_products_routes(http::Router& router) {
  router.get("/products/alerts", deps::guarded(deps::require_manager, [](http::Request& req, const models::User&) {
               return http::json_response(product_service::product_alerts(req.db()));
             }));

  router.get("/products/setup-candidates",
             deps::guarded(deps::require_manager, [](http::Request& req, const models::User&) {
               // Collects the problems of every parameter so that one answer can report them all.
               // The values may be dereferenced only after raise_if_any, because a parameter that
               // failed to parse has none.
               Issues issues;
               // There are two layers of optional here: the outer one says whether parsing worked,
               // and the inner one is empty when q was not given. So *q can itself be empty, and
               // the service must accept that.
               const auto q = deps::query(req, issues, "q", records::nullable(records::text()), std::nullopt);
               // Without the parameter the limit is 12. This call sets no range, so a bound on
               // larger or negative numbers is not applied at this point.
               const auto limit = deps::query(req, issues, "limit", records::integer(), 12);
               issues.raise_if_any();
               return http::json_response(product_service::setup_candidates(req.db(), *q, *limit));
             }));

  router.get("/products/generate-barcode",
             deps::guarded(deps::require_manager, [](http::Request& req, const models::User&) {
               return http::json_response({{"barcode", barcode_service::generate_unique_ean13(req.db())}});
             }));

  router.get("/products/barcode/{barcode}",
             deps::guarded(deps::get_current_user, [](http::Request& req, const models::User&) {
               // The service returns finished JSON text. Passing it to json_response would encode
               // it a second time, as one quoted string, so it goes out through json_text.
               return json_text(product_service::find_by_barcode(req.db(), deps::path_text(req, "barcode")));
             }));

  router.get("/products", deps::guarded(deps::get_current_user, [](http::Request& req, const models::User&) {
               Issues issues;
               // An absent category_id reaches the service as an empty optional, not as 0, which
               // keeps "no category given" apart from a real id.
               const auto category =
                   deps::query(req, issues, "category_id", records::nullable(records::integer()), std::nullopt);
               const auto sellable = deps::query(req, issues, "sellable_only", records::boolean(), false);
               issues.raise_if_any();
               return json_text(product_service::list_products(req.db(), *category, *sellable));
             }));

  router.post("/products", writing(deps::require_manager, deps::body_of(schemas::ProductCreate::record),
                                   [](http::Request& req, const models::User&, const schemas::ProductCreate& in) {
                                     // Arguments are evaluated before the call, so the product is
                                     // created before committed starts. The result of
                                     // create_product takes the place that in.id has in the update
                                     // routes.
                                     return deps::committed(req, product_service::product_answer, product_service::create_product(req.db(), in));
                                   }));

  router.post("/products/{product_id}/prepare-for-sale",
              writing(deps::require_manager, deps::id_and_body("product_id", schemas::ProductPrepareForSale::record),
                      [](http::Request& req, const models::User&, const auto& in) {
                        // id_and_body has already joined the path id and the parsed body into one
                        // value, so the handler is not entered with only one of them valid. A
                        // throw from the service skips the answer below.
                        product_service::prepare_for_sale(req.db(), in.id, in.body);
                        return deps::committed(req, product_service::product_answer, in.id);
                      }));

  router.post("/products/{product_id}/printable-barcode",
              deps::guarded(deps::require_manager, [](http::Request& req, const models::User&) {
                // Uses the path_id form without Issues: with a single parameter there is nothing
                // to collect.
                return http::json_response(product_service::printable_barcode(req.db(), deps::path_id(req, "product_id")));
              }));

  router.post("/products/{product_id}/barcodes", writing(deps::require_manager, [](http::Request& req,
                                                                                   const models::User&) {
                Issues issues;
                const auto id = deps::path_id(req, issues, "product_id");
                // The barcode comes from the query, not from a body, and has no default, unlike
                // the optional filters of the list routes.
                const auto barcode = deps::query(req, issues, "barcode", records::text());
                issues.raise_if_any();
                product_service::add_extra_barcode(req.db(), *id, *barcode);
                return deps::committed(req, product_service::product_answer, *id);
              }));

  router.del("/products/{product_id}/barcodes/{barcode_id}",
             writing(deps::require_manager, [](http::Request& req, const models::User&) {
               Issues issues;
               const auto id = deps::path_id(req, issues, "product_id");
               const auto barcode_id = deps::path_id(req, issues, "barcode_id");
               issues.raise_if_any();
               // Both ids are passed on, so the service can tie the barcode to the product named
               // in the path.
               product_service::delete_extra_barcode(req.db(), *id, *barcode_id);
               return http::json_response({{"ok", true}});
             }));

  router.put("/products/{product_id}",
             writing(deps::require_manager, deps::id_and_body("product_id", schemas::ProductUpdate::record),
                     [](http::Request& req, const models::User&, const auto& in) {
                       // The answer is built from the id after the update, so it shows the stored
                       // product and not an echo of the body.
                       product_service::update_product(req.db(), in.id, in.body);
                       return deps::committed(req, product_service::product_answer, in.id);
                     }));

  router.del("/products/{product_id}", writing(deps::require_manager, [](http::Request& req, const models::User&) {
               product_service::retire_product(req.db(), deps::path_id(req, "product_id"));
               return http::json_response({{"ok", true}});
             }));
}

void register_categories_routes(http::Router& router) {
  // A read: the store type's categories were seeded where the store was made or its type changed
  // (and, for a file that lacks them, when the program started).
  router.get("/categories", deps::guarded(deps::get_current_user, [](http::Request& req, const models::User&) {
               // Starts as an array, so a store without categories answers [] and not null.
               http::Json list = http::Json::array();
               for (const auto& category : product_service::list_categories(req.db())) {
                 list.push_back(schemas::category_out(category));
               }
               return http::json_response(list);
             }));

  router.post("/categories", writing(deps::require_manager, deps::body_of(schemas::CategoryCreate::record),
                                     [](http::Request& req, const models::User&, const schemas::CategoryCreate& in) {
                // Only these three fields come from the body; the others keep the model's
                // defaults. The answer is made from the same object after the insert, so this
                // route needs no second read.
                models::Category c;
                c.name = in.name;
                c.icon = in.icon;
                c.color = in.color;
                models::insert(req.db(), c);
                return http::json_response(schemas::category_out(c));
              }));
}

}  // namespace zentill::routers
