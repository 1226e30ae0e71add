/*
 * Builds the variable map used to display host commands: a fixed list of names is copied from the
 * process environment, and the working directory is then laid over PWD. The one-argument overload
 * reads the real environment first; the other takes the map as given.
 */
#include "MorvaneAppRules/HostDisplayEnvironment.h"

#include <algorithm>
#include <cctype>

// Declares `environ` with C linkage, which a plain declaration here would clash with wherever
// the header comes first.
#include <unistd.h>

namespace morvane::HostCommandSummary {

// Matches anywhere in the name and in either case, so github_token is caught, and so is MONKEY.
bool namesSecret(std::string_view name) {
    std::string upper(name);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (std::string_view word : {"KEY", "TOKEN", "SECRET", "PASSWORD", "AUTH", "CREDENTIAL"})
        if (upper.find(word) != std::string::npos) return true;
    return false;
}

Environment hostDisplayEnvironment(const std::optional<std::string>& workingDirectory,
                                   const Environment& processEnvironment) {
    Environment shown;
    for (std::string_view name : displayVariableNames) {
        if (namesSecret(name)) continue; // the list never grows a secret by mistake
        if (const auto it = processEnvironment.find(name); it != processEnvironment.end())
            shown.emplace(it->first, it->second);
    }
    // Runs after the copy so that the given directory replaces the PWD of this process.
    if (workingDirectory && !workingDirectory->empty()) shown.insert_or_assign("PWD", *workingDirectory);
    return shown;
}

Environment hostDisplayEnvironment(const std::optional<std::string>& workingDirectory) {
    return hostDisplayEnvironment(workingDirectory, processEnvironment());
}

Environment processEnvironment() {
    Environment env;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view item(*entry);
        // Splitting at the first '=' keeps later ones in the value: A=b=c gives A and b=c. Entries
        // without a name are dropped.
        const auto eq = item.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        env.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
    }
    return env;
}

} // namespace morvane::HostCommandSummary
