// The entry of every test program: isolate the network first, while the process has one thread.

#include <gtest/gtest.h>

#include <cstdio>

#include "LoopbackNetwork.h"

int main(int argc, char** argv) {
    if (const auto error = morvane::testing::enterLoopbackOnlyNetwork(); !error.empty()) {
        std::fprintf(
            stderr,
            "The tests run in a network namespace with only loopback up, and it could not be made (%s). "
            "Run them as root, or where unprivileged user namespaces are allowed.\n",
            error.c_str());
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
