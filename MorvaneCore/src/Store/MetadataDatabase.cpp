#include "MorvaneCore/Store/MetadataDatabase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "MorvaneCore/Store/MetadataSchema.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

bool entryExists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Creates the missing folders of `dir`, each 0700: they hold the store and, beside it, the
// transcripts and account data that other local users must not read. Folders that already
// exist are left as they are.
void createPrivateFolders(const fs::path& dir) {
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty() && !entryExists(p); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0) {
            if (errno == EEXIST) continue; // made meanwhile by someone else
            throw std::system_error(errno, std::generic_category(),
                                    "cannot create the folder " + it->string());
        }
        // mkdir's mode passes through the umask; the folder must end up exactly 0700.
        if (::chmod(it->c_str(), 0700) != 0)
            throw std::system_error(errno, std::generic_category(),
                                    "cannot restrict the folder " + it->string());
    }
}

// Creates the database file 0600 when it is missing. SQLite gives its write-ahead log and
// shared-memory files the main file's permissions, so they follow.
void createPrivateFile(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return;
        throw std::system_error(errno, std::generic_category(), "cannot create the file " + path.string());
    }
    int rc = ::fchmod(fd, 0600);
    int error = errno;
    ::close(fd);
    if (rc != 0)
        throw std::system_error(error, std::generic_category(), "cannot restrict the file " + path.string());
}

} // namespace

std::shared_ptr<SQLiteDatabase> openMetadataDatabase(const fs::path& path) {
    if (path == ":memory:") return openInMemoryMetadataDatabase();
    if (!path.empty()) {
        createPrivateFolders(path.parent_path());
        createPrivateFile(path);
    }
    auto database = SQLiteDatabase::open(path.string());
    metadataMigrator().migrate(*database);
    return database;
}

std::shared_ptr<SQLiteDatabase> openInMemoryMetadataDatabase() {
    auto database = SQLiteDatabase::openInMemory();
    metadataMigrator().migrate(*database);
    return database;
}

} // namespace morvane
