/*
 * Supplies Claude subscription tokens to container runs and other callers, refreshing them when
 * due, and runs the interactive and remote sign-ins that create a login. Each public call moves
 * onto one strand and runs a static coroutine of Gate, which takes the operation gate first and
 * holds it until it ends, so that reading, refreshing and writing back the login do not
 * interleave. The stored login is the shared state, and it is read again after a refresh or a
 * permission question, since it may have changed while the coroutine was suspended. Expected
 * failures come back as result values with a message for the user.
 */
#include "MorvaneCore/Credentials/ClaudeCredentialBroker.h"

#include <cstdlib>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Backends/ContainerSpec.h"
#include "MorvaneCore/Credentials/ClaudeLoginKeychain.h"
#include "MorvaneCore/Credentials/OAuthLoopback.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Process/ProcessHandle.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneProtocol/JSONValue.h"
#include "MorvaneProtocol/Text.h"
#include "OperationGate.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

constexpr std::string_view noCredentialDirectory = "Claude container has no credential directory";
constexpr std::string_view noLogin = "No Claude subscription login is available";
constexpr std::string_view missingRefreshMetadata = "Claude login is missing refresh metadata";
constexpr std::string_view unusableRefreshedLogin = "Claude did not return a usable refreshed login";
constexpr std::string_view couldNotRefresh = "Claude could not refresh the login — sign in again";
constexpr std::string_view noListener =
    "Morvane could not open a local sign-in listener. Try again, or configure an ANTHROPIC_API_KEY.";
constexpr std::string_view noBrowser = "No browser could be opened for the Claude sign-in";
constexpr std::string_view responseMismatch = "Claude sign-in response did not match this request";
constexpr std::string_view signInCancelled = "Claude sign-in was cancelled";
constexpr std::string_view couldNotStore = "Claude signed in, but Morvane could not store the credential";
// Stands alone when the cause is unknown; otherwise the reason is appended after a dash.
constexpr std::string_view didNotComplete = "Claude sign-in did not complete";
// Used for the local listener as well as for the remote redirect address and its challenge, so
// that an address and its receiver agree on the path.
constexpr std::string_view callbackPath = "/callback";

// What a stored login needs for a refresh.
struct RefreshMaterial {
    std::string refreshToken;
    std::vector<std::string> scopes;
    double expiresAt = 0; // ms since 1970
};

// Yields everything or nothing: unparsable JSON, no claudeAiOauth object, a missing or empty
// refresh token, no readable expiry, or no scopes each give nullopt. Both token operations then
// treat the login as unusable, even if its access token has not expired yet.
std::optional<RefreshMaterial> refreshMaterial(std::string_view text) {
    JSONValue root;
    try {
        root = JSONValue::parse(text);
    } catch (const JSONError&) {
        return std::nullopt;
    }
    const JSONValue* oauth = root["claudeAiOauth"];
    if (!oauth || !oauth->objectValue()) return std::nullopt;
    const JSONValue* refresh = (*oauth)["refreshToken"];
    if (!refresh || !refresh->stringValue() || refresh->stringValue()->empty()) return std::nullopt;
    const auto expiry = ClaudeLoginKeychain::expiresAt(text);
    if (!expiry) return std::nullopt;

    RefreshMaterial material{*refresh->stringValue(), {}, *expiry};
    // Scopes may be an array of strings or one string separated by whitespace. In an array, empty
    // or non-string entries are skipped; any other JSON type rejects the login.
    const JSONValue* scopes = (*oauth)["scopes"];
    if (!scopes) return std::nullopt;
    if (const auto* array = scopes->arrayValue()) {
        for (const auto& entry : *array)
            if (const auto* scope = entry.stringValue(); scope && !scope->empty())
                material.scopes.push_back(*scope);
    } else if (const auto* line = scopes->stringValue()) {
        // For "a  b" with two spaces, the first pass finds begin 0 and end 1 and stores "a"; the
        // second starts at 1, skips to begin 3 and takes "b" up to the size, 4; the third finds
        // nothing and leaves the loop.
        std::size_t start = 0;
        while (true) {
            const auto begin = line->find_first_not_of(" \t\r\n", start);
            if (begin == std::string::npos) break;
            auto end = line->find_first_of(" \t\r\n", begin);
            if (end == std::string::npos) end = line->size();
            material.scopes.push_back(line->substr(begin, end - begin));
            start = end;
        }
    } else {
        return std::nullopt;
    }
    if (material.scopes.empty()) return std::nullopt;
    return material;
}

std::string message(std::string_view text) {
    return std::string(text);
}

// A variable that is absent gives nullopt, while one set to nothing gives an empty string, so
// callers have to test for emptiness themselves.
std::optional<std::string> environmentValue(const ContainerSpec& container, const std::string& name) {
    const auto& env = container.env();
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
}

// An unset HOME and an empty one both give "/", so that the opener process has a working directory
// to start in.
std::string homeFolder() {
    const char* home = std::getenv("HOME");
    return home && *home ? std::string(home) : std::string("/");
}

} // namespace

// The operation gate, and the bodies of the operations that run under it (static, so that no
// coroutine captures; a nested type, so that they reach the broker's members).
struct ClaudeCredentialBroker::Gate {
    using Broker = std::shared_ptr<ClaudeCredentialBroker>;

    using PageNews = ClaudeCredentialBroker::PageNews;
    using PageReport = ClaudeCredentialBroker::PageReport;

    explicit Gate(asio::any_io_executor strand) : turn(std::move(strand)) {}

    // Shares the broker's strand. An operation acquires it before it looks at the login or starts
    // a sign-in.
    OperationGate turn;

    // What the opener told of a sign-in's first page, and the redirect wait that news may end.
    // On the strand.
    struct PageWatch {
        // May be empty, and is checked before each call.
        PageReport progress;
        std::shared_ptr<OAuthLoopback> listener; // while the redirect is awaited
        // Set both when the address was merely shown and when nothing could be shown. The code
        // prompt is told of it.
        bool browserMissing = false;
        // Implies browserMissing. When there is no code prompt to fall back on, it selects the
        // message about the browser over the one about the listener.
        bool notShown = false;
        // Ends the sign-in as cancelled, where other unanswered pages still lead to the code
        // prompt.
        bool givenUp = false;
        bool over = false; // the sign-in moved past the page
    };

    // Queues for the gate, telling `waiting` first when a sign-in is ahead. Only the wait may be
    // cut short by the caller: from here on the operation runs to its end, since a refresh cut
    // off after it was sent would lose the login it rotates.
    static asio::awaitable<void> queue(Gate& gate, OperationGate::Kind kind,
                                       const ClaudeCredentialBroker::SignInWait& waiting) {
        if (waiting && gate.turn.signInAhead()) waiting();
        co_await gate.turn.acquire(kind);
        // This has to follow the acquire, or the wait in the queue could not be cancelled either.
        // The cancellation state belongs to the whole chain of awaiting coroutines and not to this
        // function, so it stays disabled in the calling body after queue returns.
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    }

    // --- helpers, on the strand ---

    static double nowMillis(const ClaudeCredentialBroker& broker) {
        // Same unit and epoch as a login's expiresAt, so the two can be compared directly.
        return std::chrono::duration<double, std::milli>(broker.options_.now().time_since_epoch()).count();
    }
    // The leeway is in seconds and the expiry in milliseconds, hence the factor. With a leeway of
    // 300, a login expiring at 1,000,000 ms is due from 700,000 ms on, that instant included.
    static bool isDue(const ClaudeCredentialBroker& broker, double expiresAt) {
        return expiresAt <= nowMillis(broker) + broker.options_.refreshLeeway * 1000;
    }
    // Leaves the leeway out: a token can be due for a refresh and still serve as a fallback. At
    // the exact millisecond of its expiry it counts as expired.
    static bool isUnexpired(const ClaudeCredentialBroker& broker, double expiresAt) {
        return expiresAt > nowMillis(broker);
    }
    // Seconds from now to the login's expiry: what the vendor granted, for the write-back bound.
    static std::optional<double> grantedLifetime(const ClaudeCredentialBroker& broker,
                                                 std::string_view login) {
        const auto expiry = ClaudeLoginKeychain::expiresAt(login);
        if (!expiry) return std::nullopt;
        // An expiry 3,600,000 ms ahead gives 3600; one already past gives a negative number, not
        // nullopt.
        return (*expiry - nowMillis(broker)) / 1000;
    }

    // Reads the store just before writing, because the refresh request suspended the coroutine.
    // shouldWriteBack may decide for the login already stored, so callers have to read the store
    // again to learn which one it holds now.
    static void persistRefreshed(ClaudeCredentialBroker& broker, const std::string& login) {
        const auto stored = broker.logins_->read();
        if (!ClaudeLoginKeychain::shouldWriteBack(login, stored)) return;
        broker.logins_->write(login, grantedLifetime(broker, login));
    }

    // The out-of-turn fallback when no refreshed login was obtained. It rereads the store and
    // accepts a token inside the leeway, so a due but unexpired login still yields its token.
    static std::optional<std::string> currentAccessTokenIfUnexpired(ClaudeCredentialBroker& broker) {
        const auto stored = broker.logins_->read();
        if (!stored || !ClaudeLoginKeychain::isValidLogin(*stored)) return std::nullopt;
        const auto expiry = ClaudeLoginKeychain::expiresAt(*stored);
        if (!expiry || !isUnexpired(broker, *expiry)) return std::nullopt;
        return ClaudeLoginKeychain::accessToken(*stored);
    }

    // Also reached when the refresh was not permitted or brought an invalid login. With a leeway
    // of 300 s, a token with 100 s left is still returned as Ready; an expired one leads to
    // LoginRequired. The reconcile comes before the read so that the decision uses what the store
    // holds afterwards.
    static Preparation recoverAfterFailedRefresh(ClaudeCredentialBroker& broker,
                                                 const std::string& directory) {
        broker.logins_->reconcileAndExport(directory);
        const auto stored = broker.logins_->read();
        if (stored && ClaudeLoginKeychain::isValidLogin(*stored)) {
            const auto token = ClaudeLoginKeychain::accessToken(*stored);
            const auto expiry = ClaudeLoginKeychain::expiresAt(*stored);
            if (token && expiry && isUnexpired(broker, *expiry)) return Ready{token};
        }
        return LoginRequired{message(couldNotRefresh)};
    }

    // False leaves the refresh to the mesh's lease holder; a question that failed is taken as
    // a no, so that two devices never refresh (and so rotate away each other's token) at once.
    static asio::awaitable<bool> refreshPermitted(ClaudeCredentialBroker& broker) {
        // With nobody to ask, the refresh goes ahead.
        if (!broker.options_.localRefreshPermitted) co_return true;
        // Starts as false so that an exception leaves the answer at no.
        bool permitted = false;
        try {
            permitted = co_await broker.options_.localRefreshPermitted();
        } catch (...) {
            logDroppedError(LogCategory::claudeauth,
                            "Could not ask whether this device may refresh the Claude login");
        }
        co_return permitted;
    }

    // Records the news first, then passes it on, and stops the listener last, so that the flags
    // are already set when the ended wait lets the sign-in go on and read them.
    static void learn(PageWatch& watch, PageNews news) {
        // News is posted and can arrive after the sign-in has moved on; dropping it keeps the
        // flags from changing behind the code that decides on them.
        if (watch.over) return;
        switch (news) {
        case PageNews::addressShown:
            watch.browserMissing = true;
            break;
        case PageNews::notShown:
            watch.browserMissing = watch.notShown = true;
            break;
        case PageNews::addressClosed:
            watch.givenUp = true;
            break;
        }
        if (watch.progress) watch.progress(news);
        // Nobody can reach the page any more: the redirect will not come, and waiting for it
        // would hold every chat's credential step behind the gate for nothing.
        if (news != PageNews::addressShown && watch.listener) watch.listener->stop();
    }

    // The opener's news of a page, brought onto the strand.
    static PageReport reportTo(const ClaudeCredentialBroker& broker, std::shared_ptr<PageWatch> watch) {
        // Holds a copy of the strand and a share of the watch, but no reference to the broker, so
        // the opener may call it from another thread or after the sign-in has ended.
        return [strand = broker.strand_, watch = std::move(watch)](PageNews news) {
            asio::post(strand, [watch, news] { learn(*watch, news); });
        };
    }

    // The desktop's opener exits non-zero when it found no program for the address.
    static asio::awaitable<void> watchDesktopOpener(std::shared_ptr<ProcessHandle> child, PageReport report) {
        std::int32_t status = 0;
        try {
            status = co_await child->wait();
        } catch (...) {
            // A failed wait says nothing about whether the page was shown, so no news is reported
            // and the redirect is still awaited.
            co_return;
        }
        if (status != 0) {
            logNotice(LogCategory::claudeauth, "The desktop found no browser for the Claude sign-in");
            report(PageNews::notShown);
        }
    }

    // Starts opening a page and returns without knowing whether it appeared; that is told later
    // through report. A configured openURL replaces the process launch entirely and takes over the
    // reporting.
    static asio::awaitable<void> open(ClaudeCredentialBroker& broker, std::string url, PageReport report) {
        if (broker.options_.openURL) {
            broker.options_.openURL(std::move(url), std::move(report));
            co_return;
        }
        ProcessSpec spec;
        spec.executable = "xdg-open";
        spec.args = {std::move(url)};
        spec.cwd = homeFolder();
        spec.stdinMode = StdinMode::closed;
        std::shared_ptr<ProcessHandle> child;
        try {
            child = co_await broker.processHost_.launch(std::move(spec));
            // Should this throw, child is already set, so the error is logged and the opener is
            // still watched below.
            child->closeStdin();
        } catch (...) {
            logDroppedError(LogCategory::claudeauth, "Could not open the browser for the Claude sign-in");
        }
        if (!child) {
            // Without a process there is no exit status to wait for, so the news is given at once
            // and ends the redirect wait early.
            report(PageNews::notShown);
            co_return;
        }
        // Detached, so that the sign-in can begin waiting for the redirect while the opener is
        // still running. The child and the report move into the new coroutine, which owns them
        // from then on. It runs on the plain executor and not on the strand, which is why reportTo
        // posts the news.
        asio::co_spawn(broker.executor_, watchDesktopOpener(std::move(child), std::move(report)),
                       asio::detached);
    }

    // The end of every successful code exchange.
    static LoginResult storeNewLogin(ClaudeCredentialBroker& broker, const std::string& login) {
        // The login is checked before the write, so that a malformed or already expired one does
        // not replace a stored login that may still work. A write that reports failure gives the
        // same result.
        const auto expiry = ClaudeLoginKeychain::expiresAt(login);
        if (!ClaudeLoginKeychain::isValidLogin(login) || !expiry || !isUnexpired(broker, *expiry))
            return Failed{message(couldNotStore)};
        if (!broker.logins_->write(login, grantedLifetime(broker, login)))
            return Failed{message(couldNotStore)};
        logInfo(LogCategory::claudeauth, "Claude sign-in complete");
        return Connected{};
    }

    // The last step of the loopback, pasted and remote sign-ins. The PKCE and the redirect address
    // must be the ones the authorize address was built from, because an OAuth server checks both
    // against the code. Any exception from the exchange becomes a Failed result, with a reason
    // added if it was an OAuthError.
    static asio::awaitable<LoginResult> exchangeAndStore(ClaudeCredentialBroker& broker, std::string rawCode,
                                                         ClaudeOAuth::PKCE pkce, std::string redirectURI) {
        std::optional<std::string> failure;
        std::string login;
        try {
            login =
                co_await broker.oauth_.exchange(std::move(rawCode), std::move(pkce), std::move(redirectURI));
        } catch (const ClaudeOAuth::OAuthError& error) {
            failure = std::string(didNotComplete) + " — " + error.description();
        } catch (...) {
            failure = std::string(didNotComplete);
        }
        if (failure) {
            logNotice(LogCategory::claudeauth, *failure);
            co_return Failed{std::move(*failure)};
        }
        co_return storeNewLogin(broker, login);
    }

    // A sign-in whose configuration names a server it may not talk to ends before it opens the
    // browser or a listener: nothing of it would reach where the user meant it to go.
    static std::optional<LoginResult> refusedConfiguration(const ClaudeCredentialBroker& broker) {
        const std::optional<std::string>& refusal = broker.oauth_.configuration().refusal;
        if (!refusal) return std::nullopt;
        std::string failure = std::string(didNotComplete) + " — " + *refusal;
        logError(LogCategory::claudeauth, failure);
        return LoginResult{Failed{std::move(failure)}};
    }

    // --- the operations ---

    static asio::awaitable<Preparation> prepareBody(Broker self, ContainerSpec container,
                                                    ClaudeCredentialBroker::SignInWait waiting) {
        // Works out how a run gets its credentials. self is a shared_ptr held by value, which
        // keeps the broker, and with it the gate that queue refers to, alive across the
        // suspensions.
        co_await queue(*self->gate_, OperationGate::Kind::other, waiting);
        // Made directly after the acquire, so that the turn is given back on every return below
        // and also when an exception leaves the body.
        OperationGate::Hold hold(self->gate_->turn);
        ClaudeCredentialBroker& broker = *self;
        ClaudeLoginKeychain& logins = *broker.logins_;

        const auto directory = environmentValue(container, "CLAUDE_CONFIG_DIR");
        if (!directory || directory->empty()) co_return Unavailable{message(noCredentialDirectory)};
        // An API key in the container's environment takes precedence over the subscription: the
        // exported login is removed and Ready carries no token. A key that is blank after trimming
        // counts as absent.
        if (const auto key = environmentValue(container, "ANTHROPIC_API_KEY");
            key && !text::trimmed(*key).empty()) {
            ClaudeLoginKeychain::removeExportedCredential(*directory);
            co_return Ready{std::nullopt};
        }
        // Must come before the read, so that the checks below judge the login the store holds
        // after reconciling.
        logins.reconcileAndExport(*directory);
        const auto stored = logins.read();
        const auto token = stored && ClaudeLoginKeychain::isValidLogin(*stored)
                               ? ClaudeLoginKeychain::accessToken(*stored)
                               : std::nullopt;
        // No stored login, an invalid one and one without an access token all end here. The
        // reconcile above may have exported a credential, so it is removed before the run is
        // turned away.
        if (!token) {
            ClaudeLoginKeychain::removeExportedCredential(*directory);
            co_return LoginRequired{message(noLogin)};
        }
        const auto material = refreshMaterial(*stored);
        if (!material) {
            ClaudeLoginKeychain::removeExportedCredential(*directory);
            co_return LoginRequired{message(missingRefreshMetadata)};
        }
        // Of the returns that have a directory, this is the one that leaves the exported
        // credential in place beside the token.
        if (!isDue(broker, material->expiresAt)) {
            logins.reconcileAndExport(*directory);
            co_return Ready{token};
        }

        const bool permitted = co_await refreshPermitted(broker);
        // A placeholder; both branches below assign it.
        Preparation result = Ready{std::nullopt};
        if (!permitted) {
            logNotice(LogCategory::claudeauth,
                      "Claude refresh deferred to the mesh lease holder; using current token");
            // A token that is due but unexpired still serves this run. Once it has expired, the
            // user is asked to sign in, although the refresh was never tried here.
            result = recoverAfterFailedRefresh(broker, *directory);
        } else {
            const auto outcome = co_await broker.oauth_.refresh(material->refreshToken);
            result = prepareAfterRefresh(broker, outcome, *directory);
        }
        // After any refresh attempt the run is given its token through the environment only.
        ClaudeLoginKeychain::removeExportedCredential(*directory);
        co_return result;
    }

    static Preparation prepareAfterRefresh(ClaudeCredentialBroker& broker,
                                           const ClaudeOAuth::RefreshOutcome& outcome,
                                           const std::string& directory) {
        if (const auto* refreshed = std::get_if<ClaudeOAuth::Refreshed>(&outcome)) {
            if (!ClaudeLoginKeychain::isValidLogin(refreshed->credentialJSON))
                return recoverAfterFailedRefresh(broker, directory);
            persistRefreshed(broker, refreshed->credentialJSON);
            broker.logins_->reconcileAndExport(directory);
            // The token comes from the store and not from the reply, since the write-back may have
            // kept another login and the reconcile has run since.
            const auto stored = broker.logins_->read();
            if (stored) {
                const auto token = ClaudeLoginKeychain::accessToken(*stored);
                const auto expiry = ClaudeLoginKeychain::expiresAt(*stored);
                // Tests the leeway and not just the expiry, which is stricter than the recovery
                // path. With a leeway of 300 s, a new login granted for 200 s is already due again
                // and ends in LoginRequired.
                if (token && expiry && !isDue(broker, *expiry)) return Refreshed{*token};
            }
            return LoginRequired{message(unusableRefreshedLogin)};
        }
        // The two kinds of failure differ in their log line alone. Even after a rejected refresh
        // token, an access token that has not expired can still carry the turn.
        if (std::holds_alternative<ClaudeOAuth::TransientFailure>(outcome)) {
            logNotice(LogCategory::claudeauth,
                      "Claude refresh failed transiently preparing a turn — using current token if valid");
        } else {
            logError(LogCategory::claudeauth, "Claude refresh rejected (invalid_grant) preparing a turn — "
                                              "refresh token is stale or revoked");
        }
        return recoverAfterFailedRefresh(broker, directory);
    }

    // Follows the same steps as prepareBody but has no container, so nothing is reconciled or
    // exported. Every reason for having no token comes back as nullopt, and the caller cannot tell
    // them apart.
    static asio::awaitable<std::optional<std::string>>
    freshAccessTokenBody(Broker self, ClaudeCredentialBroker::SignInWait waiting) {
        co_await queue(*self->gate_, OperationGate::Kind::other, waiting);
        OperationGate::Hold hold(self->gate_->turn);
        ClaudeCredentialBroker& broker = *self;

        const auto stored = broker.logins_->read();
        if (!stored || !ClaudeLoginKeychain::isValidLogin(*stored)) co_return std::nullopt;
        const auto material = refreshMaterial(*stored);
        if (!material) co_return std::nullopt;
        if (!isDue(broker, material->expiresAt)) co_return ClaudeLoginKeychain::accessToken(*stored);

        const bool permitted = co_await refreshPermitted(broker);
        if (!permitted) co_return currentAccessTokenIfUnexpired(broker);
        const auto outcome = co_await broker.oauth_.refresh(material->refreshToken);
        if (const auto* refreshed = std::get_if<ClaudeOAuth::Refreshed>(&outcome);
            refreshed && ClaudeLoginKeychain::isValidLogin(refreshed->credentialJSON)) {
            persistRefreshed(broker, refreshed->credentialJSON);
            const auto now = broker.logins_->read();
            // The stored login is preferred, because the write-back may have kept a different one.
            // If the store gives nothing, the token from the reply still serves this caller.
            co_return ClaudeLoginKeychain::accessToken(now ? *now : refreshed->credentialJSON);
        }
        // A transient failure or a reply with an invalid login passes this by without an error
        // line; all three cases then fall back to the stored token while it is unexpired.
        if (std::holds_alternative<ClaudeOAuth::InvalidGrant>(outcome))
            logError(
                LogCategory::claudeauth,
                "Claude refresh rejected (invalid_grant) out-of-turn — refresh token is stale or revoked");
        co_return currentAccessTokenIfUnexpired(broker);
    }

    // The loopback attempt: a result, or nothing when it did not bring a callback (no listener,
    // a time-out, a page nobody can reach) and the paste fallback may follow.
    static asio::awaitable<std::optional<LoginResult>> loopbackAttempt(ClaudeCredentialBroker& broker,
                                                                       const ClaudeOAuth::PKCE& pkce,
                                                                       std::shared_ptr<PageWatch> watch) {
        auto listener =
            OAuthLoopback::start(broker.executor_, std::nullopt, std::string(callbackPath), pkce.state);
        if (!listener) {
            logNotice(LogCategory::claudeauth, "Could not open a loopback listener for the Claude sign-in");
            co_return std::nullopt;
        }
        // Covers the exits that miss the explicit stop below, such as an exception while the page
        // is being opened or the destruction of a suspended coroutine. On the normal path stop is
        // called twice, so it has to tolerate repetition.
        struct StopOnExit {
            std::shared_ptr<OAuthLoopback> listener;
            ~StopOnExit() { listener->stop(); }
        } stopOnExit{listener};

        // The listener supplies its own redirect address, so it must be running before the
        // authorize address can be built.
        const std::string redirectURI = listener->redirectURI();
        std::string url = broker.oauth_.authorizeURL(redirectURI, pkce);
        // Set before the page is opened, so that news arriving during the opening finds a listener
        // to stop.
        watch->listener = listener;
        co_await open(broker, std::move(url), reportTo(broker, watch));
        std::optional<OAuthLoopback::Callback> callback;
        try {
            // Nanoseconds to seconds, keeping fractions: 1,500,000,000 becomes 1.5.
            const double timeoutSeconds = static_cast<double>(broker.options_.loginTimeoutNanos) / 1e9;
            callback = co_await listener->waitForCallback(timeoutSeconds);
        } catch (const OAuthLoopback::Failure& failure) {
            // A time-out and a stop both leave the callback empty. The caller tells a closed
            // address from the rest by the flags in the watch, not by this error.
            logNotice(LogCategory::claudeauth, failure.error() == OAuthLoopback::LoopbackError::timedOut
                                                   ? "The Claude sign-in redirect did not arrive in time"
                                                   : "The Claude sign-in listener was stopped");
        }
        watch->listener.reset();
        listener->stop();
        if (!callback) co_return std::nullopt;
        // The state ties a redirect to the request that was sent out. A mismatch is a final Failed
        // and not an empty result, so the paste fallback does not follow it.
        if (callback->state != pkce.state) {
            logNotice(LogCategory::claudeauth,
                      "The Claude sign-in redirect carried another state; exchanging nothing");
            co_return LoginResult{Failed{message(responseMismatch)}};
        }
        co_return co_await exchangeAndStore(broker, std::move(callback->code), pkce, redirectURI);
    }

    // Tries the loopback redirect first and turns to a pasted code if no callback came. A redirect
    // that did arrive settles the matter, even when its exchange failed.
    static asio::awaitable<LoginResult> loginInteractivelyBody(Broker self, PageReport progress) {
        // Acquires the gate without going through queue, so the cancellation state is left as it
        // was and this body does not make itself uncancellable while it waits for a person.
        co_await self->gate_->turn.acquire(OperationGate::Kind::signIn);
        OperationGate::Hold hold(self->gate_->turn);
        ClaudeCredentialBroker& broker = *self;
        if (auto refused = refusedConfiguration(broker)) co_return std::move(*refused);

        // One PKCE for both ways: a code the user pastes after the redirect wait gave up still
        // belongs to the request the browser showed first.
        const auto pkce = ClaudeOAuth::PKCE::generate();
        // Shared, because a report held by the opener can outlive this coroutine.
        auto watch = std::make_shared<PageWatch>();
        watch->progress = std::move(progress);
        auto loopbackResult = co_await loopbackAttempt(broker, pkce, watch);
        // From here on learn ignores news of the first page. It runs on the same strand, so the
        // flags read below no longer change.
        watch->over = true;
        if (loopbackResult) co_return std::move(*loopbackResult);
        if (watch->givenUp) {
            logNotice(LogCategory::claudeauth, "The Claude sign-in's address was closed; the sign-in ends");
            co_return Failed{message(signInCancelled)};
        }

        if (!broker.options_.promptForCode)
            co_return Failed{message(watch->notShown ? noBrowser : noListener)};
        // With no listener to receive a redirect, the code is issued for the console address
        // instead. The exchange at the end has to name this same address.
        const std::string redirectURI = broker.oauth_.configuration().consoleRedirect;
        std::string url = broker.oauth_.authorizeURL(redirectURI, pkce);
        // Copied before url is moved away, since the prompt is given the address as well.
        std::string promptURL = url;
        // The code page's own news changes nothing: the prompt is the user's way out now.
        co_await open(broker, std::move(url), [](PageNews) {});
        std::optional<std::string> answer;
        try {
            // The second argument says whether a browser is thought to have opened. It rests on
            // the news of the first page, as that of this page is discarded.
            answer = co_await broker.options_.promptForCode(std::move(promptURL), !watch->browserMissing);
        } catch (...) {
            logDroppedError(LogCategory::claudeauth, "The Claude sign-in code prompt failed");
        }
        // A prompt that threw, gave no answer or gave a blank one is treated as a cancelled
        // sign-in.
        if (!answer || text::trimmed(*answer).empty()) co_return Failed{message(signInCancelled)};
        // A pasted code must carry the state it was issued for, so that a code obtained for
        // another request (one someone else started) cannot sign this application in.
        if (answer->find('#') == std::string::npos) {
            logNotice(LogCategory::claudeauth,
                      "The pasted Claude sign-in code carried no state; exchanging nothing");
            co_return Failed{std::string(didNotComplete) + " — " +
                             ClaudeOAuth::OAuthError::stateMismatch().description()};
        }
        // The answer is passed on whole, with its state. The test above looks just for the '#':
        // "abc" ends there, while "abc#xyz" reaches the exchange.
        co_return co_await exchangeAndStore(broker, std::move(*answer), pkce, redirectURI);
    }

    // Signs in through a browser elsewhere: no page is opened and no listener started here. The
    // capture callback receives the challenge and brings back the code, from a loopback redirect
    // if the caller gave a port, otherwise from a paste.
    static asio::awaitable<LoginResult> loginRemotelyBody(Broker self, std::optional<std::uint16_t> port,
                                                          RemoteLoginCapture capture) {
        co_await self->gate_->turn.acquire(OperationGate::Kind::signIn);
        OperationGate::Hold hold(self->gate_->turn);
        ClaudeCredentialBroker& broker = *self;
        if (auto refused = refusedConfiguration(broker)) co_return std::move(*refused);

        const auto pkce = ClaudeOAuth::PKCE::generate();
        // Port 8123 gives a localhost address ending in :8123/callback; without a port the console
        // address is used. The same string goes into the authorize address and the exchange.
        const std::string redirectURI =
            port ? "http://localhost:" + std::to_string(*port) + std::string(callbackPath)
                 : broker.oauth_.configuration().consoleRedirect;
        RemoteLoginChallenge challenge{broker.oauth_.authorizeURL(redirectURI, pkce),
                                       RemoteLoginChallenge::PasteCode{}};
        // Replaces the paste default. The port and path must repeat those in redirectURI, or the
        // redirect would arrive where nobody listens.
        if (port) challenge.capture = RemoteLoginChallenge::Loopback{*port, std::string(callbackPath)};

        // The time limit is the same option that bounds the redirect wait of an interactive
        // sign-in. It matters here because the gate is held throughout.
        auto code = co_await remoteCaptureWithDeadline(std::move(challenge), std::move(capture),
                                                       broker.options_.loginTimeoutNanos);
        // An empty result is reported as cancelled, whatever the reason for it.
        if (!code) co_return Failed{message(signInCancelled)};
        // A code without its state could have been issued for any request; only one carrying
        // the state sent out is exchanged.
        if (!code->state || *code->state != pkce.state) {
            logNotice(LogCategory::claudeauth,
                      "The remote Claude sign-in code did not carry this request's state");
            co_return Failed{message(responseMismatch)};
        }
        co_return co_await exchangeAndStore(broker, std::move(code->code), pkce, redirectURI);
    }
};

// A broker has to be owned by a shared_ptr, because its public calls use shared_from_this, which
// throws when there is no owner.
std::shared_ptr<ClaudeCredentialBroker>
ClaudeCredentialBroker::create(asio::any_io_executor executor, ClaudeOAuth oauth,
                               std::shared_ptr<ClaudeLoginKeychain> logins, ProcessHost& processHost,
                               Options options) {
    return std::shared_ptr<ClaudeCredentialBroker>(new ClaudeCredentialBroker(
        std::move(executor), std::move(oauth), std::move(logins), processHost, std::move(options)));
}

// gate_ is built from strand_, so strand_ must be declared ahead of it in the class: members are
// initialised in order of declaration, not in the order of this list.
ClaudeCredentialBroker::ClaudeCredentialBroker(asio::any_io_executor executor, ClaudeOAuth oauth,
                                               std::shared_ptr<ClaudeLoginKeychain> logins,
                                               ProcessHost& processHost, Options options)
    : executor_(executor), strand_(asio::make_strand(executor)), oauth_(std::move(oauth)),
      logins_(std::move(logins)), processHost_(processHost), options_(std::move(options)),
      gate_(std::make_shared<Gate>(strand_)) {
    // Filled in before any operation can run, since nowMillis calls the clock without checking it.
    if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
}

// shared_from_this hands the coroutine its own share of the broker, so a caller may drop its
// pointer while the operation is running. The other public calls do the same.
asio::awaitable<ClaudeCredentialBroker::Preparation> ClaudeCredentialBroker::prepare(ContainerSpec container,
                                                                                     SignInWait waiting) {
    return onStrand(strand_, &Gate::prepareBody, shared_from_this(), std::move(container),
                    std::move(waiting));
}

asio::awaitable<std::optional<std::string>> ClaudeCredentialBroker::freshAccessToken(SignInWait waiting) {
    return onStrand(strand_, &Gate::freshAccessTokenBody, shared_from_this(), std::move(waiting));
}

asio::awaitable<ClaudeCredentialBroker::LoginResult>
ClaudeCredentialBroker::loginInteractively(PageReport progress) {
    return onStrand(strand_, &Gate::loginInteractivelyBody, shared_from_this(), std::move(progress));
}

// The port, if given, must already be bound by the caller, whose capture then receives the
// redirect.
asio::awaitable<ClaudeCredentialBroker::LoginResult>
ClaudeCredentialBroker::loginRemotely(std::optional<std::uint16_t> boundLoopbackPort,
                                      RemoteLoginCapture capture) {
    return onStrand(strand_, &Gate::loginRemotelyBody, shared_from_this(), boundLoopbackPort,
                    std::move(capture));
}

} // namespace morvane
