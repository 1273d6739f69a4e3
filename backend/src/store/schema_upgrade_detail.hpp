#pragma once
// The check and the upgrade step under prepare_database, for tests that drive them one by one.
#include "framework/db/sqlite.hpp"

namespace zentill::schema_upgrade::detail {

// True when start-up would change the file: a table is missing or, with the upgrade on, an
// upgrade step has work to do. Reads only.
bool _database_needs_changes(db::Connection& connection, bool auto_apply_sqlite_compatibility);

// Brings an older file up to date by additive steps (missing columns of products, invoices and
// sessions, missing indexes, the track_expiry backfill) and, where the products table is of the
// early shape, rebuilds it with every row and id kept. Runs inside the caller's write transaction
// on `connection`. A rebuild needs foreign-key enforcement switched off beforehand, since SQLite
// ignores the switch inside a transaction: without that it throws std::runtime_error and changes
// nothing further. Any failing statement throws; the caller rolls back.
void _ensure_sqlite_compatibility_schema(db::Connection& connection);

}  // namespace zentill::schema_upgrade::detail
