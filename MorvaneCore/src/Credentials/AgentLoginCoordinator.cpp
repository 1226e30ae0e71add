/*
 * Runs provider sign-ins on this host whose code comes back from a remote device. `run` admits one
 * sign-in per provider and hands the broker a capture; when the broker invokes it, the capture
 * sends the challenge and parks a `Wait` under the request's identifier until `deliverCallback`,
 * `cancel` or a cancellation resumes it. The pending waits and the providers in flight are guarded
 * by the coordinator's strand, onto which the public coroutines hop first.
 * `remoteCaptureWithDeadline` stands apart from that state: it bounds a capture with a timer and
 * turns failure, timeout and cancellation into an empty result.
 */
#include "MorvaneCore/Credentials/AgentLoginCoordinator.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <tuple>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Credentials/ClaudeCredentialBroker.h"
#include "MorvaneCore/Credentials/CodexCredentialBroker.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneProtocol/HostMsg.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// Both racers end normally: `||` waits for one to succeed, so a capture that threw would
// otherwise wait out the deadline.
asio::awaitable<std::optional<RemoteLoginCode>> runCapture(RemoteLoginCapture capture,
                                                           RemoteLoginChallenge challenge) {
    std::exception_ptr failure;
    try {
        auto operation = capture(std::move(challenge));
        // When the deadline wins, the cancellation typically surfaces here as an exception and is
        // turned into an empty result like any other failure.
        RemoteLoginCode code = co_await std::move(operation);
        co_return code;
    } catch (...) {
        failure = std::current_exception();
    }
    logInfo(LogCategory::claudeauth, "The remote sign-in capture ended without a code: " + describe(failure));
    co_return std::nullopt;
}

asio::awaitable<std::optional<RemoteLoginCode>> race(RemoteLoginChallenge challenge,
                                                     RemoteLoginCapture capture, std::uint64_t timeoutNanos) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer deadline(executor);
    using Nanos = std::chrono::nanoseconds;
    constexpr auto longest = static_cast<std::uint64_t>(std::numeric_limits<Nanos::rep>::max());
    // Capped before the cast: the largest unsigned value would otherwise become -1 and the
    // deadline would already have passed.
    deadline.expires_after(Nanos(static_cast<Nanos::rep>(std::min(timeoutNanos, longest))));

    auto captured = runCapture(std::move(capture), std::move(challenge));
    // The timer's error comes back as a value, so a cancelled wait ends without throwing.
    auto expiry = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
    // The loser is cancelled and awaited before this returns.
    auto first = co_await (std::move(captured) || std::move(expiry));
    // A capture that ignored the caller's cancellation and still came back with a code is not
    // taken: the caller has gone.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    // Index 1 means the deadline came first. Index 0 means the capture ended first, which may
    // still be without a code.
    if (first.index() != 0) co_return std::nullopt;
    co_return std::get<0>(std::move(first));
}

} // namespace

asio::awaitable<std::optional<RemoteLoginCode>> remoteCaptureWithDeadline(RemoteLoginChallenge challenge,
                                                                          RemoteLoginCapture capture,
                                                                          std::uint64_t timeoutNanos) {
    // With no capture there is nothing to wait for, so the answer is immediate and does not take
    // up the timeout.
    if (!capture) co_return std::nullopt;
    try {
        // A strand of its own, so that cancelling the loser never crosses the winner's
        // completion on another thread of the caller's pool.
        auto executor = co_await asio::this_coro::executor;
        auto strand = asio::make_strand(executor);
        auto result =
            co_await onStrand(strand, &race, std::move(challenge), std::move(capture), timeoutNanos);
        co_return result;
    } catch (const std::exception& error) {
        // The caller's own cancellation, reported by the race it interrupted.
        logDebug(LogCategory::claudeauth,
                 std::string("The remote sign-in wait ended early: ") + error.what());
    }
    co_return std::nullopt;
}

// One capture waiting for its code: resumed once, with the code or with a cancellation.
struct AgentLoginCoordinator::Wait {
    using Handler = asio::any_completion_handler<void(boost::system::error_code, RemoteLoginCode)>;
    std::uint64_t id = 0;
    // The executor of the waiting capture, which is not necessarily the coordinator's strand;
    // `complete` posts the result there.
    asio::any_io_executor executor;
    Handler handler;
};

// The coroutine bodies of the coordinator. Those that work on its state take a `Self` by value, so
// the coroutine frame keeps the coordinator alive across suspensions, which a bare `this` would
// not do.
struct AgentLoginCoordinator::Bodies {
    using Self = std::shared_ptr<AgentLoginCoordinator>;

    static constexpr const char* inProgress =
        "Another sign-in for this provider is already in progress on this host.";
    static constexpr const char* claudeUnavailable = "Claude sign-in is unavailable on this host.";
    static constexpr const char* codexUnavailable = "Codex sign-in is unavailable on this host.";

    static void checkOnStrand(const AgentLoginCoordinator& c) {
        MORVANE_CHECK_ON_STRAND(HeldStrand{c.strand_});
    }

    // Never inline: the capture resumes on its own executor once this step is done.
    static void complete(std::shared_ptr<Wait> wait, boost::system::error_code error, RemoteLoginCode code) {
        // A handler may be called only once. Callers first take the wait out of
        // `pendingCaptures_`, so a later callback or cancel can no longer find it.
        asio::post(wait->executor, [wait, error, code = std::move(code)]() mutable {
            std::move(wait->handler)(error, std::move(code));
        });
    }

    // Ends the wait under the identifier; with `only`, only when it is that very wait.
    static void discard(AgentLoginCoordinator& c, const std::string& requestID,
                        std::optional<std::uint64_t> only = std::nullopt) {
        auto found = c.pendingCaptures_.find(requestID);
        if (found == c.pendingCaptures_.end()) return;
        // Suppose wait 4 was replaced by wait 5 under the same request: a late cancellation of 4
        // finds 5 here and must leave it alone.
        if (only && found->second->id != *only) return;
        std::shared_ptr<Wait> wait = std::move(found->second);
        c.pendingCaptures_.erase(found);
        // The waiting capture sees this as a thrown `operation_aborted`.
        complete(std::move(wait), asio::error::operation_aborted, RemoteLoginCode{});
    }

    static asio::awaitable<void> sendQuietly(const Send& send, HostMsg message) {
        // An empty `send` drops the message without a log line, and the sign-in goes on as if it
        // had been sent.
        if (!send) co_return;
        try {
            auto operation = send(std::move(message));
            co_await std::move(operation);
        } catch (const std::exception&) {
            // The device that cannot be reached runs into the broker's deadline.
            logDroppedError(LogCategory::claudeauth, "A remote sign-in message could not be sent");
        }
    }

    static asio::awaitable<void> sendResult(const Send& send, std::string requestID,
                                            std::optional<std::string> error) {
        WireAgentLoginResult result{std::move(requestID), std::move(error), std::nullopt};
        co_await sendQuietly(send, HostMsg::agentLoginResult(std::move(result)));
    }

    static AgentLoginCapture wireCapture(const RemoteLoginChallenge::Capture& capture) {
        if (const auto* loopback = std::get_if<RemoteLoginChallenge::Loopback>(&capture))
            return AgentLoginCapture::loopback(loopback->port, loopback->path);
        // Every kind of capture other than loopback is presented to the device as a code to paste.
        return AgentLoginCapture::pasteCode();
    }

    template <class Handler>
    static void registerWait(const Self& self, const std::string& requestID, Handler handler) {
        AgentLoginCoordinator& c = *self;
        // At most one capture waits per request.
        discard(c, requestID);
        // Read before the handler is moved into the `Wait` below; afterwards `handler` no longer
        // holds its executor.
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        // Built in place: Asio 1.81's handler recurses when it is move-assigned.
        auto wait = std::shared_ptr<Wait>(
            new Wait{c.nextWait_++, std::move(executor), Wait::Handler(std::move(handler))});
        // Taken from the stored handler, since the local one has been moved from.
        auto slot = wait->handler.get_cancellation_slot();
        c.pendingCaptures_[requestID] = wait;
        // Without a slot the wait cannot be cancelled from outside, but a callback, `cancel` or
        // the end of `run` still resumes it.
        if (!slot.is_connected()) return;
        // The broker's deadline cancels the capture, possibly from another thread: the wait is
        // ended on the strand.
        slot.assign([weak = self->weak_from_this(), strand = c.strand_, requestID,
                     id = wait->id](asio::cancellation_type type) {
            if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                         asio::cancellation_type::total)) == asio::cancellation_type::none)
                return;
            // Only copies and a weak pointer are held, so a cancellation that arrives after the
            // coordinator is gone finds nothing to do. The identifier makes sure it ends this wait
            // and not a successor.
            asio::post(strand, [weak, requestID, id] {
                if (auto coordinator = weak.lock()) discard(*coordinator, requestID, id);
            });
        });
    }

    static asio::awaitable<RemoteLoginCode> present(Self self, RemoteLoginChallenge challenge,
                                                    std::string requestID, Send send) {
        checkOnStrand(*self);
        // The expiry is only told to the device: with a lifetime of 300, a challenge made at
        // 12:00:00 carries 12:05:00. The wait below has no timer of its own.
        WireAgentLoginChallenge wire{requestID, challenge.authorizeURL, wireCapture(challenge.capture),
                                     self->now_().addingSeconds(self->challengeTTL_)};
        co_await sendQuietly(send, HostMsg::agentLoginChallenge(std::move(wire)));
        // Registered once the challenge is out: the device cannot answer before it has it.
        auto initiation = [&self, &requestID](auto handler) {
            registerWait(self, requestID, std::move(handler));
        };
        // Nothing is registered yet: with `use_awaitable` the initiation runs at the `co_await`
        // below, still on the strand. It refers to `self` and `requestID`, which live in this
        // suspended frame until the code arrives.
        auto wait = asio::async_initiate<const asio::use_awaitable_t<>&,
                                         void(boost::system::error_code, RemoteLoginCode)>(
            initiation, asio::use_awaitable);
        // Throws when the wait was discarded, which carries the abort through the capture to
        // whoever awaits it.
        RemoteLoginCode code = co_await std::move(wait);
        co_return code;
    }

    static asio::awaitable<RemoteLoginCode> capture(std::weak_ptr<AgentLoginCoordinator> weak,
                                                    std::string requestID, Send send,
                                                    RemoteLoginChallenge challenge) {
        // Weak, so a capture kept by a broker does not keep the coordinator alive. If it is gone,
        // the capture ends as if cancelled.
        Self self = weak.lock();
        if (!self) throw boost::system::system_error(asio::error::operation_aborted);
        // Copied out first, because `self` is moved into `present` on the next line while the
        // strand is still needed to run it.
        asio::any_io_executor strand = self->strand_;
        auto work = present(std::move(self), std::move(challenge), std::move(requestID), std::move(send));
        co_return co_await runOn(strand, std::move(work));
    }

    // Relies on the second alternative of a broker's result being the failure and having a
    // `message`; a result type in another order would report the wrong thing.
    template <class Result> static std::optional<std::string> failure(const Result& result) {
        using Failed = typename std::variant_alternative_t<1, Result>;
        if (const auto* failed = std::get_if<Failed>(&result)) return failed->message;
        return std::nullopt;
    }

    // The error of the sign-in, none when it succeeded.
    static asio::awaitable<std::optional<std::string>> signIn(Self self, const WireAgentLoginBegin& begin,
                                                              const Send& send) {
        // Holds its own copies of the identifier and of `send`, so it does not depend on `begin`
        // or on this frame.
        RemoteLoginCapture capturing = [weak = self->weak_from_this(), requestID = begin.requestID,
                                        send](RemoteLoginChallenge challenge) {
            return capture(weak, requestID, send, std::move(challenge));
        };
        const std::string& provider = begin.provider.rawValue();
        if (provider == AgentLoginProvider::claude().rawValue()) {
            // A null broker is the same test by which `brokerableProviders` leaves the provider
            // out.
            if (!self->claude_) co_return std::string(claudeUnavailable);
            auto login = self->claude_->loginRemotely(begin.boundLoopbackPort, std::move(capturing));
            ClaudeCredentialBroker::LoginResult result = co_await std::move(login);
            co_return failure(result);
        }
        if (provider == AgentLoginProvider::codex().rawValue()) {
            if (!self->codex_) co_return std::string(codexUnavailable);
            auto login = self->codex_->loginRemotely(begin.boundLoopbackPort, std::move(capturing));
            CodexCredentialBroker::LoginResult result = co_await std::move(login);
            co_return failure(result);
        }
        // A provider unknown to this host is answered with an error text like any other failed
        // sign-in, so the device still gets a result.
        co_return "This host can't sign in to \u201c" + provider + "\u201d.";
    }

    static asio::awaitable<bool> run(Self self, WireAgentLoginBegin begin, Send send) {
        checkOnStrand(*self);
        const std::string provider = begin.provider.rawValue();
        if (self->providersInFlight_.contains(provider)) {
            // The refused request leaves the running sign-in and its wait untouched, even if it
            // carries the same identifier.
            co_await sendResult(send, begin.requestID, std::string(inProgress));
            co_return false;
        }
        // There is no suspension between the check and this insertion, so two requests on the
        // strand cannot both get through. A sign-in for another provider is not held up.
        self->providersInFlight_.insert(provider);
        std::optional<std::string> error;
        try {
            auto signing = signIn(self, begin, send);
            // Suspended here for the whole sign-in, which leaves the strand free for
            // `deliverCallback` and `cancel`. Without that, the code could not get in.
            error = co_await std::move(signing);
        } catch (...) {
            // The provider is free again on every way out.
            self->providersInFlight_.erase(provider);
            discard(*self, begin.requestID);
            throw;
        }
        // The provider still counts as in flight while the result goes out, so a new request for
        // it is refused until the send has ended.
        co_await sendResult(send, begin.requestID, error);
        self->providersInFlight_.erase(provider);
        // Ends a wait that is still parked if the broker finished without its code; usually there
        // is none left.
        discard(*self, begin.requestID);
        co_return !error.has_value();
    }

    static asio::awaitable<void> deliverCallback(Self self, WireAgentLoginCallback callback) {
        checkOnStrand(*self);
        auto found = self->pendingCaptures_.find(callback.requestID);
        // An unknown identifier is ignored. So is a second callback for the same request, because
        // the first one removed the entry.
        if (found == self->pendingCaptures_.end()) co_return;
        std::shared_ptr<Wait> wait = std::move(found->second);
        // Removed before the handler is posted, so a cancel arriving in between cannot complete
        // the same wait again.
        self->pendingCaptures_.erase(found);
        complete(std::move(wait), {}, RemoteLoginCode{std::move(callback.code), std::move(callback.state)});
    }

    static asio::awaitable<void> cancel(Self self, std::string requestID) {
        checkOnStrand(*self);
        // Ends only the parked wait; the provider stays in flight until the broker's login returns
        // and `run` clears it. If nothing is parked yet, this does nothing.
        discard(*self, requestID);
        co_return;
    }
};

// An empty `now` falls back to the system's date; passing a clock lets the caller fix the expiry
// that challenges carry.
AgentLoginCoordinator::AgentLoginCoordinator(asio::any_io_executor executor,
                                             std::shared_ptr<ClaudeCredentialBroker> claude,
                                             std::shared_ptr<CodexCredentialBroker> codex,
                                             double challengeTTL, Clock now)
    : strand_(asio::make_strand(executor)), claude_(std::move(claude)), codex_(std::move(codex)),
      challengeTTL_(challengeTTL), now_(now ? std::move(now) : Clock([] { return Date::now(); })) {}

std::shared_ptr<AgentLoginCoordinator>
AgentLoginCoordinator::create(asio::any_io_executor executor, std::shared_ptr<ClaudeCredentialBroker> claude,
                              std::shared_ptr<CodexCredentialBroker> codex, double challengeTTL, Clock now) {
    // The public coroutines call `shared_from_this()`, which needs an object already owned by a
    // shared pointer; this factory makes sure of that.
    return std::shared_ptr<AgentLoginCoordinator>(new AgentLoginCoordinator(
        std::move(executor), std::move(claude), std::move(codex), challengeTTL, std::move(now)));
}

// Does not hop onto the strand: it reads just the two broker pointers, set in the constructor, and
// none of the state that sign-ins change.
std::vector<AgentLoginProvider> AgentLoginCoordinator::brokerableProviders() const {
    std::vector<AgentLoginProvider> providers;
    if (claude_) providers.push_back(AgentLoginProvider::claude());
    if (codex_) providers.push_back(AgentLoginProvider::codex());
    return providers;
}

asio::awaitable<bool> AgentLoginCoordinator::run(WireAgentLoginBegin begin, Send send) {
    // The result is `true` only for a completed sign-in; a refusal and a failure both give
    // `false`, and their reason goes out through `send`.
    return onStrand(strand_, &Bodies::run, shared_from_this(), std::move(begin), std::move(send));
}

asio::awaitable<void> AgentLoginCoordinator::deliverCallback(WireAgentLoginCallback callback) {
    return onStrand(strand_, &Bodies::deliverCallback, shared_from_this(), std::move(callback));
}

asio::awaitable<void> AgentLoginCoordinator::cancel(std::string requestID) {
    return onStrand(strand_, &Bodies::cancel, shared_from_this(), std::move(requestID));
}

} // namespace morvane
