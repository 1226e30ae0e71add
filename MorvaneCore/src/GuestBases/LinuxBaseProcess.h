#pragma once

// The outside programs of the Linux base build (the decompressors, the archiver, the disk
// tools and the shipped build scripts): started without a shell, each argument one word.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace morvane {

struct LinuxBaseProgram {
    std::vector<std::string> argv; // the program's path first
    // Set (or replaced) in the inherited environment.
    std::map<std::string, std::string> environment;
    // Standard output into this file (created or truncated), else into `output` when
    // `captureOutput`, else inherited. Standard input is the null device.
    std::optional<std::filesystem::path> stdoutFile;
    bool captureOutput = false;
    // Standard error to the null device instead of inherited.
    bool quietErrors = false;
};

struct LinuxBaseProgramResult {
    int status = -1; // the exit status; 128 + the signal for a program killed by one
    std::string output;
};

// `bytes` as UTF-8, each invalid sequence replaced by U+FFFD.
std::string linuxBaseValidUTF8(std::string_view bytes);
// Without white space and line breaks at either end.
std::string linuxBaseTrimmed(std::string_view text);

// Runs the program to its end in this thread. Throws std::system_error when it cannot be
// started (or the output file not made).
LinuxBaseProgramResult runLinuxBaseProgramBlocking(const LinuxBaseProgram& program);

// The same on a thread of its own, so that a script running for minutes holds no executor.
boost::asio::awaitable<LinuxBaseProgramResult> runLinuxBaseProgram(LinuxBaseProgram program);

} // namespace morvane
