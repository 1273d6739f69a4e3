#pragma once
// Start-up preparation of the database file: the missing tables are created and a file written by
// an earlier version is brought up to today's table shapes, in one transaction on one connection.
#include "framework/db/sqlite.hpp"

namespace zentill::backend_app {

// True when the products table is of the early shape that only a rebuild mends: its barcode is
// declared NOT NULL, or its stock or min_stock is declared INTEGER. False without a products table.
bool _products_table_needs_rebuild(db::Connection& connection);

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

// What start-up runs: on one connection of the engine, creates the missing tables and, when
// `auto_apply_sqlite_compatibility` is set, upgrades an older file, then commits once. When the
// products table must be rebuilt, foreign-key enforcement is switched off before the transaction
// begins and switched on again after it ends, and the commit happens only if the rebuild left no
// dangling reference behind. On any failure everything is rolled back, the file stays as it was,
// and std::runtime_error is thrown with the reason.
void prepare_database(const db::Engine& engine, bool auto_apply_sqlite_compatibility);

}  // namespace zentill::backend_app
