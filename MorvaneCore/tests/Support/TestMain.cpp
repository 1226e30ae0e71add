// The entry of every test program: isolate the network first, while the process has one thread.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "LoopbackNetwork.h"
#include "SourceTree.h"

namespace {

// The code CTest is told means "skipped" (SKIP_RETURN_CODE), the one Automake uses.
constexpr int skippedExitCode = 77;

} // namespace

int main(int argc, char** argv) {
    // A test that runs this program again as a helper keeps it in its own isolated network: an X
    // server's abstract socket is seen only inside the network namespace that made it, and a
    // client outside falls back to the socket file, which a server started meanwhile in yet
    // another namespace can take over.
    const bool inheritsNetwork = std::getenv("MORVANE_TEST_HELPER_IN_PARENT_NETWORK") != nullptr;
    if (const auto error = inheritsNetwork ? std::string() : morvane::testing::enterLoopbackOnlyNetwork();
        !error.empty()) {
        std::fprintf(
            stderr,
            "The tests run in a network namespace with only loopback up, and it could not be made (%s). "
            "Run them as root, or where unprivileged user namespaces are allowed.\n",
            error.c_str());
        return 1;
    }
    // An engine puts its login shell's search path before the one it was given, so the machine's
    // own folders (and any agent CLI installed there) would come before those a test gives. The
    // program's login shell gives none; a helper run of a test that sets up a login shell of its
    // own keeps the SHELL it was given.
    if (std::getenv("MORVANE_TEST_HELPER_KEEPS_SHELL") == nullptr)
        ::setenv("SHELL", morvane::testing::testLoginShell().c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // CTest runs one suite per process: a suite whose every case skipped (as root, the cases
    // about file modes; the cases that run only as another program's helper) is reported as
    // skipped, and any other by its result.
    const auto& unit = *::testing::UnitTest::GetInstance();
    if (result == 0 && unit.test_to_run_count() > 0 && unit.skipped_test_count() == unit.test_to_run_count())
        return skippedExitCode;
    return result;
}
