// The handle over a container process whose end, signals and deletion the test controls, with
// real pipes for its streams (the test holds the process's ends).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "MorvaneCore/Containers/ContainerizedProcessHandle.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Platform/Uptime.h"
#include "MorvaneCore/Process/ProcessError.h"
#include "Process/ProcessTestSupport.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace asio = boost::asio;

using HandleLines = std::vector<std::string>;

class ScriptedProcess final : public ContainerProcess {
public:
    std::int32_t id() const override { return 42; }
    asio::awaitable<std::optional<ProcessTermination>> exited() override {
        co_await ended.wait();
        std::lock_guard guard(lock);
        co_return end;
    }
    void signalGroupThenProcess(int signal) override {
        std::lock_guard guard(lock);
        signals.push_back(signal);
    }
    void remove() override { ++removals; }

    void finish(std::optional<ProcessTermination> how) {
        {
            std::lock_guard guard(lock);
            end = how;
        }
        ended.set();
    }

    std::mutex lock;
    std::optional<ProcessTermination> end;
    OneShotEvent ended;
    std::vector<int> signals;
    std::atomic<int> removals = 0;
};

struct Pipe {
    UniqueFd read, write;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read.reset(fds[0]);
            write.reset(fds[1]);
        }
    }
    void put(const std::string& bytes) const {
        ASSERT_EQ(::write(write.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
};

class ContainerizedHandle : public ::testing::Test {
protected:
    void SetUp() override {
        handle = ContainerizedProcessHandle::make(io.get_executor(), process,
                                                  {.stdinWrite = std::move(in.write),
                                                   .stdoutRead = std::move(out.read),
                                                   .stderrRead = std::move(err.read)});
    }
    // Lets the handle's reads and timers run for a while.
    void settle() {
        io.restart();
        io.run_for(std::chrono::milliseconds(50));
    }

    asio::io_context io;
    std::shared_ptr<ScriptedProcess> process = std::make_shared<ScriptedProcess>();
    Pipe in, out, err;
    std::shared_ptr<ContainerizedProcessHandle> handle;
};

TEST(StreamWriter, CutsChunksIntoLines) {
    struct Case {
        std::vector<std::string> chunks;
        HandleLines lines;
    };
    const std::vector<Case> cases{
        {{"done\nno newline"}, {"done", "no newline"}},
        {{"crlf\r\n", "two\r\r\n"}, {"crlf", "two\r"}},
        {{"spl", "it\n"}, {"split"}},
        {{"a\nb\nc\n"}, {"a", "b", "c"}},
        {{"\n"}, {""}},
        {{"cr at close\r"}, {"cr at close\r"}},
        {{"cr\r", "\nafter"}, {"cr", "after"}},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        LineStream stream;
        StreamWriter writer(stream);
        for (const auto& chunk : c.chunks)
            writer.write(chunk);
        writer.close();
        writer.close();
        EXPECT_EQ(runBounded(io, collect(stream)), c.lines) << c.chunks[0];
    }
}

TEST_F(ContainerizedHandle, DeliversOutputAndTheReportedEnd) {
    EXPECT_EQ(handle->processID(), 42);
    EXPECT_FALSE(handle->supportsHostCPUSampling());
    out.put("line one\npartial");
    err.put("warning\r\n");
    out.write.reset();
    err.write.reset();
    process->finish(ProcessTermination::exited(7));
    EXPECT_EQ(runBounded(io, collect(handle->stdoutLines())), (HandleLines{"line one", "partial"}));
    EXPECT_EQ(runBounded(io, collect(handle->stderrLines())), HandleLines{"warning"});
    // Any number of waits, by several callers, get the same answer.
    auto twice = [](std::shared_ptr<ProcessHandle> h) -> asio::awaitable<std::pair<int, int>> {
        const int first = co_await h->wait();
        const int second = co_await h->wait();
        co_return std::pair{first, second};
    };
    EXPECT_EQ(runBounded(io, twice(handle)), (std::pair{7, 7}));
    settle();
    EXPECT_EQ(process->removals, 1);
}

TEST_F(ContainerizedHandle, ALostEndIsMinusOneAndStillEndsTheOutput) {
    // Something the process left behind holds its output open and has written half a line.
    out.put("last words");
    process->finish(std::nullopt);
    EXPECT_EQ(runBounded(io, handle->wait()), -1);
    EXPECT_EQ(runBounded(io, collect(handle->stdoutLines())), HandleLines{"last words"});
    EXPECT_EQ(runBounded(io, collect(handle->stderrLines())), HandleLines{});
    settle();
    EXPECT_EQ(process->removals, 1);
}

TEST_F(ContainerizedHandle, ForceCloseEndsTheStreamsOfARunningProcess) {
    out.put("before\n");
    settle();
    handle->forceCloseStreams();
    EXPECT_EQ(runBounded(io, collect(handle->stdoutLines())), HandleLines{"before"});
    EXPECT_EQ(runBounded(io, collect(handle->stderrLines())), HandleLines{});
    settle();
    EXPECT_EQ(process->removals, 1);
    // A later end finds the streams finished.
    process->finish(ProcessTermination::exited(0));
    EXPECT_EQ(runBounded(io, handle->wait()), 0);
}

TEST_F(ContainerizedHandle, LastActivityMovesOnlyWithOutput) {
    const std::uint64_t prepared = handle->lastActivityNanos();
    EXPECT_LE(prepared, uptimeNanos());
    settle();
    EXPECT_EQ(handle->lastActivityNanos(), prepared);
    err.put("only on stderr\n");
    EXPECT_EQ(runBounded(io, handle->stderrLines().next()), std::optional<std::string>("only on stderr"));
    EXPECT_GT(handle->lastActivityNanos(), prepared);
    process->finish(ProcessTermination::exited(0));
    handle->forceCloseStreams();
}

TEST_F(ContainerizedHandle, WritesLinesToStdinAndRefusesThemOnceClosed) {
    runBounded(io, handle->writeLine("hello"));
    runBounded(io, handle->writeLine(""));
    handle->closeStdin();
    EXPECT_THROW(runBounded(io, handle->writeLine("late")), ProcessError);
    std::string got;
    char buffer[64];
    ssize_t n;
    while ((n = ::read(in.read.get(), buffer, sizeof buffer)) > 0)
        got.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(got, "hello\n\n");
    process->finish(ProcessTermination::exited(0));
    handle->forceCloseStreams();
}

} // namespace
} // namespace morvane
