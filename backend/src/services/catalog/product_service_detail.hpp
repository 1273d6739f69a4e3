#pragma once
// The barcode reads of the catalog, for the tests that check their query plans.
#include <string>

namespace zentill::product_service::detail {

// The read of one product's extra barcodes (its one parameter, the product id).
const std::string& _product_barcodes_sql();

// The two reads of find_sellable_product_id (one parameter, the barcode): by main barcode, then by
// extra barcode.
const char* _main_barcode_lookup_sql();
const char* _extra_barcode_lookup_sql();

}  // namespace zentill::product_service::detail
