/*
 * Tries to move a client's link from its current path to a direct UDP path. An upgrader serves one
 * attempt, in the order makeOffer, answer, go, with abandon to give up; its state is touched only
 * on its strand. The driver exchanges messages with the host around those calls: it sends an
 * offer, waits for the host's answer, sends the selected address and waits for the go. It repeats
 * this with a new upgrader until the link switches, the attempts run out, nothing can be offered
 * or the run is cancelled.
 */
#include "MorvaneCore/Transport/DirectClientUpgrader.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Transport/DirectPathSetting.h"
#include "MorvaneCore/Transport/MultipathFrameChannel.h"
#include "MorvaneCore/Transport/PunchEngine.h"
#include "MorvaneCore/Transport/RUDPFrameChannel.h"

namespace morvane {

// The coroutine bodies behind the public methods. Each takes its own shared pointer, which keeps
// the upgrader alive across its waits. Other bodies can run on the strand during a wait, so state
// read before one may have changed after it.
struct DirectClientUpgrader::Bodies {
    using Self = std::shared_ptr<DirectClientUpgrader>;

    static boost::asio::awaitable<std::optional<DirectPunchOffer>> makeOffer(Self self) {
        // An existing state_ means that an offer is already out, and a second would replace its
        // sockets and token.
        if (self->finished_ || self->state_) co_return std::nullopt;
        if (!self->mux_->canAttachDirect()) co_return std::nullopt;
        auto gathered = co_await self->gathering_();
        if (!gathered) co_return std::nullopt;
        // Abandoned while gathering: the sockets have no attempt to serve.
        if (self->finished_ || self->state_) {
            gathered->sockets.close();
            co_return std::nullopt;
        }
        self->state_ = std::move(*gathered);
        co_return self->state_->offer();
    }

    static boost::asio::awaitable<std::optional<DirectSelect>> answer(Self self, DirectPunchOffer offer,
                                                                      BootClock::duration budget) {
        // Needs an offer that is still open and has no winner yet.
        if (self->finished_ || !self->state_ || self->winner_) co_return std::nullopt;
        const auto hostToken = PunchWire::token(offer.token);
        // Gives up before any punching when the two NAT classes make success unlikely or the
        // host's token cannot be read.
        if (!punchWorthAttempting(self->state_->natClass, offer.natClass) || !hostToken) {
            co_await abandon(self);
            co_return std::nullopt;
        }
        self->hostToken_ = *hostToken;
        auto engine = PunchEngine::make(self->executor_, self->state_->sockets, self->state_->localToken,
                                        *hostToken, offer.candidates);
        self->engine_ = engine;
        auto updates = co_await engine->run(punchCadence, budget);
        try {
            while (auto update = co_await updates->next()) {
                // abandon may have run during the wait and already released everything, so nothing
                // is left to clean up.
                if (self->finished_) co_return std::nullopt;
                // Only an answered punch proves that the host hears this side from there; the
                // first such proof wins, whatever its family.
                if (!update->roundTrip) continue;
                // The engine is left running here; go stops it once the host has agreed.
                self->winner_ = update->endpoint;
                co_return directSelect(update->endpoint);
            }
        } catch (const boost::system::system_error&) {
            // The caller was cancelled: the attempt is given up below.
        }
        // Reached when the updates end without a proof or the wait is cancelled. The attempt
        // closes its own sockets, so the caller need not abandon it.
        co_await abandon(self);
        co_return std::nullopt;
    }

    static boost::asio::awaitable<bool> go(Self self) {
        // Valid only after answer has found a winner, which also means that the host's token was
        // stored.
        if (self->finished_ || !self->state_ || !self->winner_ || !self->hostToken_) co_return false;
        // The engine must stop before the new channel starts to use the same socket. Moving it out
        // of the member also keeps a later abandon from stopping it again.
        if (auto engine = std::move(self->engine_)) co_await engine->stop();
        const UDPEndpoint winner = *self->winner_;
        DirectDebug::log("client.go winner=" + winner.description());
        // The host's token comes before the local one here, the reverse of the order
        // PunchEngine::make takes.
        auto direct = RUDPFrameChannel::make(self->executor_, self->state_->socketFor(winner), winner,
                                             *self->hostToken_, self->state_->localToken);
        self->mux_->attachDirect(direct);
        const bool verified = co_await self->mux_->verifyAndSwitch(verifyTimeout);
        DirectDebug::log(std::string("client.go verifyAndSwitch → ") + (verified ? "true" : "false"));
        // Set only after the check, so an abandon during verification still takes effect. It may
        // already have closed the sockets and cleared state_, which is why state_ is tested again
        // below.
        self->finished_ = true;
        // After a successful switch the sockets stay open, because the link now runs over one of
        // them.
        if (!verified && self->state_) self->state_->sockets.close();
        self->state_.reset();
        co_return verified;
    }

    static boost::asio::awaitable<void> abandon(Self self) {
        if (self->finished_) co_return;
        // Set before the first wait, so a second abandon returns at once and a makeOffer still
        // gathering closes its new sockets. After a finished go this whole call does nothing,
        // which protects the live link.
        self->finished_ = true;
        // The engine is stopped before the sockets it uses are closed.
        if (auto engine = std::move(self->engine_)) co_await engine->stop();
        if (self->state_) self->state_->sockets.close();
        self->state_.reset();
    }
};

std::shared_ptr<DirectClientUpgrader> DirectClientUpgrader::make(boost::asio::any_io_executor executor,
                                                                 std::shared_ptr<MultipathFrameChannel> mux,
                                                                 DirectAttemptGathering gathering) {
    return std::make_shared<DirectClientUpgrader>(std::move(executor), std::move(mux), std::move(gathering));
}

// The strand is built over the same executor that the engine and the channel receive directly;
// only this object's own state is guarded by the strand.
DirectClientUpgrader::DirectClientUpgrader(boost::asio::any_io_executor executor,
                                           std::shared_ptr<MultipathFrameChannel> mux,
                                           DirectAttemptGathering gathering)
    : executor_(executor), strand_(boost::asio::make_strand(std::move(executor))), mux_(std::move(mux)),
      gathering_(std::move(gathering)) {}

DirectClientUpgrader::~DirectClientUpgrader() = default;

boost::asio::awaitable<std::optional<DirectPunchOffer>> DirectClientUpgrader::makeOffer() {
    // shared_from_this requires that the upgrader is owned by a shared_ptr, as make provides.
    return onStrand(strand_, &Bodies::makeOffer, shared_from_this());
}

boost::asio::awaitable<std::optional<DirectSelect>> DirectClientUpgrader::answer(DirectPunchOffer offer,
                                                                                 BootClock::duration budget) {
    return onStrand(strand_, &Bodies::answer, shared_from_this(), std::move(offer), budget);
}

boost::asio::awaitable<bool> DirectClientUpgrader::go() {
    return onStrand(strand_, &Bodies::go, shared_from_this());
}

boost::asio::awaitable<void> DirectClientUpgrader::abandon() {
    return onStrand(strand_, &Bodies::abandon, shared_from_this());
}

namespace {

// Reads the cancellation state without throwing, so the caller can choose where to stop.
boost::asio::awaitable<bool> directDriverCancelled() {
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// One attempt; true when it switched the link to a direct path.
boost::asio::awaitable<bool> directDriverAttempt(const std::shared_ptr<DirectClientUpgrader>& upgrader,
                                                 const DirectPunchOffer& offer,
                                                 BootClock::duration replyTimeout, DirectReplyBox& replies,
                                                 const DirectClientSend& send) {
    co_await send(ClientMsg::directOffer(offer));
    auto reply = co_await replies.next(replyTimeout);
    // Null both for a timeout and for a reply of another kind; either one ends the attempt.
    auto* answer = reply ? std::get_if<DirectReplyBox::Answer>(&*reply) : nullptr;
    if (!answer) {
        co_await upgrader->abandon();
        co_return false;
    }
    const auto selection = co_await upgrader->answer(answer->offer, DirectUpgradeDriver::punchBudget);
    // No abandon is needed here, since answer has already given up its sockets.
    if (!selection) co_return false;
    co_await send(ClientMsg::directSelect(*selection));
    reply = co_await replies.next(replyTimeout);
    // go cleans up after a failed check itself, so only a missing or different reply leads to the
    // abandon below.
    if (reply && std::holds_alternative<DirectReplyBox::Go>(*reply)) co_return co_await upgrader->go();
    co_await upgrader->abandon();
    co_return false;
}

boost::asio::awaitable<bool> directDriverRun(boost::asio::any_io_executor executor,
                                             std::shared_ptr<MultipathFrameChannel> mux, int attempts,
                                             BootClock::duration retryDelay, BootClock::duration replyTimeout,
                                             std::shared_ptr<DirectReplyBox> replies, DirectClientSend send,
                                             DirectAttemptGathering gathering) {
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (co_await directDriverCancelled()) co_return false;
        if (!mux->canAttachDirect()) co_return false;
        // A finished upgrader cannot be used again, so each attempt gets its own. The gathering
        // callback is copied, not moved, because later attempts need it.
        auto upgrader = DirectClientUpgrader::make(executor, mux, gathering);
        const auto offer = co_await upgrader->makeOffer();
        // Nothing to offer now will be nothing to offer in a minute: the run ends here.
        if (!offer) co_return false;
        if (co_await directDriverAttempt(upgrader, *offer, replyTimeout, *replies, send)) co_return true;
        // Checked before the pause so that a cancelled run does not begin another wait.
        if (co_await directDriverCancelled()) co_return false;
        // A cancellation that comes during the pause ends it early; the check above then ends
        // the run before the next offer.
        BootTimer pause(co_await boost::asio::this_coro::executor, retryDelay);
        boost::system::error_code ignored;
        co_await pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
    co_return false;
}

} // namespace

boost::asio::awaitable<bool>
DirectUpgradeDriver::run(boost::asio::any_io_executor executor, std::shared_ptr<MultipathFrameChannel> mux,
                         int attempts, BootClock::duration retryDelay, BootClock::duration replyTimeout,
                         std::shared_ptr<DirectReplyBox> replies, DirectClientSend send,
                         DirectAttemptGathering gathering) {
    if (attempts <= 0) co_return false;
    // The run looks at its cancellation only where it decides to; the waits in between must
    // not throw it out of an attempt that still holds sockets.
    const bool throwing = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    bool switched = false;
    try {
        switched =
            co_await directDriverRun(std::move(executor), std::move(mux), attempts, retryDelay, replyTimeout,
                                     std::move(replies), std::move(send), std::move(gathering));
    } catch (const boost::system::system_error&) {
        // A wait cut short by the cancellation: the attempt's upgrader has gone with its sockets.
    }
    // Restored on the caught-error path as well, where switched is still false.
    co_await boost::asio::this_coro::throw_if_cancelled(throwing);
    co_return switched;
}

} // namespace morvane
