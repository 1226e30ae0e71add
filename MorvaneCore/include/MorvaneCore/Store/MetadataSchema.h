#pragma once

// The metadata store's schema: its named migrations, in the order they run. Files written by
// earlier builds must keep opening, so identifiers are never reused or reordered and a schema
// change only ever appends a migration.

#include "MorvaneCore/Store/SQLite.h"

namespace morvane {

// A migrator holding every migration of the metadata store, in order.
SQLiteMigrator metadataMigrator();

// Registers the metadata store's migrations, in order, on `migrator`.
void registerMetadataMigrations(SQLiteMigrator& migrator);

} // namespace morvane
