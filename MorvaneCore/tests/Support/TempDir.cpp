/*
 * Makes a uniquely named folder, reads and writes files in it by name, and deletes the whole tree
 * in the destructor.
 */
#include "TempDir.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace morvane::testing {

TempDir::TempDir(const std::string& prefix) : TempDir(prefix, std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::string& prefix, const std::filesystem::path& parent) {
    std::string templ = (parent / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the six X's in the string itself, so it needs a writable buffer, and `path`
    // is taken from it only afterwards.
    if (!::mkdtemp(templ.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + templ);
    path = templ;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // With an error code remove_all reports failures there instead of throwing out of the
    // destructor.
    std::filesystem::remove_all(path, ignored);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& content,
                                     std::filesystem::perms perms) const {
    const auto file = path / name;
    // The unnamed stream closes at the end of this statement, so the content is written before the
    // permissions change.
    std::ofstream(file, std::ios::binary) << content;
    std::filesystem::permissions(file, perms);
    return file;
}

std::string TempDir::read(const std::string& name) const {
    std::ifstream in(path / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

} // namespace morvane::testing
