// What the detail column asks of the store: the container download it shows, and the
// composer's typing presence, which has nobody to tell without a mesh.

#include <gtest/gtest.h>

#include "AppStoreTestSupport.h"
#include "MorvaneCore/AppStore/ComposerTyping/ComposerTyping.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "Support/SandboxManagerStubs.h"

namespace morvane {
namespace {

using testing::AppStoreHarness;

// Without a container manager there is no download: whatever the store held is cleared, and a
// store with nothing to show is not written (no observer hears of it).
TEST(AppStoreDetailColumn, RefreshingTheContainerDownloadClearsWhatNoManagerReports) {
    for (const bool serviceEnabled : {true, false}) {
        SCOPED_TRACE(serviceEnabled);
        AppStoreHarness h;
        h.settings.set("morvane.container.serviceEnabled", serviceEnabled);
        h.onMain([&] {
            h.store->openChat().stateForTesting().setContainerDownload(ContainerDownloadProgress{512, 4096});
        });
        h.run(h.store->openChat().refreshContainerDownload());
        EXPECT_EQ(h.onMainValue([&] { return h.store->openChat().containerDownload().has_value(); }), false);

        int notified = 0;
        ObservationToken token;
        h.onMain([&] {
            token = withObservationTracking([&] { (void)h.store->openChat().containerDownload(); },
                                            [&] { ++notified; });
        });
        h.run(h.store->openChat().refreshContainerDownload());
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
    AppStore::Arguments arguments = AppStoreHarness::defaultArguments();
    arguments.containerManager = containers;
    AppStoreHarness h(std::move(arguments));
    containers->progress =
        ContainerDownloadProgress(5 << 20, 100 << 20, ContainerDownloadProgress::Phase::image);
    h.run(h.store->openChat().refreshContainerDownload());
    EXPECT_EQ(h.onMainValue([&] { return h.store->openChat().containerDownload(); }), containers->progress);
    containers->progress.reset();
    h.run(h.store->openChat().refreshContainerDownload());
    EXPECT_EQ(h.onMainValue([&] { return h.store->openChat().containerDownload(); }), std::nullopt);
}

TEST(AppStoreDetailColumn, TypingPresenceChangesNothingWithoutAMesh) {
    AppStoreHarness h;
    const SessionID chat("chat-1");
    h.onMain([&] {
        h.store->composerTyping().composerDraftChanged(chat, "half a thought");
        h.store->composerTyping().composerDraftChanged(chat, "");
        h.store->composerTyping().composerDraftEnded(chat);
        EXPECT_TRUE(h.store->composerTypingBySession().empty()) << "this Mac's own draft is not another's";
    });
}

} // namespace
} // namespace morvane
