#pragma once
// The catalog API: products and their barcodes (prefix /products) and categories (prefix
// /categories).
#include "framework/http/router.hpp"

namespace zentill::routers {

// GET /products/alerts, /products/setup-candidates, /products/generate-barcode,
// /products/barcode/{barcode}, /products; POST /products, /products/{id}/prepare-for-sale,
// /products/{id}/printable-barcode, /products/{id}/barcodes; PUT and DELETE /products/{id};
// DELETE /products/{id}/barcodes/{barcode_id}.
void register_products_routes(http::Router& router);

// GET and POST /categories.
void register_categories_routes(http::Router& router);

}  // namespace zentill::routers
