// The intelligence workers built alone over the state: what the sync host reports of the devices
// that run model jobs reaches the state's queue unchanged, so a job goes to the worker's link, a
// result comes back only from the device that holds the job, and a link's end withdraws only the
// registration made over it. Which links become workers is the sync host's rule and stays with the
// mesh tests.

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "../DomainRig.h"
#include "MorvaneCore/AppStore/IntelligenceWorkers/IntelligenceWorkers.h"
#include "MorvaneCore/Mesh/MeshIntelligenceQueue.h"
#include "MorvaneProtocol/WireIntelligence.h"

namespace morvane {
namespace {

using testing::DomainRig;

class IntelligenceWorkersAlone : public ::testing::Test {
protected:
    void SetUp() override {
        rig.add<IntelligenceWorkers>("IntelligenceWorkers", [this](const DomainRegistry::Dependencies&) {
            return std::make_unique<IntelligenceWorkers>(rig.state());
        });
        rig.build();
        queue = rig.loop.onMainValue([&] { return rig.state().meshIntelligence(); });
    }

    // The link's side of a worker: every job sent over it, in order.
    MeshIntelligenceQueue::SendRequest recordingLink(std::vector<WireIntelligenceRequest>& sent) {
        return [&sent](WireIntelligenceRequest request) -> boost::asio::awaitable<void> {
            sent.push_back(std::move(request));
            co_return;
        };
    }

    // Submits a job to the state's queue, as the delegating model provider would; the slot holds
    // its outcome once it ends.
    std::shared_ptr<std::optional<std::optional<WireIntelligenceResult>>> submit(std::string id) {
        auto slot = std::make_shared<std::optional<std::optional<WireIntelligenceResult>>>();
        WireIntelligenceRequest request{.id = std::move(id),
                                        .kind = IntelligenceRequestKind::sessionName(),
                                        .inputs = {"fix the login form"},
                                        .context = std::nullopt,
                                        .deadlineSeconds = 600,
                                        .priority = IntelligencePriority::interactive()};
        boost::asio::co_spawn(rig.loop.context, queue->submit(std::move(request)),
                              [slot](std::exception_ptr error, std::optional<WireIntelligenceResult> value) {
                                  if (error) std::rethrow_exception(error);
                                  *slot = std::move(value);
                              });
        rig.loop.settle();
        return slot;
    }

    std::size_t workers() { return rig.loop.result(queue->workerCount()); }

    DomainRig rig;
    std::shared_ptr<MeshIntelligenceQueue> queue;
    const IntelligenceWorkerProfile desktop{IntelligenceDeviceClass::desktop(), std::string("Apple M4")};
};

TEST_F(IntelligenceWorkersAlone, AJobGoesToTheWorkersLinkAndOnlyItsDeviceAnswersIt) {
    IntelligenceWorkers& domain = rig.get<IntelligenceWorkers>();
    std::vector<WireIntelligenceRequest> sent;
    rig.loop.run(domain.intelligenceWorkerConnected("desk", "link-1", desktop, recordingLink(sent)));
    ASSERT_EQ(workers(), 1u);

    auto outcome = submit("job-1");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.front().id, "job-1");
    EXPECT_EQ(sent.front().inputs, std::vector<std::string>{"fix the login form"});

    // Another device answers a job it was never given: the job stays with its worker.
    rig.loop.run(
        domain.receiveIntelligenceResult(WireIntelligenceResult{"job-1", {"Wrong"}, std::nullopt}, "phone"));
    EXPECT_FALSE(outcome->has_value());

    rig.loop.run(domain.receiveIntelligenceResult(
        WireIntelligenceResult{"job-1", {"Login Form Fix"}, std::nullopt}, "desk"));
    ASSERT_TRUE(outcome->has_value());
    ASSERT_TRUE(outcome->value());
    EXPECT_EQ(outcome->value()->outputs, std::vector<std::string>{"Login Form Fix"});
}

TEST_F(IntelligenceWorkersAlone, ALinksEndWithdrawsOnlyTheRegistrationMadeOverIt) {
    IntelligenceWorkers& domain = rig.get<IntelligenceWorkers>();
    std::vector<WireIntelligenceRequest> first;
    std::vector<WireIntelligenceRequest> second;
    rig.loop.run(domain.intelligenceWorkerConnected("desk", "link-1", desktop, recordingLink(first)));
    // The same device over a new link replaces its registration.
    rig.loop.run(domain.intelligenceWorkerConnected("desk", "link-2", desktop, recordingLink(second)));
    ASSERT_EQ(workers(), 1u);

    // The old link's late end leaves the newer registration alone, and its jobs go over the new link.
    rig.loop.run(domain.intelligenceWorkerDisconnected("desk", "link-1"));
    ASSERT_EQ(workers(), 1u);
    auto outcome = submit("job-2");
    EXPECT_TRUE(first.empty());
    ASSERT_EQ(second.size(), 1u);

    // The new link's end withdraws the worker; the job it held goes back to the queue for the next
    // link, and ends without a result when that one, its last attempt, ends too.
    rig.loop.run(domain.intelligenceWorkerDisconnected("desk", "link-2"));
    EXPECT_EQ(workers(), 0u);
    EXPECT_FALSE(outcome->has_value());
    std::vector<WireIntelligenceRequest> third;
    rig.loop.run(domain.intelligenceWorkerConnected("desk", "link-3", desktop, recordingLink(third)));
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third.front().id, "job-2");
    rig.loop.run(domain.intelligenceWorkerDisconnected("desk", "link-3"));
    ASSERT_TRUE(outcome->has_value());
    EXPECT_FALSE(outcome->value());
}

} // namespace
} // namespace morvane
