#include "MorvaneCore/GuestBases/MacVMPackageInstall.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "MorvaneCore/GuestBases/MacVMAppInstall.h"
#include "MorvaneCore/GuestBases/MacVMBaseGuest.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Guests/MacVMExecChannel.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"
#include "MorvaneCore/Guests/MacVMPackage.h"

namespace morvane {

namespace asio = boost::asio;

asio::awaitable<std::vector<std::string>> installPackages(std::shared_ptr<const MacVMGuestChannel> channel,
                                                          std::string label,
                                                          std::vector<std::string> packageIDs) {
    const std::optional<std::string> installer = MacVMPackage::installShell(packageIDs);
    if (!installer) co_return std::vector<std::string>{};
    auto running = runPackageInstaller(std::move(channel), std::move(label), *installer);
    co_return co_await std::move(running);
}

asio::awaitable<std::vector<std::string>>
runPackageInstaller(std::shared_ptr<const MacVMGuestChannel> channel, std::string label,
                    std::string installer) {
    using namespace asio::experimental::awaitable_operators;
    const std::string script = MacVMHostEngine::remoteScript(std::nullopt, {}, installer);
    std::shared_ptr<MacVMExecChannel> exec;
    try {
        auto opening =
            MacVMExecChannel::open(std::move(channel), label, script, co_await asio::this_coro::executor);
        exec = co_await std::move(opening);
    } catch (const MacVMError& error) {
        throw MacVMError(MacVMError::Kind::appInstallFailed, error.what());
    }
    // The installer reads no input.
    exec->closeStdin();
    auto both = drainLines(exec->stdoutLines(), baseGuestOutputCapBytes) &&
                drainLines(exec->stderrLines(), baseGuestOutputCapBytes);
    auto [stdoutText, stderrText] = co_await std::move(both);
    auto exiting = exec->wait();
    const std::int32_t status = co_await std::move(exiting);
    if (status != 0)
        throw MacVMError(MacVMError::Kind::appInstallFailed, "installing packages into \"" + label + "\": " +
                                                                 guestFailureDetail(stderrText, status));
    co_return MacVMPackage::installedIDs(stdoutText);
}

asio::awaitable<std::vector<std::string>> installPackages(MacVMHostEngine& engine, std::string name,
                                                          std::vector<std::string> packageIDs) {
    auto finding = engine.guestChannel(name);
    std::shared_ptr<const MacVMGuestChannel> channel = co_await std::move(finding);
    if (!channel) throw MacVMError(MacVMError::Kind::notRunning, name);
    auto installing = installPackages(std::move(channel), std::move(name), std::move(packageIDs));
    co_return co_await std::move(installing);
}

asio::awaitable<std::vector<std::string>> installPackagesIntoBase(MacVMBaseWorkContext& context,
                                                                  MacVMBaseInstallHooks hooks,
                                                                  std::vector<std::string> packageIDs) {
    if (!MacVMPackage::installShell(packageIDs)) co_return std::vector<std::string>{};
    MacVMBaseInstallRun run;
    run.variant = &MacVMBaseInstallVariant::packages();
    run.step = [packageIDs](const MacVMMachine& machine) {
        return installPackages(machine.channel, "base", packageIDs);
    };
    run.record = [&context](const MacVMBundle& bundle, const std::vector<std::string>& confirmed) {
        recordBaseInstalledPackages(context, bundle, confirmed);
    };
    auto running = runBaseInstall(context, std::move(hooks), std::move(run));
    co_return co_await std::move(running);
}

} // namespace morvane
