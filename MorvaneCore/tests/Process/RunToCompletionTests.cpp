#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "MorvaneCore/Process/RunToCompletion.h"
#include "ProcessTestSupport.h"

namespace morvane {
using namespace std::chrono_literals;

namespace {

using testing::isRunning;
using testing::waitUntilGone;

RunToCompletionSpec sh(const std::string& script) {
    return {
        .path = "/bin/sh", .argv = {"sh", "-c", script}, .environment = {"PATH=/usr/bin:/bin"}, .cwd = "/"};
}

// The bytes as written, CRs and a missing last newline included, and how the child ended in
// the process area's one convention (the signal's number, marked as a signal).
TEST(ProcessRunToCompletion, CapturesBothStreamsAsWrittenAndHowTheChildEnded) {
    const CompletedRun exited = runToCompletion(sh("printf 'a\\r\\nb'; printf err >&2; exit 3"));
    EXPECT_EQ(exited.spawnError, 0);
    EXPECT_EQ(exited.end, CompletedRun::End::exited);
    EXPECT_EQ(exited.termination, ProcessTermination::exited(3));
    EXPECT_EQ(exited.stdout, "a\r\nb");
    EXPECT_EQ(exited.stderr, "err");

    const CompletedRun killed = runToCompletion(sh("kill -9 $$"));
    EXPECT_EQ(killed.termination, ProcessTermination::killed(SIGKILL));

    RunToCompletionSpec missing = sh("true");
    missing.path = "/nonexistent/morvane-no-such-tool";
    EXPECT_EQ(runToCompletion(missing).spawnError, ENOENT);
}

// The time-out and a stop request end the child's whole group, and a leftover that holds the
// pipes open bounds the run only by the drain.
TEST(ProcessRunToCompletion, TimeOutAndStopEndTheGroup) {
    RunToCompletionSpec timed = sh("sleep 1000 & echo $!; wait");
    timed.timeout = 200ms;
    const CompletedRun timedOut = runToCompletion(timed);
    EXPECT_EQ(timedOut.end, CompletedRun::End::timedOut);
    EXPECT_TRUE(waitUntilGone(std::stoi(timedOut.stdout))) << "the background job lives on";

    std::stop_source stop;
    stop.request_stop();
    RunToCompletionSpec stopped = sh("sleep 1000");
    stopped.cancel = stop.get_token();
    EXPECT_EQ(runToCompletion(stopped).end, CompletedRun::End::cancelled);

    RunToCompletionSpec leftover = sh("sleep 1000 & echo $!");
    leftover.drainAfterExit = 100ms;
    const CompletedRun drained = runToCompletion(leftover);
    EXPECT_EQ(drained.termination, ProcessTermination::exited(0));
    const pid_t left = std::stoi(drained.stdout);
    EXPECT_TRUE(isRunning(left));
    ::kill(left, SIGKILL);
}

} // namespace
} // namespace morvane
