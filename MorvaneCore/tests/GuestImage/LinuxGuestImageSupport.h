#pragma once

// What the programs that boot the Linux guest machine share: where the machine's folder is, and
// small file and process helpers.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Support/SourceTree.h"

namespace morvane::testing {

// How long a boot may take until the agent answers. Under the translator a guest boots in about 40 s
// on an idle machine, but several minutes on a two-core one that also runs the rest of the tests;
// the wait is for the agent, and only a guest that never answers should fail it.
inline constexpr int linuxGuestReadySeconds = 1200;

inline std::string linuxGuestReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string linuxGuestFirstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// The machine's folder: the one `tools/dev test` built and named, else where the recipe's script
// keeps it for this tree's agent (`agent`). Nothing when it is not built; `looked` says where.
inline std::optional<std::filesystem::path> linuxGuestImageFolder(const std::string& agent,
                                                                  std::string& looked) {
    std::filesystem::path folder;
    if (const char* named = std::getenv("MORVANE_LINUX_GUEST_MACHINE"); named && *named) {
        folder = named;
    } else {
        const std::string command =
            "'" + (sourceTree() / "guest/linux-vm/build.sh").string() + "' --path '" + agent + "'";
        if (FILE* out = ::popen(command.c_str(), "r")) {
            char line[4096];
            if (std::fgets(line, sizeof line, out)) folder = linuxGuestFirstLine(line);
            ::pclose(out);
        }
    }
    looked = folder.string();
    if (folder.empty() || !std::filesystem::exists(folder / "complete")) return std::nullopt;
    return folder;
}

// Runs a program to its end, without a shell; its exit status, -1 when it did not exit.
inline int linuxGuestRunProgram(const std::vector<std::string>& argv) {
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace morvane::testing
