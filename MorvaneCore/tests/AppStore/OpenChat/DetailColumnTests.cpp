// What the detail column asks of the open chat, built alone over the domains below it: the
// container download it shows.

#include <gtest/gtest.h>

#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/State/Observation.h"
#include "OpenChatRig.h"
#include "Support/SandboxManagerStubs.h"

namespace morvane {
namespace {

using testing::OpenChatAlone;

// Without a container manager there is no download: whatever the store held is cleared, and a
// store with nothing to show is not written (no observer hears of it).
TEST(AppStoreDetailColumn, RefreshingTheContainerDownloadClearsWhatNoManagerReports) {
    for (const bool serviceEnabled : {true, false}) {
        SCOPED_TRACE(serviceEnabled);
        OpenChatAlone h;
        h.settings().set("morvane.container.serviceEnabled", serviceEnabled);
        h.onMain([&] {
            h.openChat().stateForTesting().setContainerDownload(ContainerDownloadProgress{512, 4096});
        });
        h.run(h.openChat().refreshContainerDownload());
        EXPECT_EQ(h.onMainValue([&] { return h.openChat().containerDownload().has_value(); }), false);

        int notified = 0;
        ObservationToken token;
        h.onMain([&] {
            token =
                withObservationTracking([&] { (void)h.openChat().containerDownload(); }, [&] { ++notified; });
        });
        h.run(h.openChat().refreshContainerDownload());
        EXPECT_EQ(notified, 0) << "an absent download was written again";
    }
}

// A manager that reports the download under way as the test sets it.
class DownloadingContainers final : public testing::ContainerManagerStub {
public:
    boost::asio::awaitable<std::optional<ContainerDownloadProgress>> controlDownloadProgress() override {
        co_return progress;
    }
    std::optional<ContainerDownloadProgress> progress;
};

TEST(AppStoreDetailColumn, TheDownloadShownIsTheManagersAndGoesWhenItEnds) {
    auto containers = std::make_shared<DownloadingContainers>();
    AppStoreState::Arguments arguments = testing::DomainTestState::defaultArguments();
    arguments.containerManager = containers;
    OpenChatAlone h(std::move(arguments));
    containers->progress =
        ContainerDownloadProgress(5 << 20, 100 << 20, ContainerDownloadProgress::Phase::image);
    h.run(h.openChat().refreshContainerDownload());
    EXPECT_EQ(h.onMainValue([&] { return h.openChat().containerDownload(); }), containers->progress);
    containers->progress.reset();
    h.run(h.openChat().refreshContainerDownload());
    EXPECT_EQ(h.onMainValue([&] { return h.openChat().containerDownload(); }), std::nullopt);
}

} // namespace
} // namespace morvane
