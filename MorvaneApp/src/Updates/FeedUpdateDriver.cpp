/*
 * Runs an update as a chain of steps that hop between the main thread and one pool thread: check,
 * checkFinished, answerFound, unpacked, answerReady. The coroutines on the pool work on copies of
 * what they need and hand results back through onMain, because flow_, busy_ and reports_ belong to
 * the main thread. Each check takes a new number from flow_, and a callback carrying an older
 * number is ignored; that is how cancelling, failing and finishing silence whatever is still under
 * way. start() must succeed before any check does something.
 */
#include "Updates/FeedUpdateDriver.h"

#include <QMetaObject>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <exception>
#include <stdexcept>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include "MorvaneCore/Credentials/BuildStamp.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "Updates/UpdateSettings.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// A feed is a short list; anything longer is not one.
constexpr std::size_t largestFeed = std::size_t(1) << 20;

// Gives a length only when the whole value is a number: stoull reads "123abc" as 123 but uses 3 of
// 6 characters, so that is refused. The first header of that name decides, and a later one is not
// consulted.
std::optional<std::uint64_t> contentLength(const HTTPHeaders& headers) {
    for (const auto& [name, value] : headers) {
        if (name.size() != 14) continue;
        std::string lower(name);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower != "content-length") continue;
        try {
            std::size_t used = 0;
            const unsigned long long length = std::stoull(value, &used);
            if (used == value.size()) return length;
        } catch (const std::exception&) {
            // An unreadable length is as good as none: the download's own cap still holds.
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Deletes a staging folder the driver made; nothing else is ever removed.
void removeStaging(const fs::path& staging) {
    // The path is empty when a download failed before its folder was made, for example on a wrong
    // status.
    if (staging.empty()) return;
    std::error_code ignored;
    fs::remove_all(staging, ignored);
}

} // namespace

// The pool must be declared before the client, since members are initialised in that order and the
// client is created on the pool's executor. The flag is atomic because the main thread sets it
// while the pool thread reads it.
struct FeedUpdateDriver::Shared {
    explicit Shared(bool allowLoopbackHTTP)
        : http(HTTPSClient::create(pool.get_executor(), {.allowLoopbackHTTP = allowLoopbackHTTP})) {}
    asio::thread_pool pool{1};
    std::shared_ptr<HTTPSClient> http;
    std::atomic<bool> cancelled{false};
};

// Neither field set means the feed was read and holds nothing newer.
struct FeedUpdateDriver::CheckOutcome {
    std::optional<std::string> error;
    std::optional<UpdateFeedEntry> update;
};

// May outlive the driver: the weak pointer expires along with the driver, and the destructor then
// leaves the reference alone.
class FeedUpdateDriver::ObserverSubscription final : public UpdateDriver::Subscription {
public:
    ObserverSubscription(FeedUpdateDriver& driver, std::uint64_t id, std::weak_ptr<int> alive)
        : driver_(driver), id_(id), alive_(std::move(alive)) {}
    ~ObserverSubscription() override {
        if (!alive_.expired()) driver_.observers_.erase(id_);
    }

private:
    FeedUpdateDriver& driver_;
    std::uint64_t id_;
    std::weak_ptr<int> alive_;
};

// The driver keeps a pointer to the settings, so they must outlive it. On Linux /proc/self/exe
// leads to the running program, from which the install's layout is worked out; when there is none,
// start() raises, not this method.
std::unique_ptr<UpdateDriver> FeedUpdateDriver::fromSettings(SettingsStore& settings,
                                                             std::function<void(const fs::path&)> relaunch) {
    Options options;
    options.feedURL = UpdateSettings::feedURL(settings);
    if (options.feedURL.empty()) return nullptr;
    options.publicKey = UpdateSettings::publicKey(settings);
    options.allowLoopbackHTTP = UpdateSettings::allowsLoopbackHTTP(settings);
    options.currentVersion = std::string(BuildStamp::appVersion());
    options.layout = UpdateInstall::Layout::of("/proc/self/exe");
    options.settings = &settings;
    options.relaunch = std::move(relaunch);
    return std::make_unique<FeedUpdateDriver>(std::move(options));
}

FeedUpdateDriver::FeedUpdateDriver(Options options)
    : options_(std::move(options)), context_(std::make_unique<QObject>()),
      shared_(std::make_unique<Shared>(options_.allowLoopbackHTTP)) {
    if (options_.currentVersion.empty()) options_.currentVersion = "0";
}

FeedUpdateDriver::~FeedUpdateDriver() {
    // The thread ends before anything it reports to: an unpack stops at its next entry.
    shared_->cancelled = true;
    // stop() does not interrupt a step that is already running, and join() waits for it, so the
    // flag has to be set first. Only after the join can the context go, because until then the
    // pool thread may still post to it.
    shared_->pool.stop();
    shared_->pool.join();
    shared_.reset();
    context_.reset();
}

// Both refusals come before reports_ is set, so after a failed start checks return at once and
// observers keep hearing false.
void FeedUpdateDriver::start(UpdateReports& reports) {
    if (!UpdateFeed::isAllowedAddress(options_.feedURL, options_.allowLoopbackHTTP))
        throw std::runtime_error("the update feed's address is not an https address: " + options_.feedURL);
    if (!options_.layout)
        throw std::runtime_error("the program is not in an install that can update itself (a folder per "
                                 "version and a link `current` to the one that runs)");
    reports_ = &reports;
    // Asked only while no answer is stored; a stored "no" counts as an answer. Failing to store it
    // is logged and does not stop the start.
    if (options_.settings && !UpdateSettings::automaticChecks(*options_.settings)) {
        const UpdatePermission permission = reports.permissionRequested();
        try {
            options_.settings->set(UpdateSettings::automaticChecksKey, permission.automaticallyCheck);
        } catch (const std::exception& error) {
            logMessage(LogLevel::error, LogCategory::startup,
                       std::string("The answer to automatic update checks was not kept: ") + error.what());
        }
    }
    timer_ = new QTimer(context_.get());
    // QTimer takes an int of milliseconds. A day is 86,400,000 and fits; anything above
    // 2,147,483,647, nearly 25 days, is cut to that.
    timer_->setInterval(static_cast<int>(std::min<std::int64_t>(options_.checkInterval.count(), INT32_MAX)));
    // The setting is read again at each tick, so switching automatic checks off or on needs no
    // change to the timer.
    QObject::connect(timer_, &QTimer::timeout, context_.get(), [this] {
        if (automaticallyChecksForUpdates()) checkForUpdatesInBackground();
    });
    timer_->start();
    // busy_ was false already, but reports_ is set now, so observers that subscribed before the
    // start hear true here.
    setBusy(false);
}

bool FeedUpdateDriver::automaticallyChecksForUpdates() const {
    if (!options_.settings) return true;
    return UpdateSettings::automaticChecks(*options_.settings).value_or(true);
}

void FeedUpdateDriver::checkForUpdatesInBackground() {
    check(false);
}

void FeedUpdateDriver::checkForUpdates() {
    check(true);
}

std::unique_ptr<UpdateDriver::Subscription>
FeedUpdateDriver::observeCanCheckForUpdates(std::function<void(bool)> observer) {
    const std::uint64_t id = nextObserver_++;
    // Told before it is stored, so the observer has the current value by the time the subscription
    // is returned.
    observer(reports_ != nullptr && !busy_);
    observers_.emplace(id, std::move(observer));
    return std::make_unique<ObserverSubscription>(*this, id, alive_);
}

void FeedUpdateDriver::setBusy(bool busy) {
    busy_ = busy;
    const bool canCheck = reports_ != nullptr && !busy_;
    // Loops over a copy, because an observer may add or drop a subscription and so change the map.
    for (const auto& [id, observer] : std::map(observers_))
        observer(canCheck);
}

// The call is queued to the thread context_ lives in, in the order posted. Destroying context_
// discards calls that have not run, which is why the work passed here can capture a bare `this`.
void FeedUpdateDriver::onMain(std::function<void()> work) {
    QMetaObject::invokeMethod(context_.get(), std::move(work), Qt::QueuedConnection);
}

void FeedUpdateDriver::check(bool userInitiated) {
    // One flow at a time once a download has begun; a found update that still waits for its
    // answer gives way to the newer check.
    if (!reports_ || busy_) return;
    // A found update still waiting for its answer loses its claim here: its reply carries the old
    // number.
    const std::uint64_t flow = ++flow_;
    setBusy(true);
    // Cancelling does not stop the request. With flow 3 running it moves flow_ to 4, and
    // checkFinished(3) later returns without a report.
    if (userInitiated)
        reports_->userInitiatedCheckStarted([this, flow, alive = std::weak_ptr<int>(alive_)] {
            if (alive.expired() || flow != flow_) return;
            ++flow_;
            setBusy(false);
            reports_->updateFlowDismissed();
        });
    HTTPClientRequest request;
    request.url = options_.feedURL;
    request.timeout = options_.timeout;
    asio::co_spawn(
        shared_->pool,
        [this, flow, userInitiated, request = std::move(request), http = shared_->http,
         current = options_.currentVersion]() -> asio::awaitable<void> {
            CheckOutcome outcome;
            try {
                HTTPStreamingResponse response = co_await http->open(request);
                if (response.status != 200) {
                    outcome.error =
                        "The update feed answered with status " + std::to_string(response.status) + ".";
                } else {
                    std::string document;
                    while (std::optional<std::string> chunk = co_await response.body->next()) {
                        document += *chunk;
                        // Tested after each chunk, so an endless answer is given up soon after
                        // 1,048,576 bytes. The throw lands in the catch below and becomes the
                        // outcome's error.
                        if (document.size() > largestFeed)
                            throw UpdateFeedError("The update feed is too long.");
                    }
                    outcome.update = UpdateFeed::newest(UpdateFeed::parse(document), current);
                }
            } catch (const std::exception& error) {
                outcome.error = error.what();
            }
            onMain([this, flow, userInitiated, outcome = std::move(outcome)]() mutable {
                checkFinished(flow, userInitiated, std::move(outcome));
            });
        },
        asio::detached);
}

void FeedUpdateDriver::checkFinished(std::uint64_t flow, bool userInitiated, CheckOutcome outcome) {
    if (flow != flow_) return;
    // Must come before the reports: a reply may be given from inside updateFound, and answerFound
    // ignores replies while busy_ is set. flow_ stays as it is, so the reply still matches.
    setBusy(false);
    if (outcome.error) {
        reports_->updaterFailed(*outcome.error, [] {});
        return;
    }
    if (!outcome.update) {
        // Only the user, who asked, hears that there is nothing new.
        if (userInitiated) reports_->noUpdateFound("This is the newest version.", [] {});
        return;
    }
    const UpdateFeedEntry entry = *outcome.update;
    reports_->updateFound(FoundUpdate{entry.displayVersion, entry.informationOnly}, userInitiated,
                          [this, flow, entry, alive = std::weak_ptr<int>(alive_)](UpdateChoice choice) {
                              if (!alive.expired()) answerFound(flow, entry, choice);
                          });
}

void FeedUpdateDriver::answerFound(std::uint64_t flow, const UpdateFeedEntry& entry, UpdateChoice choice) {
    // The busy_ test also swallows a second "install" for the same update, since the first one set
    // it.
    if (flow != flow_ || busy_) return;
    // Skip and dismiss end alike; no record of a skipped version is made here.
    if (choice != UpdateChoice::install || entry.informationOnly) {
        reports_->updateFlowDismissed();
        return;
    }
    setBusy(true);
    // As with a check, cancelling only retires the number. The coroutine runs on unheard, and
    // unpacked() deletes the folder it made.
    reports_->downloadStarted([this, flow, alive = std::weak_ptr<int>(alive_)] {
        if (alive.expired() || flow != flow_) return;
        ++flow_;
        setBusy(false);
        reports_->updateFlowDismissed();
    });
    // The address comes from the feed's text, so it has to pass the same test as the feed's own.
    if (!UpdateFeed::isAllowedAddress(entry.url, options_.allowLoopbackHTTP)) {
        fail(flow, "The update's download address is not an https address.");
        return;
    }
    HTTPClientRequest request;
    request.url = entry.url;
    request.timeout = options_.timeout;
    // The bare `shared` pointer holds because the destructor joins the pool before it frees
    // Shared.
    asio::co_spawn(
        shared_->pool,
        [this, flow, entry, request = std::move(request), http = shared_->http, shared = shared_.get(),
         key = options_.publicKey, root = options_.layout->root,
         limit = options_.largestDownload]() -> asio::awaitable<void> {
            // Declared outside the try so that the catch can delete a half-filled folder.
            fs::path staging;
            try {
                HTTPStreamingResponse response = co_await http->open(request);
                if (response.status != 200)
                    throw UpdateInstallError("The update's download answered with status " +
                                             std::to_string(response.status) + ".");
                // The server's length is preferred, the feed's stands in. Too large a value ends
                // the download before any of the body is read.
                const std::uint64_t expected = contentLength(response.headers).value_or(entry.length);
                if (expected > limit)
                    throw UpdateInstallError("The update is larger than any update can be.");
                onMain([this, flow, expected] {
                    if (flow == flow_) reports_->expectedDownloadLength(expected);
                });
                std::string archive;
                while (std::optional<std::string> chunk = co_await response.body->next()) {
                    if (shared->cancelled) co_return;
                    archive += *chunk;
                    // Counts what really arrived, whatever the header said. With 1000 announced,
                    // chunks of 600 and 600 make 1200 and raise; an announced length of 0 leaves
                    // only the general limit. A shorter archive is not caught here but left to the
                    // signature.
                    if (archive.size() > limit || (entry.length > 0 && archive.size() > entry.length))
                        throw UpdateInstallError("The update's download is longer than the feed announced.");
                    // Reports the size of this chunk, not the running total.
                    onMain([this, flow, received = chunk->size()] {
                        if (flow == flow_) reports_->downloadReceived(received);
                    });
                }
                // The bytes that were checked are the bytes that are unpacked: nothing reads the
                // archive before its signature holds.
                UpdateInstall::verifySignature(archive, entry.signature, key);
                onMain([this, flow] {
                    if (flow == flow_) reports_->unpackingStarted();
                });
                staging = UpdateInstall::makeStagingFolder(root);
                UpdateInstall::unpack(
                    archive, staging,
                    [this, flow](double fraction) {
                        onMain([this, flow, fraction] {
                            if (flow == flow_) reports_->unpackingProgress(fraction);
                        });
                    },
                    shared->cancelled);
                // Posted without a flow test, unlike the reports above: unpacked() has to run for
                // a retired flow too, to delete its folder.
                onMain([this, flow, version = entry.version, staging] { unpacked(flow, version, staging); });
            } catch (const std::exception& error) {
                removeStaging(staging);
                onMain([this, flow, message = std::string(error.what())] { fail(flow, message); });
            }
        },
        asio::detached);
}

void FeedUpdateDriver::unpacked(std::uint64_t flow, std::string version, fs::path staging) {
    if (flow != flow_) {
        removeStaging(staging);
        return;
    }
    // busy_ stays set while the question is open, so no check can start and retire this flow.
    reports_->readyToInstallAndRelaunch(
        [this, flow, version, staging, alive = std::weak_ptr<int>(alive_)](UpdateChoice choice) {
            if (!alive.expired()) answerReady(flow, version, staging, choice);
        });
}

// Whichever way it ends, flow_ moves on, so a second answer does nothing. Declining deletes the
// unpacked files, and installing later means downloading again.
void FeedUpdateDriver::answerReady(std::uint64_t flow, const std::string& version, const fs::path& staging,
                                   UpdateChoice choice) {
    if (flow != flow_) return;
    if (choice != UpdateChoice::install) {
        removeStaging(staging);
        ++flow_;
        setBusy(false);
        reports_->updateFlowDismissed();
        return;
    }
    try {
        UpdateInstall::installStaged(*options_.layout, staging, version);
    } catch (const std::exception& error) {
        removeStaging(staging);
        fail(flow, error.what());
        return;
    }
    ++flow_;
    setBusy(false);
    reports_->installing(false, [] {});
    // Comes last, since the application quits to start the new version.
    if (options_.relaunch) options_.relaunch(options_.layout->currentExecutable());
}

// Ends the flow before reporting, so the listener may start a new check from inside updaterFailed,
// and the flow's cancel callback no longer has any effect.
void FeedUpdateDriver::fail(std::uint64_t flow, const std::string& description) {
    if (flow != flow_) return;
    ++flow_;
    setBusy(false);
    logMessage(LogLevel::error, LogCategory::startup, "Software update failed: " + description);
    reports_->updaterFailed(description, [] {});
}

} // namespace morvane
