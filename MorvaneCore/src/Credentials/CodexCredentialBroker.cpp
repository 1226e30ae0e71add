/*
 * Signs a user in to Codex and writes the resulting login to the auth file. One flow opens a
 * browser and waits on a local loopback listener; the other hands a challenge to a capture
 * callback and gets the code back from a remote device. Each public method hops onto the broker's
 * strand and runs a static coroutine that takes the sign-in turn, creates a fresh PKCE value and
 * compares the returned state with it. Both then end in the same exchange-and-store step. Expected
 * failures come back as a Failed value with text for the user.
 */
#include "MorvaneCore/Credentials/CodexCredentialBroker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Credentials/CodexAuthFile.h"
#include "MorvaneCore/Credentials/OAuthLoopback.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "OperationGate.h"
#include "PrivateFile.h"

namespace morvane {

namespace asio = boost::asio;

namespace codexbroker {

constexpr std::string_view noListener =
    "Morvane could not open the Codex sign-in listener on port 1455. Quit "
    "any running `codex login` and try again.";
constexpr std::string_view wrongDevicePort = "Codex sign-in needs your device to listen on port 1455 and it "
                                             "couldn't \u2014 close anything using that port and try again.";
constexpr std::string_view didNotComplete = "Codex sign-in did not complete";
constexpr std::string_view responseMismatch = "Codex sign-in response did not match this request";
constexpr std::string_view signInCancelled = "Codex sign-in was cancelled";
constexpr std::string_view couldNotStore = "Codex signed in, but Morvane could not store the credential";

// An unset and an empty HOME are treated alike: both give "/", so the default auth file becomes
// /.codex/auth.json.
std::string homeFolder() {
    const char* home = std::getenv("HOME");
    return home && *home ? std::string(home) : std::string("/");
}

// Creates every missing folder on the way with 0700 (the umask may narrow it, never widen it).
bool makeFolders(const std::filesystem::path& folder) {
    // Grows one part at a time: /home/u/.codex tries "/", "/home", "/home/u" and then the full
    // path. Folders that already exist keep the mode they have.
    std::filesystem::path built;
    for (const auto& part : folder) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    // EEXIST above says just that the name is taken, possibly by a regular file, so the finished
    // path is checked here. stat follows symbolic links, so a link to a folder passes.
    struct stat info {};
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Returns false as soon as a step fails. The replacement is made relative to the opened folder,
// and the file gets mode 0600.
bool persist(const std::filesystem::path& file, const std::string& text) {
    // A bare name such as auth.json has an empty parent path, which open would reject, so the
    // current folder stands in.
    const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
    if (!makeFolders(folder)) return false;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool stored = private_file::replace(fd, file.filename().string(), text, 0600);
    ::close(fd);
    return stored;
}

} // namespace codexbroker

// Holds the turn and the coroutine bodies of both flows. The bodies are static and take the broker
// as a shared_ptr by value, so the coroutine frame keeps the broker alive across every suspension
// even if the caller lets go of it.
struct CodexCredentialBroker::Gate {
    using Broker = std::shared_ptr<CodexCredentialBroker>;
    using Failed = CodexCredentialBroker::Failed;

    explicit Gate(asio::any_io_executor strand) : turn(std::move(strand)) {}

    // Both flows acquire this one gate, so a local and a remote sign-in on the same broker compete
    // for the same turn.
    OperationGate turn;

    // Uses the openURL hook when one is set, otherwise launches xdg-open. A failed launch is
    // logged and not reported to the caller, so the sign-in goes on waiting for the redirect until
    // it times out.
    static asio::awaitable<void> open(CodexCredentialBroker& broker, std::string url) {
        if (broker.options_.openURL) {
            broker.options_.openURL(std::move(url));
            co_return;
        }
        ProcessSpec spec;
        spec.executable = "xdg-open";
        spec.args = {std::move(url)};
        spec.cwd = codexbroker::homeFolder();
        spec.stdinMode = StdinMode::closed;
        try {
            auto child = co_await broker.processHost_.launch(std::move(spec));
            child->closeStdin();
        } catch (...) {
            logDroppedError(LogCategory::claudeauth, "Could not open the browser for the Codex sign-in");
        }
    }

    // The code and PKCE value are taken by value because they must outlive the suspension in
    // exchange. An OAuthError adds its description to the user's message; any other exception
    // gives the general text alone.
    static asio::awaitable<LoginResult> exchangeAndStore(CodexCredentialBroker& broker, std::string code,
                                                         CodexOAuth::PKCE pkce) {
        std::optional<std::string> failure;
        std::string login;
        try {
            login = co_await broker.oauth_.exchange(std::move(code), std::move(pkce));
        } catch (const CodexOAuth::OAuthError& error) {
            failure = std::string(codexbroker::didNotComplete) + " \u2014 " + error.description();
        } catch (...) {
            failure = std::string(codexbroker::didNotComplete);
        }
        if (failure) {
            logNotice(LogCategory::claudeauth, *failure);
            co_return Failed{std::move(*failure)};
        }
        // Validation runs first, so a malformed login never reaches persist and cannot replace a
        // file that is already there.
        if (!CodexAuthFile::isValidLogin(login) || !codexbroker::persist(broker.options_.authFileURL, login))
            co_return Failed{std::string(codexbroker::couldNotStore)};
        logInfo(LogCategory::claudeauth, "Codex sign-in complete");
        co_return CodexCredentialBroker::Connected{};
    }

    static asio::awaitable<LoginResult> loginInteractivelyBody(Broker self) {
        co_await self->gate_->turn.acquire(OperationGate::Kind::signIn);
        // Lives in the coroutine frame until whichever exit below is taken, including an
        // exception.
        OperationGate::Hold hold(self->gate_->turn);
        CodexCredentialBroker& broker = *self;

        const auto pkce = CodexOAuth::PKCE::generate();
        // The listener must be up before the browser opens, or a quick redirect would find nothing
        // on the port.
        auto listener = OAuthLoopback::start(broker.executor_, broker.options_.loopbackPort,
                                             std::string(CodexOAuth::loopbackPath), pkce.state);
        if (!listener) {
            logNotice(LogCategory::claudeauth, "Could not open the loopback listener for the Codex sign-in");
            co_return Failed{std::string(codexbroker::noListener)};
        }
        // Covers exits by exception. It is declared after hold and so destroyed before it, which
        // stops the listener before the turn ends. On the normal path stop runs twice, so it has
        // to tolerate a second call.
        struct StopOnExit {
            std::shared_ptr<OAuthLoopback> listener;
            ~StopOnExit() { listener->stop(); }
        } stopOnExit{listener};

        co_await open(broker, broker.oauth_.authorizeURL(pkce));
        std::optional<OAuthLoopback::Callback> callback;
        try {
            // Converting to double before dividing keeps fractions: 1500000000 ns becomes 1.5 s.
            const double timeoutSeconds = static_cast<double>(broker.options_.loginTimeoutNanos) / 1e9;
            callback = co_await listener->waitForCallback(timeoutSeconds);
        } catch (const OAuthLoopback::Failure& failure) {
            logNotice(LogCategory::claudeauth, failure.error() == OAuthLoopback::LoopbackError::timedOut
                                                   ? "The Codex sign-in redirect did not arrive in time"
                                                   : "The Codex sign-in listener was stopped");
        }
        // Stops listening before the token exchange, which may take a while and no longer needs
        // the port.
        listener->stop();
        // A timeout and a stopped listener differ in the log but give the user the same message.
        if (!callback) co_return Failed{std::string(codexbroker::didNotComplete)};
        // Ties the redirect to the request begun above; a code from some other sign-in must not be
        // exchanged with this verifier.
        if (callback->state != pkce.state) co_return Failed{std::string(codexbroker::responseMismatch)};
        co_return co_await exchangeAndStore(broker, std::move(callback->code), pkce);
    }

    // The port is the one the remote device managed to bind. An empty value is handled like a
    // wrong one, and either is reported after the turn has been acquired.
    static asio::awaitable<LoginResult> loginRemotelyBody(Broker self, std::optional<std::uint16_t> port,
                                                          RemoteLoginCapture capture) {
        co_await self->gate_->turn.acquire(OperationGate::Kind::signIn);
        OperationGate::Hold hold(self->gate_->turn);
        CodexCredentialBroker& broker = *self;

        // The vendor accepts only the redirect the tool registered.
        if (!port || *port != CodexOAuth::loopbackPort)
            co_return Failed{std::string(codexbroker::wrongDevicePort)};
        const auto pkce = CodexOAuth::PKCE::generate();
        // The device receives the URL, port and path. The PKCE verifier is not in the challenge;
        // it stays here until the exchange.
        RemoteLoginChallenge challenge{
            broker.oauth_.authorizeURL(pkce),
            RemoteLoginChallenge::Loopback{CodexOAuth::loopbackPort, std::string(CodexOAuth::loopbackPath)}};
        auto code = co_await remoteCaptureWithDeadline(std::move(challenge), std::move(capture),
                                                       broker.options_.loginTimeoutNanos);
        if (!code) co_return Failed{std::string(codexbroker::signInCancelled)};
        // A missing state is refused just like a different one.
        if (!code->state || *code->state != pkce.state) {
            logNotice(LogCategory::claudeauth,
                      "The remote Codex sign-in code did not carry this request's state");
            co_return Failed{std::string(codexbroker::responseMismatch)};
        }
        co_return co_await exchangeAndStore(broker, std::move(code->code), pkce);
    }
};

std::filesystem::path CodexCredentialBroker::defaultAuthFile() {
    return std::filesystem::path(codexbroker::homeFolder()) / ".codex" / "auth.json";
}

// The login methods call shared_from_this, which requires the broker to be owned by a shared_ptr,
// as it is from here on.
std::shared_ptr<CodexCredentialBroker> CodexCredentialBroker::create(asio::any_io_executor executor,
                                                                     CodexOAuth oauth,
                                                                     ProcessHost& processHost,
                                                                     Options options) {
    return std::shared_ptr<CodexCredentialBroker>(
        new CodexCredentialBroker(std::move(executor), std::move(oauth), processHost, std::move(options)));
}

// The gate is built from strand_, so strand_ must be declared before gate_ in the class:
// declaration order, not this list, decides initialisation. An empty auth file path is replaced by
// the default.
CodexCredentialBroker::CodexCredentialBroker(asio::any_io_executor executor, CodexOAuth oauth,
                                             ProcessHost& processHost, Options options)
    : executor_(executor), strand_(asio::make_strand(executor)), oauth_(std::move(oauth)),
      processHost_(processHost), options_(std::move(options)), gate_(std::make_shared<Gate>(strand_)) {
    if (options_.authFileURL.empty()) options_.authFileURL = defaultAuthFile();
}

// Not a coroutine itself, so shared_from_this runs at the call and the returned awaitable already
// owns the broker.
asio::awaitable<CodexCredentialBroker::LoginResult> CodexCredentialBroker::loginInteractively() {
    return onStrand(strand_, &Gate::loginInteractivelyBody, shared_from_this());
}

asio::awaitable<CodexCredentialBroker::LoginResult>
CodexCredentialBroker::loginRemotely(std::optional<std::uint16_t> boundLoopbackPort,
                                     RemoteLoginCapture capture) {
    return onStrand(strand_, &Gate::loginRemotelyBody, shared_from_this(), boundLoopbackPort,
                    std::move(capture));
}

} // namespace morvane
