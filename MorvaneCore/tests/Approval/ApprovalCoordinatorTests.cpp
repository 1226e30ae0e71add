/*
 * Checks when a tool call may be approved without asking, and how pending requests are parked,
 * answered, cancelled and remembered as standing permissions. Coordinator coroutines run on a
 * two-thread pool while the test thread blocks on their futures, with a time limit on each of
 * those waits. Most coordinator tests follow one path: start a wait, confirm that the request is
 * listed as outstanding, resolve or cancel it, then read the result from the waiter's future. That
 * confirmation matters, because an answer that arrives before the wait is registered is reported
 * as an unknown identifier and changes nothing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Approval/ApprovalCoordinator.h"
#include "MorvaneCore/Approval/ApprovalPolicy.h"

namespace morvane {
namespace {

namespace asio = boost::asio;

// Applies to each wait separately, so a test with several waits may run longer than this in total.
constexpr auto coordinatorBound = std::chrono::seconds(30);

// Turns a hang into a test failure by throwing on timeout. The final get() rethrows an exception
// that escaped the coroutine and also empties the future, so a given future can be passed here
// once.
template <class T> T ready(std::future<T>& future) {
    if (future.wait_for(coordinatorBound) != std::future_status::ready)
        throw std::runtime_error("bounded wait exceeded");
    return future.get();
}

// ---------------------------------------------------------------------------------------------

TEST(ApprovalPolicyTests, AutoApprovesOnlyWhenOnWithoutQuestionAndNotDestructiveUnknownOrHostExec) {
    // hostExec: the host-exec tool promises the model that its calls are never auto-approved.
    const std::vector<std::pair<Risk, bool>> risks = {
        {Risk::readOnly, true},  {Risk::write, true},        {Risk::execute, true},  {Risk::network, true},
        {Risk::hostExec, false}, {Risk::destructive, false}, {Risk::unknown, false},
    };
    // Each risk is tried with all four combinations of the two flags. Even readOnly is approved in
    // just one of them: switched on, with no question.
    for (const auto& [risk, allowed] : risks) {
        SCOPED_TRACE(std::string(rawValue(risk)));
        EXPECT_EQ(MorvaneApprovalPolicy::shouldAutoApprove(true, risk, false), allowed);
        EXPECT_FALSE(MorvaneApprovalPolicy::shouldAutoApprove(false, risk, false));
        EXPECT_FALSE(MorvaneApprovalPolicy::shouldAutoApprove(true, risk, true));
        EXPECT_FALSE(MorvaneApprovalPolicy::shouldAutoApprove(false, risk, true));
    }
}

TEST(ApprovalPolicyTests, FixedPolicyKeepsItsRulesAndInteractiveHasNone) {
    using Rule = ApprovalPolicy::FixedRule;
    // The second rule has no pattern, so the comparison below also covers a rule whose optional
    // part is empty.
    const std::vector<Rule> rules = {{"Bash", "ls", Rule::Effect::allow},
                                     {"Write", std::nullopt, Rule::Effect::deny}};
    const auto fixed = ApprovalPolicy::fixed(rules);
    ASSERT_NE(fixed.fixedRules(), nullptr);
    EXPECT_EQ(*fixed.fixedRules(), rules);
    EXPECT_FALSE(fixed.isInteractive());
    EXPECT_TRUE(ApprovalPolicy::interactive().isInteractive());
    // A null pointer, not an empty list, is how an interactive policy reports that it has no fixed
    // rules.
    EXPECT_EQ(ApprovalPolicy::interactive().fixedRules(), nullptr);
    EXPECT_NE(fixed, ApprovalPolicy::interactive());
}

// ---------------------------------------------------------------------------------------------

class ApprovalCoordinatorTests : public ::testing::Test {
protected:
    // Joining here, before the members are destroyed, keeps pool threads from touching a
    // coordinator or clock that is already gone. The pool counts an unfinished coroutine as work,
    // so join() blocks until every spawned wait has ended; a test must therefore answer or cancel
    // each wait it starts.
    ~ApprovalCoordinatorTests() override { pool.join(); }

    // A clock the test moves by hand.
    std::atomic<double> seconds{1000};
    // Declared before the coordinator, whose initializer takes this pool's executor. Two threads
    // let coroutines really overlap.
    asio::thread_pool pool{2};
    // The clock callback reads the fixture through this and may run on a pool thread while the
    // test thread sets a new time, hence the atomic.
    ApprovalCoordinator coordinator{pool.get_executor(),
                                    [this] { return Date::fromReferenceSeconds(seconds.load()); }};

    // Runs a coroutine on the pool and blocks the caller until it finishes. Meant for the test
    // thread: called from a pool thread, it would tie up one of the two threads that have to do
    // the work.
    template <class T> T await(asio::awaitable<T> work) {
        auto future = asio::co_spawn(pool, std::move(work), asio::use_future);
        return ready(future);
    }

    // The default identifier is generated anew on each call, so requests differ unless a test
    // passes its own. Creation time defaults to 0 and matters where the listing order is checked.
    static ApprovalRequest request(std::string toolName, JSONValue input, double createdAt = 0,
                                   std::string id = makeUUIDString()) {
        ApprovalRequest r;
        r.id = ApprovalID(std::move(id));
        r.sessionID = SessionID("session");
        r.toolName = std::move(toolName);
        r.input = std::move(input);
        r.createdAt = Date::fromReferenceSeconds(createdAt);
        return r;
    }

    // Keeps the order the coordinator returned, so it can be used to check sorting.
    std::vector<std::string> outstandingIDs() {
        std::vector<std::string> ids;
        for (const auto& r : await(coordinator.outstandingRequests()))
            ids.push_back(r.id.rawValue());
        return ids;
    }

    // Starts a wait and returns once the coordinator has parked it.
    std::future<ApprovalResolved> park(const ApprovalRequest& r) {
        auto future = asio::co_spawn(pool, coordinator.waitForDecision(r), asio::use_future);
        // Without this step a following resolve() could overtake the wait and get unknownID.
        waitUntilOutstanding(r.id);
        return future;
    }

    // Polls the public listing until the identifier shows up. It matches on the identifier alone,
    // so it returns at once if a different request with the same identifier is already parked.
    void waitUntilOutstanding(const ApprovalID& id) {
        const auto deadline = std::chrono::steady_clock::now() + coordinatorBound;
        for (;;) {
            for (const auto& r : await(coordinator.outstandingRequests()))
                if (r.id == id) return;
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("request never parked");
            std::this_thread::yield();
        }
    }

    // Waits for `r` and answers it with allowAlways of `scope`.
    void allowAlways(const ApprovalRequest& r, AlwaysScope scope) {
        // ASSERT_EQ needs a void function, and on failure it leaves this helper, not the calling
        // test.
        auto waiter = park(r);
        ASSERT_EQ(await(coordinator.resolve(r.id, Decision::allowAlways(scope), "Ann")),
                  ApprovalCoordinator::ResolveOutcome::resolved);
        ready(waiter);
    }

    std::optional<ApprovalResolved> cached(std::string toolName, JSONValue input) {
        return await(coordinator.cachedDecision(std::move(toolName), std::move(input)));
    }
};

JSONValue bashCommand(std::string command) {
    return JSONValue::object({{"command", JSONValue(std::move(command))}});
}

TEST_F(ApprovalCoordinatorTests, ResolveHandsTheDecisionToTheWaiterOnce) {
    const auto r = request("Write", JSONValue::object({{"file_path", "a.txt"}}));
    auto waiter = park(r);
    // Moved after parking, so the 2000 expected below shows that decidedAt is the time of the
    // answer and not the time the wait began (1000).
    seconds = 2000;

    EXPECT_EQ(await(coordinator.resolve(r.id, Decision::deny("no"), "Ann")),
              ApprovalCoordinator::ResolveOutcome::resolved);
    // The losing answer differs in both decision and name, so any trace of it in the waiter's
    // result would show up in the checks below.
    EXPECT_EQ(await(coordinator.resolve(r.id, Decision::allow(), "Bob's phone")),
              ApprovalCoordinator::ResolveOutcome::alreadyResolved);

    const auto resolved = ready(waiter);
    EXPECT_EQ(resolved.id, r.id);
    ASSERT_TRUE(resolved.decision.is<Decision::Deny>());
    EXPECT_EQ(resolved.decision.payloadIf<Decision::Deny>()->reason, "no");
    EXPECT_EQ(resolved.decidedBy, "Ann");
    EXPECT_EQ(resolved.decidedAt, Date::fromReferenceSeconds(2000));
    EXPECT_TRUE(outstandingIDs().empty());
}

// A person's answer is never taken for the system's, even from a Mac named like it.
TEST_F(ApprovalCoordinatorTests, AnAnswerGivenThroughResolveIsNeverAutomatic) {
    // The last two labels are the ones the coordinator puts on its own decisions, so the automatic
    // flag is what tells the two kinds apart.
    for (const char* label : {"Ann", "system", "always-rule"}) {
        const auto r = request("Write", JSONValue::object({{"file_path", std::string(label)}}));
        auto waiter = park(r);
        await(coordinator.resolve(r.id, Decision::allow(), label));
        const auto resolved = ready(waiter);
        EXPECT_EQ(resolved.decidedBy, label);
        EXPECT_FALSE(resolved.automatic) << label;
    }
}

TEST_F(ApprovalCoordinatorTests, UnknownIdentifierChangesNothing) {
    const auto r = request("Write", JSONValue::object({}));
    EXPECT_EQ(await(coordinator.resolve(r.id, Decision::allowAlways(AlwaysScope::toolName), "Ann")),
              ApprovalCoordinator::ResolveOutcome::unknownID);
    // Neither remembered as answered nor as a standing permission.
    EXPECT_FALSE(cached("Write", JSONValue::object({})));
    // The same identifier can still be parked and answered, which proves the early attempt left no
    // record of it as resolved.
    auto waiter = park(r);
    EXPECT_EQ(await(coordinator.resolve(r.id, Decision::allow(), "Ann")),
              ApprovalCoordinator::ResolveOutcome::resolved);
    EXPECT_TRUE(ready(waiter).decision.is<Decision::Allow>());
}

TEST_F(ApprovalCoordinatorTests, CancelOutstandingDeniesEveryWaiterBySystem) {
    const auto first = request("Write", JSONValue::object({}), 1);
    const auto second = request("Bash", bashCommand("ls"), 2);
    auto firstWaiter = park(first);
    auto secondWaiter = park(second);
    seconds = 3000;

    await(coordinator.cancelOutstanding("Run interrupted"));

    for (auto* waiter : {&firstWaiter, &secondWaiter}) {
        const auto resolved = ready(*waiter);
        ASSERT_TRUE(resolved.decision.is<Decision::Deny>());
        EXPECT_EQ(resolved.decision.payloadIf<Decision::Deny>()->reason, "Run interrupted");
        EXPECT_EQ(resolved.decidedBy, "system");
        EXPECT_TRUE(resolved.automatic);
        EXPECT_EQ(resolved.decidedAt, Date::fromReferenceSeconds(3000));
    }
    EXPECT_TRUE(outstandingIDs().empty());
    // A late answer, an allow-always included, has no effect.
    EXPECT_EQ(await(coordinator.resolve(first.id, Decision::allowAlways(AlwaysScope::toolName), "Ann")),
              ApprovalCoordinator::ResolveOutcome::alreadyResolved);
    // A stored permission would cover this call by tool name alone, so an empty result shows the
    // late answer was dropped entirely.
    EXPECT_FALSE(cached("Write", JSONValue::object({})));
}

TEST_F(ApprovalCoordinatorTests, CancelWithNothingPendingIsHarmless) {
    await(coordinator.cancelOutstanding("Session terminated"));
    EXPECT_TRUE(outstandingIDs().empty());
}

// Creation times are 30, 10, 5, 10 and 1, in order of arrival. With the answered request gone,
// sorting gives 5, 10, 10, 30, and the two equal times keep the order in which they were parked.
TEST_F(ApprovalCoordinatorTests, OutstandingRequestsOldestFirstTiesInArrivalOrder) {
    const auto late = request("Write", JSONValue::object({}), 30, "late");
    const auto tieA = request("Write", JSONValue::object({}), 10, "tie-a");
    const auto early = request("Write", JSONValue::object({}), 5, "early");
    const auto tieB = request("Write", JSONValue::object({}), 10, "tie-b");
    const auto answered = request("Write", JSONValue::object({}), 1, "answered");
    std::vector<std::future<ApprovalResolved>> waiters;
    // Parking one at a time fixes the arrival order that the tie check depends on.
    for (const auto& r : {late, tieA, early, tieB, answered})
        waiters.push_back(park(r));
    // This request is the oldest, so it would head the list if answered requests were still
    // reported.
    await(coordinator.resolve(answered.id, Decision::allow(), "Ann"));

    EXPECT_EQ(outstandingIDs(), (std::vector<std::string>{"early", "tie-a", "tie-b", "late"}));
    // Releases the four remaining waiters so that their futures complete.
    await(coordinator.cancelOutstanding("Run ended"));
    for (auto& waiter : waiters)
        ready(waiter);
}

TEST_F(ApprovalCoordinatorTests, CancellingTheWaitingTaskDoesNotEndTheWait) {
    const auto r = request("Write", JSONValue::object({}));
    // A cancellation signal is not thread-safe, so the coroutine and the emit call share one
    // strand.
    auto strand = asio::make_strand(pool);
    asio::cancellation_signal signal;
    auto waiter = asio::co_spawn(strand, coordinator.waitForDecision(r),
                                 asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    waitUntilOutstanding(r.id);
    // Terminal is the cancellation type that a spawned coroutine accepts by default; a weaker type
    // would be filtered out and the test would prove nothing.
    auto emitted =
        asio::post(strand, asio::use_future([&] { signal.emit(asio::cancellation_type::terminal); }));
    // Makes sure the signal has been emitted before the request is checked for still being
    // outstanding.
    ready(emitted);

    EXPECT_EQ(outstandingIDs(), std::vector<std::string>{r.id.rawValue()});
    EXPECT_EQ(await(coordinator.resolve(r.id, Decision::allow(), "Ann")),
              ApprovalCoordinator::ResolveOutcome::resolved);
    EXPECT_TRUE(ready(waiter).decision.is<Decision::Allow>());
}

TEST_F(ApprovalCoordinatorTests, WaitersSharingAPendingIdentifierAllGetItsOneAnswer) {
    const auto first = request("Write", JSONValue::object({}), 1, "same");
    const auto second = request("Edit", JSONValue::object({}), 2, "same");
    auto firstWaiter = park(first);
    // park() can't be used here: the first request already satisfies its search for the shared
    // identifier, so it would return before the second had arrived.
    auto secondWaiter = asio::co_spawn(pool, coordinator.waitForDecision(second), asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + coordinatorBound;
    for (;;) {
        auto pending = await(coordinator.outstandingRequests());
        // Holds on every pass: the second request replaces the first in the listing instead of
        // adding an entry. The loop ends once the tool name changes from Write to Edit.
        ASSERT_EQ(pending.size(), 1u);
        if (pending[0].toolName == "Edit") break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::yield();
    }

    EXPECT_EQ(await(coordinator.resolve(first.id, Decision::allowAlways(AlwaysScope::toolName), "Ann")),
              ApprovalCoordinator::ResolveOutcome::resolved);
    EXPECT_TRUE(ready(firstWaiter).decision.is<Decision::AllowAlways>());
    EXPECT_TRUE(ready(secondWaiter).decision.is<Decision::AllowAlways>());
    // The permission is for the request that stood under the identifier when it was answered.
    EXPECT_TRUE(cached("Edit", JSONValue::object({})));
    EXPECT_FALSE(cached("Write", JSONValue::object({})));
}

// ---------------------------------------------------------------------------------------------
// Standing permissions.

TEST_F(ApprovalCoordinatorTests, NothingCachedWithoutAPermission) {
    EXPECT_FALSE(cached("Read", JSONValue::object({{"file_path", "a"}})));
    const auto r = request("Read", JSONValue::object({{"file_path", "a"}}));
    auto waiter = park(r);
    // A plain allow answers this one request and leaves nothing behind for an identical later
    // call.
    await(coordinator.resolve(r.id, Decision::allow(), "Ann"));
    ready(waiter);
    EXPECT_FALSE(cached("Read", JSONValue::object({{"file_path", "a"}})));
}

TEST_F(ApprovalCoordinatorTests, ToolNamePermissionCoversAnyInputWithAFreshIdentifierEachTime) {
    const auto r = request("Write", JSONValue::object({{"file_path", "a.txt"}}));
    allowAlways(r, AlwaysScope::toolName);
    // Moved after the permission was granted, so the 5000 expected below shows that a cached
    // answer is stamped when it is looked up.
    seconds = 5000;

    std::set<std::string> ids;
    for (const auto& input :
         {JSONValue::object({{"file_path", "b.txt"}}), JSONValue(nullptr), JSONValue("x")}) {
        const auto answer = cached("Write", input);
        ASSERT_TRUE(answer);
        const auto* allow = answer->decision.payloadIf<Decision::Allow>();
        ASSERT_NE(allow, nullptr);
        EXPECT_FALSE(allow->updatedInput);
        EXPECT_EQ(answer->decidedBy, "always-rule");
        EXPECT_TRUE(answer->automatic);
        EXPECT_EQ(answer->decidedAt, Date::fromReferenceSeconds(5000));
        // The length of a UUID in text form: 32 hex digits and 4 hyphens.
        EXPECT_EQ(answer->id.rawValue().size(), 36u);
        EXPECT_NE(answer->id, r.id);
        ids.insert(answer->id.rawValue());
    }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_FALSE(cached("Edit", JSONValue::object({{"file_path", "a.txt"}})));
}

TEST_F(ApprovalCoordinatorTests, ScopedPermissionsMatchTheCanonicalInput) {
    // One case: a permission of the given scope is granted for the approved input, and covered
    // says whether a later input for the same tool may use it.
    struct Row {
        AlwaysScope scope;
        JSONValue approved;
        JSONValue later;
        bool covered;
    };
    const auto ab = JSONValue::parse(R"({"a":1,"b":"x"})");
    // Session scope wants the same input, with key order ignored. The pattern rows fit a
    // containment test on canonical text: {"a":1} occurs inside {"b":{"a":1}}, while
    // {"a":1,"b":"x"} does not occur inside {"a":1,"b":"x","c":2}, where a comma stands in place
    // of the closing brace.
    const std::vector<Row> rows = {
        {AlwaysScope::session, ab, JSONValue::parse(R"({"b":"x","a":1})"), true},
        {AlwaysScope::session, ab, JSONValue::parse(R"({"a":1,"b":"y"})"), false},
        {AlwaysScope::session, ab, JSONValue::parse(R"({"a":1,"b":"x","c":2})"), false},
        {AlwaysScope::toolNameWithPattern, ab, JSONValue::parse(R"({"c":2, "b":"x","a":1})"), false},
        {AlwaysScope::toolNameWithPattern, JSONValue("ls"), JSONValue::array({"ls", 1}), true},
        {AlwaysScope::toolNameWithPattern, JSONValue::parse(R"({"a":1})"),
         JSONValue::parse(R"({"b":{"a":1}})"), true},
        {AlwaysScope::toolNameWithPattern, JSONValue::parse(R"({"a":1})"), JSONValue::parse(R"({"a":2})"),
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(rawValue(row.scope)) + " " + row.approved.canonicalString() + " / " +
                     row.later.canonicalString());
        // Permissions accumulate in a coordinator, so sharing one would let an earlier row cover a
        // later one.
        ApprovalCoordinator fresh(pool.get_executor());
        const auto r = request("Write", row.approved);
        auto waiter = asio::co_spawn(pool, fresh.waitForDecision(r), asio::use_future);
        // Here resolve() itself serves as the poll. Until the wait is registered it returns
        // unknownID without side effects, so repeating it is harmless.
        for (;;) {
            auto outcome = await(fresh.resolve(r.id, Decision::allowAlways(row.scope), "Ann"));
            if (outcome == ApprovalCoordinator::ResolveOutcome::resolved) break;
            ASSERT_EQ(outcome, ApprovalCoordinator::ResolveOutcome::unknownID);
            std::this_thread::yield();
        }
        ready(waiter);
        EXPECT_EQ(await(fresh.cachedDecision("Write", row.later)).has_value(), row.covered);
        // Whatever the scope, the approved input itself is covered, and the same input under
        // another tool name is not.
        EXPECT_TRUE(await(fresh.cachedDecision("Write", row.approved)).has_value());
        EXPECT_FALSE(await(fresh.cachedDecision("Edit", row.approved)).has_value());
    }
}

TEST_F(ApprovalCoordinatorTests, NoPermissionEverCoversADestructiveCall) {
    // The answer is accepted as resolved, yet the exact command it was given for is still refused
    // from the cache below.
    allowAlways(request("Bash", bashCommand("rm -rf build")), AlwaysScope::session);
    allowAlways(request("Bash", bashCommand("ls")), AlwaysScope::toolName);
    EXPECT_FALSE(cached("Bash", bashCommand("rm -rf build")));
    EXPECT_FALSE(cached("Bash", bashCommand("git push --force")));
    // Shows that the tool-wide permission is in force, so the two refusals above come from the
    // commands being destructive and not from a missing permission.
    EXPECT_TRUE(cached("Bash", bashCommand("ls -la")));
}

TEST_F(ApprovalCoordinatorTests, PermissionsSurviveCancellation) {
    allowAlways(request("Write", JSONValue::object({})), AlwaysScope::toolName);
    // Gives the cancellation something to deny, so the test covers more than an empty queue.
    auto waiter = park(request("Read", JSONValue::object({})));
    await(coordinator.cancelOutstanding("Run ended"));
    ready(waiter);
    EXPECT_TRUE(cached("Write", JSONValue::object({{"file_path", "z"}})));
}

TEST_F(ApprovalCoordinatorTests, ConcurrentAnswersResolveEachRequestOnce) {
    constexpr int count = 40;
    std::vector<ApprovalRequest> requests;
    std::vector<std::future<ApprovalResolved>> waiters;
    // Waits are started without parking each in turn, so their registrations can overlap too.
    for (int i = 0; i < count; ++i) {
        requests.push_back(request("Write", JSONValue(i), i));
        waiters.push_back(
            asio::co_spawn(pool, coordinator.waitForDecision(requests.back()), asio::use_future));
    }
    // All requests must be registered before the answers start, or an early one would return
    // unknownID and fail the check below.
    for (const auto& r : requests)
        waitUntilOutstanding(r.id);

    // Two devices answer every request at the same time.
    std::vector<std::future<ApprovalCoordinator::ResolveOutcome>> outcomes;
    // Both answers to a request are started before any outcome is read, leaving them free to race
    // on the two pool threads.
    for (const auto& r : requests)
        for (const char* who : {"laptop", "phone"})
            outcomes.push_back(
                asio::co_spawn(pool, coordinator.resolve(r.id, Decision::allow(), who), asio::use_future));
    // Counted on the test thread as the futures are read, so a plain int is enough. Of the 80
    // answers, 40 should win and the other 40 should report alreadyResolved.
    int resolved = 0;
    for (auto& outcome : outcomes) {
        const auto o = ready(outcome);
        if (o == ApprovalCoordinator::ResolveOutcome::resolved)
            ++resolved;
        else
            EXPECT_EQ(o, ApprovalCoordinator::ResolveOutcome::alreadyResolved);
    }
    EXPECT_EQ(resolved, count);
    for (auto& waiter : waiters)
        EXPECT_TRUE(ready(waiter).decision.is<Decision::Allow>());
}

} // namespace
} // namespace morvane
