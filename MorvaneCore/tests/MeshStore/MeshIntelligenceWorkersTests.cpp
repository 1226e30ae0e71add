// Devices that offer model work to this computer, over the store's own sync host: which links
// become workers, a job sent over the link and answered back through the store, a result from a
// device that does not hold the job, and the worker's end with its link.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>

#include "MeshStoreSupport/IntelligenceSignInRig.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Mesh/MeshIntelligenceQueue.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using testing::IntelligenceSignInStoreTest;

class MeshIntelligenceWorkersTest : public IntelligenceSignInStoreTest {
protected:
    std::size_t workers() {
        std::shared_ptr<MeshIntelligenceQueue> queue;
        onMain([&] { queue = store->meshIntelligence(); });
        return run(queue->workerCount());
    }
    bool workersSettleAt(std::size_t count) {
        for (int i = 0; i < 400; ++i) {
            if (workers() == count) return true;
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Submits through the store's queue, as the delegating model provider would.
    std::shared_ptr<std::optional<std::optional<WireIntelligenceResult>>> submit(std::string id) {
        std::shared_ptr<MeshIntelligenceQueue> queue;
        onMain([&] { queue = store->meshIntelligence(); });
        auto slot = std::make_shared<std::optional<std::optional<WireIntelligenceResult>>>();
        WireIntelligenceRequest request{.id = std::move(id),
                                        .kind = IntelligenceRequestKind::sessionName(),
                                        .inputs = {"fix the login form"},
                                        .context = std::nullopt,
                                        .deadlineSeconds = 20,
                                        .priority = IntelligencePriority::interactive()};
        asio::co_spawn(io, queue->submit(std::move(request)),
                       [slot](std::exception_ptr error, std::optional<WireIntelligenceResult> value) {
                           if (error) std::rethrow_exception(error);
                           *slot = std::move(value);
                       });
        return slot;
    }
};

TEST_F(MeshIntelligenceWorkersTest, AnApproveScopeLinkWithAProfileRunsTheJobsItIsSent) {
    makeStoreWith(nullptr);
    load();
    run(store->remoteAccess().startSyncServer());
    const IntelligenceWorkerProfile desktop(IntelligenceDeviceClass::desktop(), std::string("Apple M4"));

    // Neither a view-scope link with a profile nor an approve-scope one without becomes a worker.
    auto viewer = connect("Viewer", DeviceScope::view, desktop);
    auto plain = connect("Plain", DeviceScope::approve, std::nullopt);
    ASSERT_TRUE(viewer && plain);
    auto worker = connect("Worker", DeviceScope::approve, desktop);
    ASSERT_TRUE(worker);
    ASSERT_TRUE(workersSettleAt(1));
    // A phone may take none of the interactive work below.
    auto phone =
        connect("Phone", DeviceScope::control,
                IntelligenceWorkerProfile(IntelligenceDeviceClass::mobile(), std::string("Apple A17 Pro")));
    ASSERT_TRUE(phone);
    ASSERT_TRUE(workersSettleAt(2));

    auto outcome = submit("job-1");
    ASSERT_TRUE(settle([&] { return !worker->all<HostMsg::IntelligenceRequest>().empty(); }));
    const auto requests = worker->all<HostMsg::IntelligenceRequest>();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front().intelligence.id, "job-1");
    EXPECT_EQ(requests.front().intelligence.inputs, std::vector<std::string>{"fix the login form"});
    for (const auto& other : {viewer, plain, phone})
        EXPECT_TRUE(other->all<HostMsg::IntelligenceRequest>().empty());

    // The phone answers a job it was never given: the job stays with its worker.
    send(*phone, ClientMsg::intelligenceResult(WireIntelligenceResult{"job-1", {"Wrong"}, std::nullopt}));
    idle(std::chrono::milliseconds(100));
    EXPECT_FALSE(outcome->has_value());

    send(*worker,
         ClientMsg::intelligenceResult(WireIntelligenceResult{"job-1", {"Login Form Fix"}, std::nullopt}));
    ASSERT_TRUE(settle([&] { return outcome->has_value(); }));
    ASSERT_TRUE(outcome->value());
    EXPECT_EQ(outcome->value()->outputs, std::vector<std::string>{"Login Form Fix"});

    // The worker's link ends, and with it the worker; the phone stays one.
    run(worker->connection->disconnect());
    ASSERT_TRUE(workersSettleAt(1));
    // Remote access stopped: every link closed, every worker withdrawn.
    run(store->remoteAccess().stopSyncServer());
    EXPECT_TRUE(workersSettleAt(0));
}

} // namespace
} // namespace morvane
