#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <ostream>

#include <boost/asio/io_context.hpp>

#include "MorvaneCore/Process/ChildProcess.h"
#include "MorvaneCore/Process/DescendantProcesses.h"
#include "MorvaneCore/Process/HostProcessTable.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "ProcessTestSupport.h"

namespace morvane {
namespace asio = boost::asio;

namespace {

using testing::runBounded;
using testing::waitUntilGone;

using PIDs = std::vector<std::int32_t>;

struct TreeCase {
    const char* name;
    friend void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }
    std::vector<ProcessTableEntry> table;
    std::int32_t of;
    PIDs descendants;
};

class ProcessHostTableTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(ProcessHostTableTree, DescendantsBreadthFirstInTableOrder) {
    EXPECT_EQ(HostProcessTable::descendants(GetParam().table, GetParam().of), GetParam().descendants);
}

INSTANTIATE_TEST_SUITE_P(
    Process, ProcessHostTableTree,
    ::testing::Values(
        TreeCase{"EmptyTable", {}, 1, {}}, TreeCase{"NoChildren", {{1, 0}, {2, 1}}, 2, {}},
        TreeCase{"MissingID", {{1, 0}, {2, 1}}, 99, {}},
        // 10 has children 12 and 11 (table order), 12 has 13, 11 has 14: level by level.
        TreeCase{"BreadthFirst", {{12, 10}, {13, 12}, {11, 10}, {14, 11}, {10, 1}}, 10, {12, 11, 13, 14}},
        TreeCase{"CycleVisitsEachOnce", {{2, 1}, {3, 2}, {1, 3}}, 1, {2, 3}},
        TreeCase{"SelfParentNeverIncluded", {{5, 5}, {6, 5}}, 5, {6}}),
    [](const auto& info) { return info.param.name; });

TEST(ProcessHostTable, SnapshotHoldsThisProcessWithItsParent) {
    const auto table = HostProcessTable::snapshot();
    const auto self =
        std::find_if(table.begin(), table.end(), [](const auto& e) { return e.pid == ::getpid(); });
    ASSERT_NE(self, table.end());
    EXPECT_EQ(self->ppid, ::getppid());
    EXPECT_EQ(HostProcessTable::entry(::getpid()), *self);
}

TEST(ProcessHostTable, RealChildrenAreFoundAndPinned) {
    asio::io_context io;
    InMemorySettingsStore settings;
    const auto child = ChildProcess::launch(
        {.executable = "/bin/sh", .args = {"-c", "sleep 300 & echo $!; wait $!"}, .cwd = "/"},
        io.get_executor(), settings);
    const pid_t grandchild = std::stoi(runBounded(io, child->stdoutLines().next()).value());

    EXPECT_EQ(hostDescendantPIDs(child->processID()), PIDs{grandchild});
    EXPECT_TRUE(hostDescendantPIDs(grandchild).empty()) << "a process without children";
    EXPECT_TRUE(hostDescendantPIDs(0x7ffffff0).empty()) << "an id missing from the table";

    const DescendantProcesses pinned = DescendantProcesses::of(child->processID());
    EXPECT_EQ(pinned.pids(), PIDs{grandchild});
    pinned.signal(SIGKILL);
    EXPECT_TRUE(waitUntilGone(grandchild));
    EXPECT_EQ(runBounded(io, child->wait()), 137) << "the shell reports its child's SIGKILL as 128 + 9";
}

} // namespace
} // namespace morvane
