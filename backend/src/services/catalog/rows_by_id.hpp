#pragma once
// Loading the rows a screen needs with one query per relation over a set of ids, never one per
// line: the ids travel as one JSON array parameter (json_each), whatever their number.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/db/sqlite.hpp"
#include "store/models.hpp"

namespace zentill::rows_by_id {

// "[1,2,3]": the one parameter of an IN (SELECT value FROM json_each(?)) test.
inline std::string id_array(const std::set<std::int64_t>& ids) {
  std::string out = "[";
  for (const auto id : ids) {
    if (out.size() > 1) out += ',';
    out += std::to_string(id);
  }
  return out + "]";
}

// The rows of T whose `column` is one of `ids` (plus `extra`, an SQL condition without
// parameters), in id order.
template <class T>
std::vector<T> where_in(db::Session& session, std::string_view column, const std::set<std::int64_t>& ids,
                        std::string_view extra = {}) {
  std::vector<T> out;
  if (ids.empty()) return out;
  std::string sql = "SELECT " + models::select_list<T>() + " FROM " + std::string(T::kTable) + " WHERE " +
                    std::string(column) + " IN (SELECT value FROM json_each(?))";
  if (!extra.empty()) sql += " AND " + std::string(extra);
  sql += " ORDER BY id";
  for (const db::Row& row : session.query(sql, id_array(ids))) out.push_back(models::read_row<T>(row));
  return out;
}

// The rows of T with these ids, by id.
template <class T>
std::map<std::int64_t, T> by_id(db::Session& session, const std::set<std::int64_t>& ids, std::string_view extra = {}) {
  std::map<std::int64_t, T> out;
  for (auto& row : where_in<T>(session, "id", ids, extra)) {
    const auto id = row.id;
    out.emplace(id, std::move(row));
  }
  return out;
}

}  // namespace zentill::rows_by_id
