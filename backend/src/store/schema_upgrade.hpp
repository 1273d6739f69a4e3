#pragma once
// Start-up preparation of the database file: the missing tables are created and a file written by
// an earlier version is brought up to today's table shapes, in one transaction on one connection.
#include "framework/db/sqlite.hpp"

namespace zentill::schema_upgrade {

// What start-up runs: on one connection of the engine, creates the missing tables and, when
// `auto_apply_sqlite_compatibility` is set, upgrades an older file, then commits once. When the
// products table must be rebuilt, foreign-key enforcement is switched off before the transaction
// begins and switched on again after it ends, and the commit happens only if the rebuild left no
// dangling reference behind. On any failure everything is rolled back, the file stays as it was,
// and std::runtime_error is thrown with the reason.
void prepare_database(const db::Engine& engine, bool auto_apply_sqlite_compatibility);

}  // namespace zentill::schema_upgrade
