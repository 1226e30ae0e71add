/*
 * Parks coroutines that wait for an approval, grouped by identifier, and resumes them when an
 * answer or a cancellation arrives. Each public method hops onto one strand and runs a static
 * State body there, so the tables need no lock. An allow-always answer also leaves a rule behind,
 * which cachedDecision matches against later calls. Waiting does not consult those rules, so a
 * caller that wants them applied asks cachedDecision first. The bodies hold a bare State pointer,
 * so the coordinator must outlive every operation started on it.
 */
#include "MorvaneCore/Approval/ApprovalCoordinator.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Commands/RiskClassifier.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {

namespace asio = boost::asio;

struct ApprovalCoordinator::State {
    // A parked wait and where it resumes: its coroutine's executor, taken before the handler's
    // type is erased.
    struct Waiter {
        asio::any_io_executor executor;
        asio::any_completion_handler<void(ApprovalResolved)> handler;
    };

    struct AlwaysRule {
        AlwaysScope scope;
        std::string toolName;
        std::optional<std::string> pattern; // absent for scope toolName
    };

    // One pending identifier: its latest request and everyone waiting on it.
    struct Pending {
        ApprovalID id;
        ApprovalRequest request;
        std::vector<Waiter> waiters;
    };

    State(asio::any_io_executor executor, Clock clock)
        : strand(asio::make_strand(executor)), now(std::move(clock)) {}

    asio::strand<asio::any_io_executor> strand;
    // Touched only on the strand. Kept in arrival order, so that requests created at the same
    // instant are listed, and cancellations answered, in the order they came.
    std::vector<Pending> pending;
    // Identifiers that were answered or cancelled. They are kept after their entry leaves the
    // table, so that a late answer is told alreadyResolved and not unknownID.
    std::unordered_set<ApprovalID> resolvedIDs;
    std::vector<AlwaysRule> alwaysRules;
    Clock now;

    // The bodies reach the table only through this, which checks that they run on the strand.
    static State& confined(State* self) {
        MORVANE_CHECK_ON_STRAND(self->strand);
        return *self;
    }

    // Returns end() when nothing is pending under the identifier. Adding to or erasing from the
    // vector can invalidate the iterator, so look it up again after either.
    std::vector<Pending>::iterator find(const ApprovalID& id) {
        return std::find_if(pending.begin(), pending.end(), [&](const Pending& p) { return p.id == id; });
    }

    // Each waiter resumes on its own executor, never inside the operation that answered it.
    static void deliver(std::vector<Waiter> waiters, const ApprovalResolved& resolved) {
        // Each handler can be called once and is moved into its own post, while the resolution is
        // copied for every waiter.
        for (auto& waiter : waiters)
            asio::post(waiter.executor, [handler = std::move(waiter.handler), resolved]() mutable {
                std::move(handler)(resolved);
            });
    }

    static asio::awaitable<std::optional<ApprovalResolved>> cachedBody(State* self, std::string toolName,
                                                                       JSONValue input) {
        State& st = confined(self);
        // Checked before the rules, so that not even a rule for the whole tool can answer for a
        // destructive call.
        if (RiskClassifier::classify(toolName, input) == Risk::destructive) co_return std::nullopt;
        // The same canonical form that resolveBody stores as a rule's pattern, so the two texts
        // are comparable.
        const std::string rendered = input.canonicalString();
        for (const auto& rule : st.alwaysRules) {
            if (rule.toolName != toolName) continue;
            // A toolName rule covers any input of its tool; the other scopes need a pattern that
            // covers this input.
            const bool covers = rule.scope == AlwaysScope::toolName ||
                                (rule.pattern && alwaysScopeCovers(rule.scope, *rule.pattern, rendered));
            if (!covers) continue;
            // No request was parked for this call, so the answer carries a fresh identifier. The
            // closing flag is true here and in cancelBody, and false for an answer given through
            // resolve.
            co_return ApprovalResolved{ApprovalID::generate(), Decision::allow(),
                                       std::string(ResponderLabel::alwaysRule), st.now(), true};
        }
        co_return std::nullopt;
    }

    static asio::awaitable<ApprovalResolved> waitBody(State* self, ApprovalRequest request) {
        State& st = confined(self);
        // The initiation runs here on the strand, so the waiter is parked before anything else
        // can touch the table. No cancellation handler: only an answer ends the wait.
        co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ApprovalResolved)>(
            [&st, &request](auto handler) {
                // Copied first, because the request is moved from below. A second wait on the same
                // identifier joins the existing entry: two waits give one entry with two waiters,
                // and one answer resumes both.
                const ApprovalID id = request.id;
                auto it = st.find(id);
                if (it == st.pending.end()) {
                    st.pending.push_back({id, std::move(request), {}});
                    it = std::prev(st.pending.end());
                } else {
                    // The newer request replaces the older one but keeps its place in arrival
                    // order.
                    it->request = std::move(request);
                }
                // Read before the handler is moved into the waiter.
                asio::any_io_executor executor = asio::get_associated_executor(handler);
                it->waiters.push_back({std::move(executor), std::move(handler)});
            },
            asio::use_awaitable);
    }

    static asio::awaitable<std::vector<ApprovalRequest>> outstandingBody(State* self) {
        State& st = confined(self);
        std::vector<ApprovalRequest> requests;
        requests.reserve(st.pending.size());
        for (const auto& p : st.pending)
            requests.push_back(p.request);
        // Oldest first, with ties left in arrival order: A at 5, B at 3 and C at 5 are listed as
        // B, A, C.
        std::stable_sort(
            requests.begin(), requests.end(),
            [](const ApprovalRequest& a, const ApprovalRequest& b) { return a.createdAt < b.createdAt; });
        co_return requests;
    }

    static asio::awaitable<ResolveOutcome> resolveBody(State* self, ApprovalID id, Decision decision,
                                                       std::string decidedBy) {
        State& st = confined(self);
        // Looked up before the table, since a resolved identifier is no longer pending and would
        // otherwise be reported as unknown.
        if (st.resolvedIDs.contains(id)) co_return ResolveOutcome::alreadyResolved;
        auto it = st.find(id);
        if (it == st.pending.end()) co_return ResolveOutcome::unknownID;
        // Out of the table before anyone is resumed, so that nobody is answered twice.
        Pending entry = std::move(*it);
        st.pending.erase(it);
        st.resolvedIDs.insert(id);
        // The rule is recorded before the waiters are posted, so one that resumes and asks
        // cachedDecision finds it. It also has to read the decision before that is moved into the
        // resolution.
        if (const auto* always = decision.payloadIf<Decision::AllowAlways>()) {
            std::optional<std::string> pattern;
            if (always->scope != AlwaysScope::toolName) pattern = entry.request.input.canonicalString();
            st.alwaysRules.push_back({always->scope, entry.request.toolName, std::move(pattern)});
        }
        deliver(std::move(entry.waiters),
                ApprovalResolved{id, std::move(decision), std::move(decidedBy), st.now(), false});
        co_return ResolveOutcome::resolved;
    }

    static asio::awaitable<void> cancelBody(State* self, std::string reason) {
        State& st = confined(self);
        // The whole table is taken at once; the clear guarantees an empty vector, which a move
        // alone does not promise.
        auto entries = std::move(st.pending);
        st.pending.clear();
        for (auto& entry : entries) {
            // Counts as resolved, so an answer that arrives after the cancellation gets
            // alreadyResolved.
            st.resolvedIDs.insert(entry.id);
            deliver(std::move(entry.waiters),
                    ApprovalResolved{entry.id, Decision::deny(reason), std::string(ResponderLabel::system),
                                     st.now(), true});
        }
        co_return;
    }
};

ApprovalCoordinator::ApprovalCoordinator(asio::any_io_executor executor, Clock now)
    : state_(std::make_unique<State>(std::move(executor), std::move(now))) {}

// Defined here because unique_ptr needs the complete State to delete it.
ApprovalCoordinator::~ApprovalCoordinator() = default;

asio::awaitable<std::optional<ApprovalResolved>> ApprovalCoordinator::cachedDecision(std::string toolName,
                                                                                     JSONValue input) {
    co_return co_await onStrand(state_->strand, &State::cachedBody, state_.get(), std::move(toolName),
                                std::move(input));
}

asio::awaitable<ApprovalResolved> ApprovalCoordinator::waitForDecision(ApprovalRequest request) {
    co_return co_await onStrand(state_->strand, &State::waitBody, state_.get(), std::move(request));
}

asio::awaitable<std::vector<ApprovalRequest>> ApprovalCoordinator::outstandingRequests() {
    co_return co_await onStrand(state_->strand, &State::outstandingBody, state_.get());
}

// The first answer to a pending identifier returns resolved, a second alreadyResolved, and one for
// an identifier never waited on unknownID.
asio::awaitable<ApprovalCoordinator::ResolveOutcome>
ApprovalCoordinator::resolve(ApprovalID id, Decision decision, std::string decidedBy) {
    co_return co_await onStrand(state_->strand, &State::resolveBody, state_.get(), std::move(id),
                                std::move(decision), std::move(decidedBy));
}

// Completes once the denials are posted, which may be before the waiters have run.
asio::awaitable<void> ApprovalCoordinator::cancelOutstanding(std::string reason) {
    co_await onStrand(state_->strand, &State::cancelBody, state_.get(), std::move(reason));
}

} // namespace morvane
