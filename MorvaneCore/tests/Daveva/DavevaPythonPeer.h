#pragma once

// The Daveva tests' independent peer: one run of the system's python3 (with its cryptography and
// cbor2 packages) over a script and an input file, one line of answer per line of input, and
// the hex form both sides exchange bytes in.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "../Support/TempDir.h"

namespace morvane::testing {

inline std::string davevaHex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes.size());
    for (std::uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

inline std::vector<std::uint8_t> davevaUnhex(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The lines the script printed for `input` (its path is the script's first argument); a run
// that did not exit 0 answers one line "exit <status>: <standard error>".
inline std::vector<std::string> davevaPythonRun(const std::string& script, const std::string& input) {
    TempDir dir("morvane-daveva-peer");
    const auto scriptFile = dir.write("peer.py", script);
    const auto inputFile = dir.write("input.txt", input);
    const auto outputFile = dir.path / "output.txt";
    const auto errorFile = dir.path / "error.txt";
    const std::string command = "/usr/bin/python3 '" + scriptFile.string() + "' '" + inputFile.string() +
                                "' > '" + outputFile.string() + "' 2> '" + errorFile.string() + "'";
    const int status = std::system(command.c_str());
    if (status != 0) return {"exit " + std::to_string(status) + ": " + dir.read("error.txt")};
    std::vector<std::string> lines;
    std::istringstream output(dir.read("output.txt"));
    for (std::string line; std::getline(output, line);)
        lines.push_back(line);
    return lines;
}

} // namespace morvane::testing
