#pragma once

// Signs the Codex tool in to the user's account and writes the login to the host's auth file
// (`~/.codex/auth.json`): on this machine (the browser opens here and a listener on the tool's
// fixed port 1455 catches the redirect), or for a paired device that completes the browser step
// and sends the code back. Made once at start-up; the auth file is its only store.
//
// An actor on its own strand. One sign-in at a time: every sign-in takes the operation gate first
// and gives it back on every way out; queued callers go in arrival order. Nothing throws: every
// outcome is a `LoginResult`, a failure carrying its user-facing sentence. A failed sign-in leaves
// the auth file untouched.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Credentials/AgentLoginCoordinator.h"
#include "MorvaneCore/Credentials/CodexOAuth.h"

namespace morvane {

class ProcessHost;

class CodexCredentialBroker : public std::enable_shared_from_this<CodexCredentialBroker> {
public:
    using OpenURL = std::function<void(std::string)>;

    static constexpr std::uint64_t defaultLoginTimeoutNanos = 600'000'000'000ULL;

    struct Options {
        // Absent: `xdg-open` through the process host.
        OpenURL openURL;
        std::uint64_t loginTimeoutNanos = defaultLoginTimeoutNanos;
        // Absent: `.codex/auth.json` in the user's home folder.
        std::filesystem::path authFileURL;
        // The redirect listener's port; only tests move it off the tool's registered one.
        std::uint16_t loopbackPort = CodexOAuth::loopbackPort;
    };

    struct Connected {
        bool operator==(const Connected&) const = default;
    };
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    using LoginResult = std::variant<Connected, Failed>;

    // `processHost` must outlive the broker.
    static std::shared_ptr<CodexCredentialBroker> create(boost::asio::any_io_executor executor,
                                                         CodexOAuth oauth, ProcessHost& processHost,
                                                         Options options);

    boost::asio::awaitable<LoginResult> loginInteractively();
    boost::asio::awaitable<LoginResult> loginRemotely(std::optional<std::uint16_t> boundLoopbackPort,
                                                      RemoteLoginCapture capture);

    const std::filesystem::path& authFileURL() const { return options_.authFileURL; }

    // The user's `~/.codex/auth.json`.
    static std::filesystem::path defaultAuthFile();

    struct Gate;

private:
    CodexCredentialBroker(boost::asio::any_io_executor executor, CodexOAuth oauth, ProcessHost& processHost,
                          Options options);

    boost::asio::any_io_executor executor_;
    boost::asio::any_io_executor strand_;
    CodexOAuth oauth_;
    ProcessHost& processHost_;
    Options options_;
    std::shared_ptr<Gate> gate_; // the operation gate, touched only on the strand
};

} // namespace morvane
