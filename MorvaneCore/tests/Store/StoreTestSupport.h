#pragma once

// What the store's tests share: a temporary folder and the sqlite3 program, which shows a
// database file as another process sees it.

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "Support/TempDir.h"

namespace morvane::testing {

inline std::string sqliteCLI(const std::filesystem::path& db, const std::string& sql) {
    std::string cmd = "sqlite3 -batch '" + db.string() + "' \"" + sql + "\" 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 512> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p))
        out.append(buf.data(), n);
    ::pclose(p);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

} // namespace morvane::testing
