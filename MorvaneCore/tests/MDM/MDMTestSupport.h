#pragma once

// What the MDM tests share: running a real program (curl, openssl, plistutil, python3) with its
// output captured, and byte/text conversions.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace morvane::testing {

struct MDMProgramResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

inline std::string mdmTestReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void mdmTestWriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Runs `argv` with stdin from `stdinFile` (or /dev/null) and its output captured in files of
// `scratch`; waits for it to end. The programs run bound themselves (curl --max-time, python's
// own time-outs), so no deadline is kept here.
inline MDMProgramResult mdmRunProgram(const std::vector<std::string>& argv,
                                      const std::filesystem::path& scratch,
                                      const std::filesystem::path& stdinFile = "/dev/null") {
    static int runCounter = 0;
    const std::string stem = "run-" + std::to_string(::getpid()) + "-" + std::to_string(++runCounter);
    const auto outPath = scratch / (stem + ".out");
    const auto errPath = scratch / (stem + ".err");
    const pid_t child = ::fork();
    if (child == 0) {
        if (!std::freopen(stdinFile.c_str(), "rb", stdin) || !std::freopen(outPath.c_str(), "wb", stdout) ||
            !std::freopen(errPath.c_str(), "wb", stderr))
            ::_exit(126);
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    MDMProgramResult result;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = mdmTestReadFile(outPath);
    result.err = mdmTestReadFile(errPath);
    std::filesystem::remove(outPath);
    std::filesystem::remove(errPath);
    return result;
}

inline std::vector<std::uint8_t> mdmBytes(const std::string& text) {
    return {text.begin(), text.end()};
}
inline std::string mdmText(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

} // namespace morvane::testing
