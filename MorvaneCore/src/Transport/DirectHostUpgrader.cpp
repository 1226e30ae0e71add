#include "MorvaneCore/Transport/DirectHostUpgrader.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Transport/DirectPathSetting.h"
#include "MorvaneCore/Transport/MultipathFrameChannel.h"
#include "MorvaneCore/Transport/PunchEngine.h"
#include "MorvaneCore/Transport/RUDPFrameChannel.h"

namespace morvane {

namespace {

// The client's offer carried a punch token that cannot authenticate anything.
constexpr const char* hostUpgradeBadOffer = "invalid direct offer";

std::string hostUpgradeTraceList(const std::optional<UDPEndpoint>& v4, const std::optional<UDPEndpoint>& v6) {
    std::string text = "[";
    for (const auto* endpoint : {&v6, &v4}) {
        if (!*endpoint) continue;
        if (text.size() > 1) text += ", ";
        text += "\"" + (*endpoint)->description() + "\"";
    }
    return text + "]";
}

} // namespace

struct DirectHostUpgrader::Bodies {
    using Self = std::shared_ptr<DirectHostUpgrader>;

    static boost::asio::awaitable<void> start(Self self, DirectPunchOffer offer) {
        if (self->finished_ || self->state_) {
            co_await self->replies_->sendDecline("direct attempt already in flight");
            co_return;
        }
        auto gathered = co_await self->gathering_();
        if (!gathered) {
            co_await self->replies_->sendDecline("no direct candidates on this host");
            co_return;
        }
        // The gathering is a wait: the connection may have gone (cancel) or another offer may
        // have won meanwhile. Neither may leave a second attempt punching with nobody to end it.
        if (self->finished_ || self->state_) {
            gathered->sockets.close();
            if (!self->finished_) co_await self->replies_->sendDecline("direct attempt already in flight");
            co_return;
        }
        if (!punchWorthAttempting(gathered->natClass, offer.natClass)) {
            gathered->sockets.close();
            co_await self->replies_->sendDecline("both ends behind symmetric NAT");
            co_return;
        }
        const auto clientToken = PunchWire::token(offer.token);
        if (!clientToken) {
            gathered->sockets.close();
            co_await self->replies_->sendDecline(hostUpgradeBadOffer);
            co_return;
        }
        self->state_ = std::move(*gathered);
        self->clientToken_ = *clientToken;
        co_await self->replies_->sendAnswer(self->state_->offer());
        // The answer is a wait too.
        if (self->finished_ || !self->state_) co_return;

        self->engine_ = PunchEngine::make(self->executor_, self->state_->sockets, self->state_->localToken,
                                          *self->clientToken_, offer.candidates);
        auto updates = co_await self->engine_->run(punchCadence, punchBudget);
        // The drain ends with the engine's stream, which stopping the engine finishes; it needs
        // no cancellation of its own.
        boost::asio::co_spawn(self->strand_, drain(self, std::move(updates)), boost::asio::detached);
    }

    // Records the first client endpoint of each family the engine proves. A punch seen from an
    // endpoint counts as much as an answered one: the client's selection settles the rest.
    static boost::asio::awaitable<void> drain(std::weak_ptr<DirectHostUpgrader> weak,
                                              std::shared_ptr<PunchEngine::UpdateStream> updates) {
        try {
            while (auto update = co_await updates->next()) {
                const auto self = weak.lock();
                if (!self) continue;
                auto& slot = update->endpoint.isIPv6() ? self->validatedV6_ : self->validatedV4_;
                if (!slot) slot = update->endpoint;
            }
        } catch (const boost::system::system_error&) {
            // The context is going away.
        }
    }

    static boost::asio::awaitable<void> select(Self self, DirectSelect selection) {
        if (self->finished_ || !self->state_ || !self->clientToken_) {
            co_await self->replies_->sendDecline("no direct attempt to select");
            co_return;
        }
        const bool selectedIsV6 = selection.isIPv6();
        const auto& same = selectedIsV6 ? self->validatedV6_ : self->validatedV4_;
        const auto& other = selectedIsV6 ? self->validatedV4_ : self->validatedV6_;
        const UDPEndpoint chosen = same ? *same : other ? *other : endpointOf(selection);
        DirectDebug::log(std::string("host.select selectedIsV6=") + (selectedIsV6 ? "true" : "false") +
                         " validated=" + hostUpgradeTraceList(self->validatedV4_, self->validatedV6_) +
                         " using=" + chosen.description());
        co_await stopPunching(self);

        // A mismatch of families (an IPv6 endpoint on an attempt without an IPv6 socket) leaves
        // the channel unable to send; the verification then fails and the client is told so.
        auto direct = RUDPFrameChannel::make(self->executor_, self->state_->socketFor(chosen), chosen,
                                             *self->clientToken_, self->state_->localToken);
        self->mux_->attachDirect(direct);
        co_await self->replies_->sendGo();
        const bool verified = co_await self->mux_->verifyAndSwitch(verifyTimeout);
        DirectDebug::log(std::string("host.select verifyAndSwitch → ") + (verified ? "true" : "false"));
        // Named, not a conditional inside the co_await: g++ 12 destroys such a temporary twice.
        std::optional<std::string> reason;
        if (!verified) reason = "direct path failed verification";
        co_await finish(self, std::move(reason));
    }

    static boost::asio::awaitable<void> stopPunching(const Self& self) {
        if (auto engine = std::move(self->engine_)) co_await engine->stop();
    }

    static boost::asio::awaitable<void> finish(Self self, std::optional<std::string> reason) {
        if (self->finished_) co_return;
        self->finished_ = true;
        co_await stopPunching(self);
        if (reason) {
            if (self->state_) self->state_->sockets.close();
            co_await self->replies_->sendDecline(std::move(*reason));
        }
        // Without a reason the winning socket lives on in the reliable-UDP channel, and the
        // other one closes when its last owner lets it go.
        self->state_.reset();
    }

    static boost::asio::awaitable<void> cancel(Self self) { co_await finish(std::move(self), std::nullopt); }
};

std::shared_ptr<DirectHostUpgrader> DirectHostUpgrader::make(boost::asio::any_io_executor executor,
                                                             std::shared_ptr<MultipathFrameChannel> mux,
                                                             std::shared_ptr<DirectHostReplies> replies,
                                                             DirectAttemptGathering gathering) {
    return std::make_shared<DirectHostUpgrader>(std::move(executor), std::move(mux), std::move(replies),
                                                std::move(gathering));
}

DirectHostUpgrader::DirectHostUpgrader(boost::asio::any_io_executor executor,
                                       std::shared_ptr<MultipathFrameChannel> mux,
                                       std::shared_ptr<DirectHostReplies> replies,
                                       DirectAttemptGathering gathering)
    : executor_(executor), strand_(boost::asio::make_strand(std::move(executor))), mux_(std::move(mux)),
      replies_(std::move(replies)), gathering_(std::move(gathering)) {}

DirectHostUpgrader::~DirectHostUpgrader() = default;

boost::asio::awaitable<void> DirectHostUpgrader::start(DirectPunchOffer remoteOffer) {
    return onStrand(strand_, &Bodies::start, shared_from_this(), std::move(remoteOffer));
}

boost::asio::awaitable<void> DirectHostUpgrader::select(DirectSelect selection) {
    return onStrand(strand_, &Bodies::select, shared_from_this(), std::move(selection));
}

boost::asio::awaitable<void> DirectHostUpgrader::cancel() {
    return onStrand(strand_, &Bodies::cancel, shared_from_this());
}

} // namespace morvane
