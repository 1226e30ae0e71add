#include "MorvaneCore/GuestBases/MacVMAgentAccount.h"

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Credentials/MacVMAgentPassword.h"
#include "MorvaneCore/GuestBases/MacVMBaseWorkContext.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"
#include "MorvaneCore/Guests/MacVMInstance.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneProtocol/Identifier.h"
#include "MorvaneProtocol/SecureRandom.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::MacVMAgentAccount {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view enginePasswordLabel = "Morvane guest account password (generated)";

std::optional<std::string> readEnginePassword(Keychain& keychain) {
    const auto bytes = keychain.copy(enginePasswordIdentity());
    if (!bytes) return std::nullopt;
    std::string password =
        text::trimmed(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (password.empty()) return std::nullopt;
    return password;
}

KeychainStatus storeEnginePassword(Keychain& keychain, const std::string& password) {
    return keychain.set(
        enginePasswordIdentity().withData(std::vector<std::uint8_t>(password.begin(), password.end())),
        std::string(enginePasswordLabel));
}

std::optional<std::string> readLegacyFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string password = text::trimmed(content);
    if (password.empty()) return std::nullopt;
    return password;
}

bool copyPrivately(const fs::path& source, const fs::path& target) {
    std::error_code error;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
    if (error) return false;
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, error);
    return !error;
}

} // namespace

KeychainQuery enginePasswordIdentity() {
    return {std::string(enginePasswordService), std::string(enginePasswordAccount), std::nullopt};
}

std::string randomPassword() {
    std::array<std::byte, 10> bytes{};
    secureRandomBytes(bytes);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::byte b : bytes) {
        const auto value = std::to_integer<unsigned>(b);
        out += digits[value >> 4];
        out += digits[value & 0xF];
    }
    return out;
}

std::string resolveAgentPassword(Keychain& keychain, const fs::path& storageRoot) {
    if (auto chosen = MacVMAgentPassword::read(keychain)) return *chosen;
    if (auto own = readEnginePassword(keychain)) return *own;
    const fs::path legacy = storageRoot / legacyPasswordFile;
    if (auto old = readLegacyFile(legacy)) {
        // Bases exist that were provisioned with it: keep using it, from the keychain from now on.
        if (storeEnginePassword(keychain, *old) == keychainSuccess) {
            std::error_code ignored;
            fs::remove(legacy, ignored);
        }
        return *old;
    }
    std::string fresh = randomPassword();
    if (const KeychainStatus status = storeEnginePassword(keychain, fresh); status != keychainSuccess)
        throw std::runtime_error("the guest account password could not be stored in the keychain (status " +
                                 std::to_string(status) + ")");
    return fresh;
}

std::string resolveAgentPassword(MacVMBaseWorkContext& context) {
    return resolveAgentPassword(context.keychain(), context.storageRoot());
}

fs::path provisioningDiagnosticsURL(const MacVMBundle& bundle) {
    const fs::path root = bundle.root.has_filename() ? bundle.root : bundle.root.parent_path();
    return root.parent_path() / "Diagnostics" / root.filename() / "Provisioning";
}

std::optional<fs::path> preserveProvisioningDiagnostics(const MacVMBundle& bundle, std::string_view phase,
                                                        const fs::path& statusURL, const fs::path& logURL) {
    try {
        std::string uuid = makeUUIDString();
        for (char& c : uuid)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const fs::path directory = provisioningDiagnosticsURL(bundle) / (std::string(phase) + "-" + uuid);
        std::error_code error;
        fs::create_directories(directory, error);
        if (error) return std::nullopt;
        fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace, error);
        if (error) return std::nullopt;
        bool copied = false;
        for (const auto& [source, name] :
             {std::pair{statusURL, "STATUS"}, std::pair{logURL, "provision.log"}}) {
            if (!fs::is_regular_file(source, error)) continue;
            if (!copyPrivately(source, directory / name)) return std::nullopt;
            copied = true;
        }
        if (!copied) {
            fs::remove_all(directory, error);
            return std::nullopt;
        }
        return directory;
    } catch (...) {
        logDroppedError(LogCategory::platform, "keeping the provisioning diagnostics");
        return std::nullopt;
    }
}

asio::awaitable<void> pauseFor(std::chrono::duration<double> duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(duration));
    // An empty slot: cancelling the enclosing operation does not cut the pause short.
    auto waiting = timer.async_wait(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
    co_await std::move(waiting);
}

asio::awaitable<void> awaitStopped(std::shared_ptr<MacVMInstance> instance,
                                   std::chrono::duration<double> timeout,
                                   std::chrono::duration<double> poll) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!instance->processID()) co_return;
        auto pausing = pauseFor(poll);
        co_await std::move(pausing);
    }
    auto stopping = instance->stop();
    co_await std::move(stopping);
}

} // namespace morvane::MacVMAgentAccount
