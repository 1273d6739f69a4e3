#pragma once
// The allocation read and the select-list counting shared by the inventory, its views and returns.
#include <string>
#include <string_view>

namespace zentill::inventory_service::detail {

// The one read of allocation: a product's batches that hold stock, in the order they are taken.
const std::string& _allocation_batches_sql();

// The number of columns in a select list ("a.id, a.name" is 2): where a joined row's further
// columns begin.
int _column_count(std::string_view select_list);

}  // namespace zentill::inventory_service::detail
