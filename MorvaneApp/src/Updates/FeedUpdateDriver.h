#pragma once

// The update driver of this application: it reads the feed the settings name (UpdateFeed.h),
// downloads the newest version above the running one, checks the download's signature against
// the pinned key, unpacks it beside the running version and switches the install's `current`
// link (UpdateInstall.h), then asks the application to start again from the new version.
//
// The network and the unpacking run on a thread of the driver's own; every report reaches
// `UpdateReports` on the main thread. Checks on its own run at start (the application asks for
// one) and once a day after, each only while automatic checks are on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Updates/UpdateDriver.h"
#include "Updates/UpdateFeed.h"
#include "Updates/UpdateInstall.h"

class QObject;
class QTimer;

namespace morvane {

class HTTPSClient;
class SettingsStore;

class FeedUpdateDriver final : public UpdateDriver {
public:
    struct Options {
        std::string feedURL;
        std::string publicKey; // Base64 of the Ed25519 key's 32 bytes
        bool allowLoopbackHTTP = false;
        std::string currentVersion;
        // Where versions are unpacked; nothing when the program is not in such an install, and
        // then the driver does not start.
        std::optional<UpdateInstall::Layout> layout;
        // Holds the answer to whether to check automatically.
        SettingsStore* settings = nullptr;
        // Called once the new version is in place, with the program to start; the application
        // quits and starts it.
        std::function<void(const std::filesystem::path&)> relaunch;
        std::chrono::milliseconds checkInterval = std::chrono::hours(24);
        std::uint64_t largestDownload = std::uint64_t(1) << 30;
        std::chrono::milliseconds timeout = std::chrono::seconds(60);
    };

    // The driver for the settings, or nothing when they name no feed.
    static std::unique_ptr<UpdateDriver>
    fromSettings(SettingsStore& settings, std::function<void(const std::filesystem::path&)> relaunch);

    explicit FeedUpdateDriver(Options options);
    ~FeedUpdateDriver() override;

    void start(UpdateReports& reports) override;
    bool automaticallyChecksForUpdates() const override;
    void checkForUpdatesInBackground() override;
    void checkForUpdates() override;
    std::unique_ptr<Subscription> observeCanCheckForUpdates(std::function<void(bool)> observer) override;

private:
    struct Shared;
    struct CheckOutcome;
    class ObserverSubscription;

    void check(bool userInitiated);
    void checkFinished(std::uint64_t flow, bool userInitiated, CheckOutcome outcome);
    void answerFound(std::uint64_t flow, const UpdateFeedEntry& entry, UpdateChoice choice);
    void unpacked(std::uint64_t flow, std::string version, std::filesystem::path staging);
    void answerReady(std::uint64_t flow, const std::string& version, const std::filesystem::path& staging,
                     UpdateChoice choice);
    void fail(std::uint64_t flow, const std::string& description);
    void setBusy(bool busy);
    // Runs `work` on the main thread unless the driver has gone by then.
    void onMain(std::function<void()> work);

    Options options_;
    UpdateReports* reports_ = nullptr;
    std::uint64_t flow_ = 0; // the flow whose results still count; main thread
    bool busy_ = false;
    std::map<std::uint64_t, std::function<void(bool)>> observers_;
    std::uint64_t nextObserver_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::unique_ptr<QObject> context_;
    QTimer* timer_ = nullptr;
    std::unique_ptr<Shared> shared_; // the thread, the client and the cancel flag; goes first
};

} // namespace morvane
