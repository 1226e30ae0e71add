#include "MorvaneCore/GuestBases/LinuxProvisioningRuns.h"

#include <chrono>
#include <ctime>
#include <deque>
#include <fstream>
#include <sstream>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "LinuxBaseProcess.h"
#include "MorvaneCore/GuestBases/LinuxKernel.h"
#include "MorvaneCore/Guests/MacVMAgentClient.h"
#include "MorvaneCore/Guests/MacVMAgentWire.h"
#include "MorvaneCore/Guests/MacVMExecChannel.h"
#include "MorvaneCore/Guests/MacVMGuestChannel.h"
#include "MorvaneCore/Guests/MacVMInstance.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Settings/MacVMSettings.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

asio::awaitable<void> linuxRunsPause(double seconds) {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000)));
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(waiting);
}

// The length of the horizontal space (ASCII or a Unicode space separator) at `at`, 0 if none.
std::size_t linuxRunsSpaceAt(std::string_view text, std::size_t at) {
    static constexpr std::string_view separators[] = {
        "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
        "\xE2\x80\x8A", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    if (text[at] == ' ' || text[at] == '\t') return 1;
    for (std::string_view separator : separators)
        if (text.substr(at, separator.size()) == separator) return separator.size();
    return 0;
}

// The line without horizontal space at either end.
std::string_view linuxRunsTrimLine(std::string_view line) {
    for (std::size_t n; !line.empty() && (n = linuxRunsSpaceAt(line, 0)) > 0;)
        line.remove_prefix(n);
    for (bool trimmed = true; trimmed && !line.empty();) {
        trimmed = false;
        for (std::size_t n = 1; n <= 3 && n <= line.size(); ++n)
            if (linuxRunsSpaceAt(line, line.size() - n) == n) {
                line.remove_suffix(n);
                trimmed = true;
                break;
            }
    }
    return line;
}

// The length of the UTF-8 sequence that starts with `lead`.
std::size_t linuxRunsSequenceLength(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

std::string linuxRunsSetting(const SettingsStore& settings, std::string_view key) {
    const auto value = settings.stringValue(key);
    return value ? linuxBaseTrimmed(*value) : std::string();
}

std::string linuxRunsNowISO8601() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

} // namespace

void OnceResumer::attach(Continuation cont) {
    std::unique_lock guard(lock_);
    if (!pending_) {
        cont_ = std::move(cont);
        return;
    }
    const bool value = *pending_;
    guard.unlock();
    cont(value);
}

void OnceResumer::fire(bool value) {
    std::unique_lock guard(lock_);
    if (pending_) return;
    pending_ = value;
    Continuation taken = std::exchange(cont_, nullptr);
    guard.unlock();
    if (taken) taken(value);
}

asio::awaitable<void> bootAndAwaitPowerOff(std::shared_ptr<MacVMInstance> instance, double timeoutSeconds,
                                           std::string onTimeout) {
    auto resumer = std::make_shared<OnceResumer>();
    instance->setOnStop([resumer] { resumer->fire(true); });
    auto starting = instance->start();
    co_await std::move(starting);

    const auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(
        executor, std::chrono::milliseconds(static_cast<std::int64_t>(std::max(timeoutSeconds, 0.0) * 1000)));
    asio::co_spawn(
        executor,
        [timer, resumer]() -> asio::awaitable<void> {
            auto waiting = timer->async_wait(asio::as_tuple(asio::use_awaitable));
            co_await std::move(waiting);
            resumer->fire(false);
        },
        asio::detached);

    struct Outcome {
        OneShotEvent done;
        bool poweredOff = false;
    };
    auto outcome = std::make_shared<Outcome>();
    resumer->attach([outcome](bool poweredOff) {
        outcome->poweredOff = poweredOff;
        outcome->done.set();
    });
    auto waiting = outcome->done.wait();
    co_await std::move(waiting);
    timer->cancel();
    if (outcome->poweredOff) co_return;
    auto stopping = instance->stop();
    co_await std::move(stopping);
    throw MacVMError(MacVMError::Kind::installFailed, onTimeout);
}

asio::awaitable<void> awaitAgentReadyOnInstance(std::shared_ptr<const MacVMGuestChannel> channel,
                                                double timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<std::int64_t>(timeoutSeconds * 1000));
    MacVMAgentHandshakeLimits limits;
    limits.connectSeconds = 5;
    limits.pingSeconds = 5;
    while (std::chrono::steady_clock::now() < deadline) {
        auto shaking = MacVMAgentClient::handshake(channel, MacVMAgentWire::agentPort, limits);
        std::shared_ptr<MacVMAgentClient> client = co_await std::move(shaking);
        if (client) {
            // Only a probe: the build opens its own channels.
            auto closing = client->close();
            co_await std::move(closing);
            co_return;
        }
        auto pausing = linuxRunsPause(2);
        co_await std::move(pausing);
    }
    throw MacVMError(MacVMError::Kind::agentUnavailable,
                     "the Linux guest agent never answered within the boot deadline");
}

asio::awaitable<std::pair<std::int32_t, std::string>>
runOnInstance(std::shared_ptr<const MacVMGuestChannel> channel, std::string command) {
    std::shared_ptr<MacVMExecChannel> exec;
    try {
        auto opening =
            MacVMExecChannel::open(channel, "linux-provision", command, co_await asio::this_coro::executor);
        exec = co_await std::move(opening);
    } catch (const std::exception& error) {
        logDebug(LogCategory::platform, std::string("linux base: no exec channel: ") + error.what());
        co_return std::pair<std::int32_t, std::string>{-1, std::string()};
    }
    std::string output;
    try {
        for (;;) {
            auto next = exec->stdoutLines().next();
            auto line = co_await std::move(next);
            if (!line) break;
            output += linuxBaseValidUTF8(*line);
            output += '\n';
        }
    } catch (const std::exception&) {
        // What was read stays.
    }
    auto waiting = exec->wait();
    const std::int32_t code = co_await std::move(waiting);
    co_return std::pair<std::int32_t, std::string>{code, std::move(output)};
}

std::string sanitizeConsoleLog(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0x1B) {
            if (i + 1 >= text.size()) break;
            const char kind = text[i + 1];
            if (kind == 'P' || kind == 'X' || kind == ']' || kind == '^' || kind == '_') {
                // A string: up to a bell or an escape followed by a backslash.
                std::size_t j = i + 2;
                for (; j < text.size(); ++j) {
                    if (text[j] == '\x07') {
                        j += 1;
                        break;
                    }
                    if (text[j] == '\x1B' && j + 1 < text.size() && text[j + 1] == '\\') {
                        j += 2;
                        break;
                    }
                }
                i = j;
                if (i >= text.size()) break;
                continue;
            }
            if (kind == '[') {
                std::size_t j = i + 2;
                while (j < text.size() && !(text[j] >= 64 && text[j] <= 126))
                    ++j;
                i = j + 1;
                continue;
            }
            i += 1 + linuxRunsSequenceLength(static_cast<unsigned char>(kind));
            continue;
        }
        if ((c < 32 && c != '\t' && c != '\n') || c == 127) {
            ++i;
            continue;
        }
        out += static_cast<char>(c);
        ++i;
    }
    std::string cleaned;
    std::size_t start = 0;
    while (start <= out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string_view line = linuxRunsTrimLine(std::string_view(out).substr(start, end - start));
        if (!line.empty()) {
            if (!cleaned.empty()) cleaned += '\n';
            cleaned += line;
        }
        start = end + 1;
    }
    return cleaned;
}

std::string consoleTail(const fs::path& log, std::size_t lines) {
    std::ifstream in(log, std::ios::binary);
    if (!in) return {};
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string cleaned = sanitizeConsoleLog(linuxBaseValidUTF8(bytes.str()));
    std::deque<std::string_view> kept;
    std::string_view rest = cleaned;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        if (!line.empty()) {
            kept.push_back(line);
            if (kept.size() > lines) kept.pop_front();
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    std::string tail;
    for (std::string_view line : kept) {
        if (!tail.empty()) tail += '\n';
        tail += line;
    }
    return tail;
}

LinuxBuildRecipe linuxBuildRecipe(const SettingsStore& settings) {
    constexpr std::string_view built =
        "Debian bookworm, built with mmdebstrap (guest/linux-base-vm/build-rootfs.sh)";
    LinuxBuildRecipe recipe;
    const std::string kernelURL = linuxRunsSetting(settings, MacVMSettings::linuxKernelURLKey);
    const std::string initrdURL = linuxRunsSetting(settings, MacVMSettings::linuxInitrdURLKey);
    const bool downloadedKernel = !kernelURL.empty() || !initrdURL.empty();
    recipe.kernel = downloadedKernel ? kernelURL : std::string(built);
    recipe.initrd = downloadedKernel ? initrdURL : std::string(built);
    const std::string rootfsURL = linuxRunsSetting(settings, MacVMSettings::linuxRootfsURLKey);
    const std::string rootfsImage = linuxRunsSetting(settings, MacVMSettings::linuxRootfsImageKey);
    if (!rootfsURL.empty() && isLinuxArtifactURL(rootfsURL))
        recipe.rootfs = rootfsURL;
    else if (!rootfsImage.empty())
        recipe.rootfs = rootfsImage;
    else
        recipe.rootfs = built;
    return recipe;
}

std::string linuxDebugReportText(const SettingsStore& settings, const MacVMBundle& bundle,
                                 std::string_view phase, std::string_view underlying,
                                 std::string_view generated) {
    const LinuxBuildRecipe recipe = linuxBuildRecipe(settings);
    const bool debug = MacVMSettings::linuxBaseBuildDebug(settings);
    const auto release = kernelRelease(bundle.root / "vmlinux");
    auto tailOr = [](std::string tail) { return tail.empty() ? std::string("(missing or empty)") : tail; };
    std::string report;
    report += "Morvane Linux base build — debug report\n";
    report += "generated: " + std::string(generated) + "\n";
    report += "failed phase: " + std::string(phase) + "\n";
    report += "error: " + std::string(underlying) + "\n";
    report += "\n[recipe]\n";
    report += "kernel: " + recipe.kernel + "\n";
    report += "initrd: " + recipe.initrd + "\n";
    report += "rootfs: " + recipe.rootfs + "\n";
    report += "kernel release booted: " + release.value_or("unknown") + "\n";
    report +=
        std::string("debug switch (morvane.linuxvm.baseBuildDebug): ") + (debug ? "true" : "false") + "\n";
    report += "\n[bootstrap.log tail]\n" + tailOr(consoleTail(bundle.root / "bootstrap.log", 80)) + "\n";
    report += "\n[provision.log tail]\n" + tailOr(consoleTail(bundle.root / "provision.log", 80)) + "\n";
    report +=
        "\nGuest-side markers: '[morvane-bootstrap]' lines record the root filesystem's assembly, "
        "'[morvane-provision]' and '[morvane-modsetup]' lines the first boot; the '[morvane-bootdebug]' "
        "snapshot (~15s after the agent started) records agent/network state.\n";
    return report;
}

std::optional<fs::path> writeLinuxDebugReport(const SettingsStore& settings, const MacVMBundle& bundle,
                                              std::string_view phase, std::string_view underlying) {
    const fs::path report = bundle.root / "debug-report.txt";
    const fs::path partial = bundle.root / "debug-report.txt.partial";
    try {
        {
            std::ofstream out(partial, std::ios::binary | std::ios::trunc);
            out << linuxDebugReportText(settings, bundle, phase, underlying, linuxRunsNowISO8601());
            if (!out.flush()) return std::nullopt;
        }
        fs::rename(partial, report);
        return report;
    } catch (const std::exception&) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        return std::nullopt;
    }
}

MacVMError linuxProvisionFailure(const SettingsStore& settings, const MacVMBundle& bundle,
                                 std::string_view phase, std::string_view underlying) {
    const auto report = writeLinuxDebugReport(settings, bundle, phase, underlying);
    const std::string tail = consoleTail(bundle.root / "provision.log", 8);
    std::string message =
        "Linux base provisioning failed during " + std::string(phase) + ": " + std::string(underlying);
    if (!tail.empty()) message += "\nGuest console (last lines):\n" + tail;
    message += "\nDebug report: " + (report ? *report : bundle.root / "provision.log").string();
    if (!MacVMSettings::linuxBaseBuildDebug(settings))
        message += "\nFor a verbose guest console, enable morvane.linuxvm.baseBuildDebug and rebuild "
                   "(docs/LINUX_VM.md §Debugging a failed base build).";
    return MacVMError(MacVMError::Kind::provisionFailed, message);
}

} // namespace morvane
