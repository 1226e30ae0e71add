#pragma once

// A test fixture that runs Python's cbor2 (Debian's python3-cbor2), an independent CBOR
// implementation, over bytes we wrote, and gives back what it printed.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace morvane {

class CBORPeer : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("cbor-peer-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs a Python script with `input` in the file named by argv[1]; returns its stdout.
    std::string runPython(const std::string& script, const std::vector<std::uint8_t>& input = {}) {
        const auto scriptPath = dir_ / "peer.py";
        const auto inputPath = dir_ / "input.cbor";
        std::ofstream(scriptPath) << script;
        std::ofstream(inputPath, std::ios::binary)
            .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
        // Debian's interpreter, the one its python3-cbor2 package installs into (a python3 earlier
        // on PATH may be another installation without it).
        const std::string command =
            "/usr/bin/python3 " + scriptPath.string() + " " + inputPath.string() + " 2>&1";
        std::string out;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return "popen failed";
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe))
            out.append(buf, n);
        const int status = ::pclose(pipe);
        EXPECT_EQ(status, 0) << out;
        return out;
    }

    std::filesystem::path dir_;
};

} // namespace morvane
