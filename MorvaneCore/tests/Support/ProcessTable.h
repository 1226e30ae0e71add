#pragma once

// The processes of this machine as /proc lists them, with what the tests that look for a
// program's processes or reap the ones a killed program left behind need of each: its state and
// its parent.

#include <sys/types.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace morvane::testing {

struct ProcessEntry {
    pid_t pid = 0;
    char state = 0; // 'Z': it has ended and waits for its parent to reap it.
    pid_t parent = 0;
};

// A process that ends while the table is read may be missing from it.
inline std::vector<ProcessEntry> processTable() {
    namespace fs = std::filesystem;
    std::vector<ProcessEntry> table;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ends between the open and the read makes the read fail (ESRCH), which
        // the stream reports by throwing: it is then one that ended while the table was read.
        std::string content;
        try {
            std::ifstream stat(it->path() / "stat");
            content.assign(std::istreambuf_iterator<char>(stat), {});
        } catch (const std::exception&) {
            continue;
        }
        // The command's name comes in parentheses and may hold spaces and parentheses itself.
        const auto close = content.rfind(')');
        if (close == std::string::npos || close + 2 > content.size()) continue;
        std::istringstream rest(content.substr(close + 2));
        ProcessEntry entry;
        entry.pid = std::stoi(name);
        rest >> entry.state >> entry.parent;
        table.push_back(entry);
    }
    return table;
}

// The children of this process, orphans that were reparented to it included.
inline std::set<pid_t> childProcesses() {
    std::set<pid_t> children;
    const pid_t self = ::getpid();
    for (const ProcessEntry& process : processTable())
        if (process.parent == self) children.insert(process.pid);
    return children;
}

} // namespace morvane::testing
