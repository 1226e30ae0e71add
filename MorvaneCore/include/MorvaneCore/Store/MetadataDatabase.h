#pragma once

// Opening the metadata store's database: the file (or a private in-memory database), brought up
// to date by the metadata migrations before it is handed out.

#include <filesystem>
#include <memory>

#include "MorvaneCore/Store/SQLite.h"

namespace morvane {

// Opens the database file at `path`, creating missing folders (0700) and the file (0600) first,
// then applies the migrations not yet recorded. Throws std::system_error when a folder or the
// file cannot be made and SQLiteError when SQLite cannot open the file or a migration fails; in
// each case what() is the underlying error text. ":memory:" gives the in-memory form.
std::shared_ptr<SQLiteDatabase> openMetadataDatabase(const std::filesystem::path& path);

// A private database in memory on one connection, migrated, gone when the last owner drops it.
std::shared_ptr<SQLiteDatabase> openInMemoryMetadataDatabase();

} // namespace morvane
