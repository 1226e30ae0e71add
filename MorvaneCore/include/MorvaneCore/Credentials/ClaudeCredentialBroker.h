#pragma once

// The one owner of the user's Claude subscription sign-in at run time, made once at start-up:
// it prepares a sandboxed run's credential file, gives a fresh access token (refreshed once the
// login is within `refreshLeeway` of its expiry), and runs the two sign-ins: on this machine
// (browser plus loopback listener, else a pasted code) and for a paired device (which completes
// the browser step and sends the code back).
//
// An actor on its own strand. Every public operation also takes the operation gate first and
// gives it back on every way out, so at most one of `prepare`, `freshAccessToken`,
// `loginInteractively` and `loginRemotely` runs at a time and queued callers go in arrival order.
// No operation throws: failures become a `Preparation` or `LoginResult` with its sentence, or
// no token. The one exception: a caller that cancels `prepare` or `freshAccessToken` (Asio's
// per-operation cancellation) while it still waits for the gate leaves the queue at once, and the
// operation raises operation_aborted. Once an operation holds the gate it runs to its end
// whatever its caller does, so that a refresh already sent never loses the login it rotates.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Credentials/AgentLoginCoordinator.h"
#include "MorvaneCore/Credentials/ClaudeOAuth.h"

namespace morvane {

class ClaudeLoginKeychain;
class ContainerSpec;
class ProcessHost;

class ClaudeCredentialBroker : public std::enable_shared_from_this<ClaudeCredentialBroker> {
public:
    // What the opener learned of a sign-in page it was given. A browser that took the page
    // brings no news.
    enum class PageNews {
        addressShown,  // no browser took it; its address is shown for the user to open by hand
        addressClosed, // the user closed that address: the sign-in is given up
        notShown,      // no browser took it, and nothing shows its address
    };
    // From any thread, any number of times; news that comes after the sign-in moved past the
    // page is dropped.
    using PageReport = std::function<void(PageNews)>;
    using OpenURL = std::function<void(std::string url, PageReport report)>;
    // `browserOpened` is false once the first page found no browser: the prompt must not say a
    // browser shows the code.
    using PromptForCode = std::function<boost::asio::awaitable<std::optional<std::string>>(
        std::string consentURL, bool browserOpened)>;
    // Called on the broker's strand, once, when the operation is about to wait for a sign-in
    // under way, which lasts as long as the user takes.
    using SignInWait = std::function<void()>;
    using LocalRefreshPermitted = std::function<boost::asio::awaitable<bool>()>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // The working line of a chat whose token waits for a sign-in under way.
    static constexpr std::string_view signInWaitNote = "Waiting for the Claude sign-in to finish\u2026";

    static constexpr double defaultRefreshLeeway = 1800;
    static constexpr std::uint64_t defaultLoginTimeoutNanos = 600'000'000'000ULL;

    struct Options {
        // Absent: `xdg-open` through the process host, whose failure or non-zero exit counts
        // as `notShown`.
        OpenURL openURL;
        // Absent: a failed listener ends the sign-in instead of asking for a pasted code.
        PromptForCode promptForCode;
        Clock now;
        double refreshLeeway = defaultRefreshLeeway;
        std::uint64_t loginTimeoutNanos = defaultLoginTimeoutNanos;
        // Present: asked before every refresh; false leaves it to the mesh's lease holder.
        LocalRefreshPermitted localRefreshPermitted;
    };

    struct Ready {
        std::optional<std::string> accessToken; // none: the run has an API key of its own
        bool operator==(const Ready&) const = default;
    };
    struct Refreshed {
        std::string accessToken;
        bool operator==(const Refreshed&) const = default;
    };
    struct LoginRequired {
        std::string message;
        bool operator==(const LoginRequired&) const = default;
    };
    struct Unavailable {
        std::string message;
        bool operator==(const Unavailable&) const = default;
    };
    using Preparation = std::variant<Ready, Refreshed, LoginRequired, Unavailable>;

    struct Connected {
        bool operator==(const Connected&) const = default;
    };
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    using LoginResult = std::variant<Connected, Failed>;

    // `processHost` must outlive the broker.
    static std::shared_ptr<ClaudeCredentialBroker> create(boost::asio::any_io_executor executor,
                                                          ClaudeOAuth oauth,
                                                          std::shared_ptr<ClaudeLoginKeychain> logins,
                                                          ProcessHost& processHost, Options options);

    // Reads `CLAUDE_CONFIG_DIR` and `ANTHROPIC_API_KEY` of the container's environment.
    boost::asio::awaitable<Preparation> prepare(ContainerSpec container, SignInWait waiting = {});
    boost::asio::awaitable<std::optional<std::string>> freshAccessToken(SignInWait waiting = {});
    // The browser's redirect to a loopback listener, else (after `loginTimeoutNanos`, or at once
    // when the page could not be shown) the pasted code. Closing the page's address ends it as
    // cancelled. `progress` hears, on the strand, what the opener reported of the first page.
    boost::asio::awaitable<LoginResult> loginInteractively(PageReport progress = {});
    boost::asio::awaitable<LoginResult> loginRemotely(std::optional<std::uint16_t> boundLoopbackPort,
                                                      RemoteLoginCapture capture);

    const std::shared_ptr<ClaudeLoginKeychain>& logins() const { return logins_; }

    struct Gate;

private:
    ClaudeCredentialBroker(boost::asio::any_io_executor executor, ClaudeOAuth oauth,
                           std::shared_ptr<ClaudeLoginKeychain> logins, ProcessHost& processHost,
                           Options options);

    boost::asio::any_io_executor executor_;
    boost::asio::any_io_executor strand_;
    ClaudeOAuth oauth_;
    std::shared_ptr<ClaudeLoginKeychain> logins_;
    ProcessHost& processHost_;
    Options options_;
    std::shared_ptr<Gate> gate_; // the operation gate, touched only on the strand
};

} // namespace morvane
