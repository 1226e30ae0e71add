#include "MorvaneCore/GuestBases/MacVMBootstrapLaunch.h"

#include <fstream>
#include <iterator>
#include <utility>

#include "MorvaneCore/GuestBases/MacVMAgentAccount.h"
#include "MorvaneCore/GuestBases/MacVMBaseWorkContext.h"
#include "MorvaneCore/GuestBases/MacVMBootstrapScripts.h"
#include "MorvaneCore/Guests/MacVMSurfaceHost.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::MacVMBootstrapLaunch {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

namespace {

constexpr std::string_view runningDetail = "Running the provisioner in the guest…";

Clock::time_point after(Seconds delay) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
}

// A "STATUS" still being written (no "CODE=" yet), missing or not UTF-8 is not there yet.
std::optional<ProvisionStatusFlags> readStatus(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.find("CODE=") == std::string::npos || !text::isValidUTF8(content)) return std::nullopt;
    return MacVMProvisionStatus::parseProvisionStatus(content);
}

MacVMMaintenanceInfo maintenance(const MacVMBootstrapWait& wait, bool booting) {
    return MacVMMaintenanceInfo{wait.surfaceName, GuestOS::macOS, wait.activity, booting};
}

MacVMBaseProgress progress(const MacVMBootstrapWait& wait, std::optional<std::string> detail) {
    return MacVMBaseProgress{wait.phase, std::nullopt, std::move(detail)};
}

} // namespace

boost::asio::awaitable<void> typeBootstrapLaunch(std::shared_ptr<MacVMSurfaceHost> surface, std::string name,
                                                 double pauseScale) {
    using Input = MacVMSurfaceInput;
    const std::pair<Input, double> steps[] = {
        {Input{Input::Key{"esc"}}, 0.8},
        {Input{Input::Key{"cmd+space"}}, 1.5},
        {Input{Input::Text{"Terminal"}}, 1.2},
        {Input{Input::Key{"return"}}, 4.0},
        {Input{Input::Text{" "}}, 0.5},
        {Input{Input::Text{MacVMBootstrapScripts::launchCommand()}}, 0.0},
        {Input{Input::Key{"return"}}, 0.0},
    };
    for (const auto& [input, pause] : steps) {
        try {
            auto sending = surface->send(name, input);
            co_await std::move(sending);
        } catch (...) {
            logDroppedError(LogCategory::platform, "typing the bootstrap launch");
        }
        if (pause > 0) {
            auto pausing = MacVMAgentAccount::pauseFor(Seconds(pause * pauseScale));
            co_await std::move(pausing);
        }
    }
}

boost::asio::awaitable<std::optional<ProvisionStatusFlags>>
awaitBootstrapStatus(MacVMBaseWorkContext& context, MacVMBootstrapWait wait) {
    const std::shared_ptr<MacVMSurfaceHost> surface = context.surfaceHost();
    if (!surface) co_return std::nullopt;
    const fs::path statusFile = wait.shareDirectory / MacVMBootstrapScripts::statusFileName;
    const fs::path startedFile = wait.shareDirectory / MacVMBootstrapScripts::startedFileName;
    const fs::path logFile = wait.shareDirectory / MacVMBootstrapScripts::logFileName;

    auto attaching = surface->attach(wait.surfaceName, wait.virtualMachine);
    co_await std::move(attaching);
    if (context.baseObserverRequested()) {
        auto showing = surface->setObserverVisible(wait.surfaceName, true);
        co_await std::move(showing);
    }
    context.setBaseProgress(progress(wait, std::nullopt));

    const auto deadline = after(wait.deadline);
    auto nextTypingAt = after(wait.firstTypingAfter);
    bool started = false;
    std::optional<ProvisionStatusFlags> result;
    while (Clock::now() < deadline) {
        if ((result = readStatus(statusFile))) break;
        std::error_code ignored;
        if (!started) started = fs::exists(startedFile, ignored);
        std::optional<std::string> detail;
        if (started) {
            detail = MacVMProvisionStatus::lastProvisionLogLine(logFile).value_or(std::string(runningDetail));
        } else if (Clock::now() >= nextTypingAt) {
            auto typing = typeBootstrapLaunch(surface, wait.surfaceName, wait.typingPauseScale);
            co_await std::move(typing);
            nextTypingAt = after(wait.retypingEvery);
            started = false;
            context.setBaseProgress(progress(wait, std::nullopt));
            context.setBaseMaintenance(maintenance(wait, true));
            auto pausing = MacVMAgentAccount::pauseFor(wait.pollInterval);
            co_await std::move(pausing);
            continue;
        }
        context.setBaseProgress(progress(wait, std::move(detail)));
        context.setBaseMaintenance(maintenance(wait, !started));
        auto pausing = MacVMAgentAccount::pauseFor(wait.pollInterval);
        co_await std::move(pausing);
    }
    if (wait.finalizeProgressAtEnd)
        context.setBaseProgress(
            MacVMBaseProgress{MacVMBaseProgress::Phase::finalizing, std::nullopt, std::nullopt});
    auto detaching = surface->detach(wait.surfaceName);
    co_await std::move(detaching);
    co_return result;
}

} // namespace morvane::MacVMBootstrapLaunch
