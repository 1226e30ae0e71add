// One listener made of several: failures of some children, the merged stream, and stopping.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/SyncHost/CompositeSyncListener.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "MorvaneCore/Transport/SyncTransportError.h"
#include "Support/LANTestSupport.h"

namespace morvane::testing {
namespace {

using namespace std::chrono_literals;

// Carries nothing but a name, by which the tests tell merged channels apart: sent bytes are
// dropped, and close() ends the frame stream.
class CompositeTestChannel final : public FrameChannel {
public:
    explicit CompositeTestChannel(std::string name) : name_(std::move(name)) {}
    std::string peerDescription() const override { return name_; }
    std::shared_ptr<FrameStream> frames() override { return frames_; }
    void send(std::span<const std::uint8_t>) override {}
    void close() override { frames_->finish(); }

private:
    std::string name_;
    std::shared_ptr<FrameStream> frames_ = std::make_shared<FrameStream>();
};

// A child whose accepted channels the test hands it, or whose start fails.
class CompositeTestChild final : public SyncListener {
public:
    // With a text each start throws it as a listener failure; without one the child serves.
    explicit CompositeTestChild(std::optional<std::string> failure = std::nullopt)
        : failure_(std::move(failure)) {}

    std::unique_ptr<FrameChannelStream> start() override {
        std::lock_guard lock(mutex_);
        // Counted before the throw, so that a start that fails counts as an attempt too.
        ++starts_;
        if (failure_) throw SyncTransportError::listenerFailed(*failure_);
        // Each successful start replaces the channel, so accept, breakStream and stop act on the
        // latest stream only.
        channel_ = std::make_shared<EventChannel<std::shared_ptr<FrameChannel>>>();
        return EventChannel<std::shared_ptr<FrameChannel>>::reader(channel_);
    }
    void stop() override {
        std::lock_guard lock(mutex_);
        ++stops_;
        // Null when no start has succeeded: stopping a child that failed to start is then only
        // counted.
        if (channel_) channel_->finish();
    }

    // Needs a successful start before it, as there is no channel until then; the same holds for
    // breakStream.
    void accept(const std::string& name) { channel_->yield(std::make_shared<CompositeTestChannel>(name)); }
    // The child's stream ends as when its listener broke.
    void breakStream() { channel_->finish(); }
    int starts() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }
    int stops() const {
        std::lock_guard lock(mutex_);
        return stops_;
    }

private:
    std::optional<std::string> failure_;
    mutable std::mutex mutex_;
    std::shared_ptr<EventChannel<std::shared_ptr<FrameChannel>>> channel_;
    int starts_ = 0;
    int stops_ = 0;
};

// One call of the composite's failure callback: the child's position in the list given to the
// composite, and the what() of its error.
struct CompositeTestFailure {
    std::size_t index;
    std::string text;
};

// A composite over fake children, with the failures it reported. The context is declared first and
// the composite last, so the composite is destroyed while the executor and the list its callback
// writes to still exist. The callback holds `this`, so a rig has to stay where it was built.
struct CompositeTestRig {
    LANTestContext context;
    std::vector<std::shared_ptr<CompositeTestChild>> children;
    std::vector<CompositeTestFailure> failures;
    std::unique_ptr<CompositeSyncListener> composite;

    explicit CompositeTestRig(std::vector<std::shared_ptr<CompositeTestChild>> made)
        : children(std::move(made)) {
        // A second list of the same children, converted to the interface: the composite takes this
        // one, while the rig's own still lets a test drive the fakes and read their counts.
        std::vector<std::shared_ptr<SyncListener>> listeners(children.begin(), children.end());
        composite = std::make_unique<CompositeSyncListener>(
            context.executor(), std::move(listeners), [this](std::size_t index, std::exception_ptr error) {
                // An exception_ptr gives access to its error only by rethrowing it.
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    failures.push_back({index, e.what()});
                }
            });
    }

    // The description of the next merged channel; "<end>" once the stream ended, "<none>" when
    // nothing came within `within`.
    std::string next(FrameChannelStream& merged, std::chrono::milliseconds within = 5s) {
        const auto got = lanTestNextChannel(context.executor(), merged, within);
        // Checked before the value, because a missing value is read as the end of the stream only
        // when the read did finish.
        if (got.timedOut) return "<none>";
        return got.value ? (*got.value)->peerDescription() : "<end>";
    }
};

std::shared_ptr<CompositeTestChild> compositeServing() {
    return std::make_shared<CompositeTestChild>();
}
std::shared_ptr<CompositeTestChild> compositeFailing(std::string text) {
    return std::make_shared<CompositeTestChild>(std::move(text));
}

TEST(CompositeSyncListener, ServesWithTheChildrenThatStartedAndReportsTheOthers) {
    CompositeTestRig rig({compositeServing(), compositeFailing("port busy"), compositeServing()});
    auto merged = rig.composite->start();
    // Fatal on a mismatch, as the next lines index into the list.
    ASSERT_EQ(rig.failures.size(), 1u);
    // The index counts all the children given, not just those that failed: the failing one is
    // second of three, so 1.
    EXPECT_EQ(rig.failures[0].index, 1u);
    EXPECT_EQ(rig.failures[0].text, "port busy");

    rig.children[0]->accept("first-a");
    // Read before the other child accepts, so the test asks nothing about the order between two
    // children.
    EXPECT_EQ(rig.next(*merged), "first-a");
    rig.children[2]->accept("third-a");
    EXPECT_EQ(rig.next(*merged), "third-a");
    // One child's channels keep their order.
    rig.children[0]->accept("first-b");
    rig.children[0]->accept("first-c");
    EXPECT_EQ(rig.next(*merged), "first-b");
    EXPECT_EQ(rig.next(*merged), "first-c");

    // The loop expects one stop from all three children, the one that never started included.
    rig.composite->stop();
    for (const auto& child : rig.children)
        EXPECT_EQ(child->stops(), 1);
    EXPECT_EQ(rig.next(*merged), "<end>");
}

TEST(CompositeSyncListener, FailsWithTheFirstErrorWhenEveryChildFails) {
    CompositeTestRig rig({compositeFailing("first broke"), compositeFailing("second broke")});
    try {
        // Both children fail, so start has to throw. The error thrown is that of child 0, although
        // both are reported to the callback, in list order.
        rig.composite->start();
        ADD_FAILURE() << "start succeeded without any child";
    } catch (const SyncTransportError& error) {
        EXPECT_EQ(error.text(), "first broke");
    }
    ASSERT_EQ(rig.failures.size(), 2u);
    EXPECT_EQ(rig.failures[0].index, 0u);
    EXPECT_EQ(rig.failures[1].index, 1u);
    // Every child was tried, and stop still reaches each one.
    for (const auto& child : rig.children)
        EXPECT_EQ(child->starts(), 1);
    rig.composite->stop();
    for (const auto& child : rig.children)
        EXPECT_EQ(child->stops(), 1);
}

TEST(CompositeSyncListener, WithoutChildrenTheStreamStaysOpenUntilStop) {
    CompositeTestRig rig({});
    auto merged = rig.composite->start();
    // This read is expected to run out, so it waits 100 ms instead of the default 5 s. It can take
    // no channel from the later read, since only the end follows.
    EXPECT_EQ(rig.next(*merged, 100ms), "<none>");
    rig.composite->stop();
    EXPECT_EQ(rig.next(*merged), "<end>");
}

TEST(CompositeSyncListener, AChildWhoseStreamEndsLeavesTheOthersServing) {
    CompositeTestRig rig({compositeServing(), compositeServing()});
    auto merged = rig.composite->start();
    // Were the merged stream to end with the first child's, the next read would be its end. (A
    // read that times out is not cancelled and would take the channel meant for the next one.)
    rig.children[0]->breakStream();
    rig.children[1]->accept("second");
    EXPECT_EQ(rig.next(*merged), "second");

    rig.composite->stop();
    // A child whose stream had already ended is still stopped with the rest.
    EXPECT_EQ(rig.children[0]->stops(), 1);
    EXPECT_EQ(rig.next(*merged), "<end>");
    // Stopping twice is harmless.
    rig.composite->stop();
    // The composite passes the second stop on, so a child has to bear being stopped more than
    // once.
    EXPECT_EQ(rig.children[1]->stops(), 2);
}

TEST(CompositeSyncListener, SecondStartServesASecondStream) {
    CompositeTestRig rig({compositeServing()});
    auto first = rig.composite->start();
    auto second = rig.composite->start();
    // The composite starts its child anew for the second stream. The fake then holds a new
    // channel, which is why "again" is read from `second`; one stop afterwards ends both streams.
    EXPECT_EQ(rig.children[0]->starts(), 2);
    rig.children[0]->accept("again");
    EXPECT_EQ(rig.next(*second), "again");
    rig.composite->stop();
    EXPECT_EQ(rig.next(*second), "<end>");
    EXPECT_EQ(rig.next(*first), "<end>");
}

// A real local-network listener beside a child that cannot start: a TCP peer's connection
// arrives on the merged stream.
TEST(CompositeSyncListener, CarriesARealLANConnection) {
    LANTestContext context;
    auto lan = std::make_shared<LANListener>(context.executor(), std::nullopt, "0123456789abcdef");
    auto broken = compositeFailing("no tailnet");
    std::vector<std::size_t> failed;
    // The failing child comes first, so the reported index is 0 and the LAN listener has to be
    // started after a failure.
    CompositeSyncListener composite(
        context.executor(), {broken, lan},
        [&failed](std::size_t index, std::exception_ptr) { failed.push_back(index); });
    auto merged = context.call([&composite] { return composite.start(); });
    EXPECT_EQ(failed, std::vector<std::size_t>{0});
    // The port is known only once the listener has started, and the peer below dereferences it to
    // connect.
    ASSERT_TRUE(lan->assignedPort().has_value());

    LANTestPeer peer("127.0.0.1", *lan->assignedPort());
    const auto accepted = lanTestNextChannel(context.executor(), *merged, 10s);
    ASSERT_FALSE(accepted.timedOut);
    ASSERT_TRUE(accepted.value.has_value());
    // The merged channel still tells which transport it came over.
    EXPECT_EQ((*accepted.value)->transport(), SyncTransportHint::lan);

    context.call([&composite] { composite.stop(); });
    // The port is gone after the composite's stop, which shows that the stop reached the LAN
    // listener.
    EXPECT_FALSE(lan->assignedPort().has_value());
    const auto ended = lanTestNextChannel(context.executor(), *merged, 10s);
    // Both checks are needed: a read that finished without a value is the end of the stream, while
    // one that timed out would leave it open.
    EXPECT_FALSE(ended.timedOut);
    EXPECT_FALSE(ended.value.has_value());
}

} // namespace
} // namespace morvane::testing
