/*
 * Turns the process's own environ into a map of names and values, turns such a map back into
 * NAME=value strings, and finds the home directory.
 */
#include "MorvaneCore/Process/Environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace morvane {

Environment engineEnvironment() {
    Environment env;
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* eq = std::strchr(*entry, '=');
        // The split is at the first '=', so "A=b=c" gives A the value "b=c"; an entry without '='
        // or with an empty name is skipped.
        if (!eq || eq == *entry) continue;
        // The first occurrence of a name is the one getenv() answers.
        env.emplace(std::string(static_cast<const char*>(*entry), eq), std::string(eq + 1));
    }
    return env;
}

std::vector<std::string> environmentEntries(const Environment& env) {
    std::vector<std::string> entries;
    entries.reserve(env.size());
    for (const auto& [name, value] : env)
        entries.push_back(name + "=" + value);
    return entries;
}

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() returns -1 when it has no limit to report, and 16384 bytes are used then.
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/";
}

} // namespace morvane
