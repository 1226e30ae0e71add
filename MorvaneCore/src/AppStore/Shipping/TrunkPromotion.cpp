// Promoting a project's trunk into its base branch, whole or one chat's share: whether it may
// start, its commit message, and what the outcome leaves in the store's state and in the line
// the window shows.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Git/ProjectControl.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Trunk/SkerrowPromotion.h"
#include "MorvaneCore/Trunk/SkerrowTrunk.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

constexpr std::string_view trunkPromotionInactiveProject = "skerrow is not active for this project.";
constexpr std::string_view trunkPromotionInactiveChat = "skerrow is not active for this chat.";
constexpr std::string_view trunkPromotionChatWorking =
    "This chat is still working \u2014 let its turn finish before integrating its work.";

// Waiting for an approval or being provisioned counts as working too: in both the turn is not
// over, and its share of the trunk may still grow.
bool trunkPromotionWorking(SessionStatus status) {
    return status == SessionStatus::provisioning || status == SessionStatus::running ||
           status == SessionStatus::awaitingApproval;
}

// The window's trunk service: the two promotions, for as long as the store lives. The domain
// lives as long as the store's state.
class StoreSkerrowPromotion final : public SkerrowPromotion {
public:
    StoreSkerrowPromotion(std::weak_ptr<AppStoreState> store, Shipping* shipping)
        : store_(std::move(store)), shipping_(shipping) {}

    asio::awaitable<bool> promoteSkerrowSession(SessionID session) override {
        // The strong reference lives in the coroutine frame until the promotion ends. It keeps the
        // store, and with it `shipping_`, alive across every wait; a store already gone yields
        // false without touching `shipping_`.
        const std::shared_ptr<AppStoreState> store = store_.lock();
        if (!store) co_return false;
        co_return co_await shipping_->promoteSkerrowSession(std::move(session));
    }
    asio::awaitable<bool> promoteSkerrowTrunk(ProjectID project, bool manual) override {
        const std::shared_ptr<AppStoreState> store = store_.lock();
        if (!store) co_return false;
        co_return co_await shipping_->promoteSkerrowTrunk(std::move(project), manual);
    }

private:
    std::weak_ptr<AppStoreState> store_;
    Shipping* shipping_;
};

} // namespace

// The returned object holds the store weakly, so a window keeping it does not prolong the store's
// life.
std::shared_ptr<SkerrowPromotion> Shipping::skerrowPromotion() {
    return std::make_shared<StoreSkerrowPromotion>(state_.weakState(), this);
}

// Returns true only when commits reached the base; false covers an inactive project, a conflict, a
// failure and an empty trunk. `manual` matters only for the empty trunk, where a person who asked
// gets an answer and the automatic run stays silent.
asio::awaitable<bool> Shipping::promoteSkerrowTrunk(ProjectID project, bool manual) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    const auto found = state_.projectsByID().find(project);
    if (found == state_.projectsByID().end() ||
        !found->second.skerrowActive(isMorvaneControlled(found->second))) {
        state_.setLastError(std::string(trunkPromotionInactiveProject));
        co_return false;
    }
    // A copy, since the project map may change during the waits below. Reading `known.skerrow`
    // further down without a test relies on the active check just passed.
    const Project known = found->second;
    const std::string base = known.defaultBranch.value;

    // Every turn folded so far belongs in the message; the fold is awaited before the trunk's
    // gate is taken, never while it is held.
    if (const auto fold = table_.skerrowSummaryFold().find(project);
        fold != table_.skerrowSummaryFold().end()) {
        // Copied out because another turn may replace the table's entry during the wait. As each
        // fold waits for its predecessor, waiting for this one covers the earlier ones as well.
        const TaskHandle last = fold->second;
        co_await last.completion();
    }
    std::shared_ptr<SkerrowTrunk> trunk = state_.skerrowTrunk();
    const std::string summary = trunk->changeSummary(known.resolvedTrunkPath());
    const SkrPromoteResult result =
        co_await trunk->promote(known.rootPath, known.resolvedTrunkPath(), known.skerrow->trunkBranch, base,
                                skerrowPromoteMessage(summary, base));

    // For outcomes that leave nothing to integrate. Clearing the flag before the reconsider call
    // makes that call cancel a scheduled integration instead of keeping it.
    const auto forget = [&] {
        table_.modifySkerrowPendingByID([&](auto& all) { all[project] = false; });
        if (table_.skerrowIntegrateFailureByID().contains(project))
            table_.modifySkerrowIntegrateFailureByID([&](auto& all) { all.erase(project); });
    };
    // The failure is stored before reconsidering, so the call finds it and schedules no retry;
    // otherwise a conflict would be tried again after every delay. Automatic runs resume once the
    // entry is erased, by a successful promotion or when nothing is pending. The text is copied
    // into the error line first and moved only afterwards.
    const auto fail = [&](std::string text) {
        state_.setLastError(text);
        table_.modifySkerrowIntegrateFailureByID(
            [&](auto& all) { all.insert_or_assign(project, std::move(text)); });
        reconsiderSkerrowAutoIntegration(project);
    };
    if (const auto* promoted = result.as<SkrPromoteResult::Promoted>()) {
        state_.setLastError(std::nullopt);
        forget();
        reconsiderSkerrowAutoIntegration(project);
        logNotice(LogCategory::locks, "skerrow promoted project=" + project.rawValue() + " base=" + base +
                                          " sha=" + promoted->sha);
        co_return true;
    }
    if (const auto* conflicted = result.as<SkrPromoteResult::Conflicted>()) {
        fail("Promoting the skerrow trunk conflicted in " + FileLocks::lockPathList(conflicted->paths) +
             ". Resolve on " + base + " and retry.");
        co_return false;
    }
    if (const auto* failed = result.as<SkrPromoteResult::Failed>()) {
        fail("skerrow promote failed: " + failed->reason);
        co_return false;
    }
    // Reached when the trunk had nothing the base lacks. That settles an older failure just as a
    // promotion would, so both entries are reset.
    forget();
    reconsiderSkerrowAutoIntegration(project);
    if (manual) {
        state_.setLastError("Nothing on the skerrow trunk to promote to " + base + ".");
        state_.setLastErrorIsBenign(true);
    }
    co_return false;
}

// Promotes one chat's share of the trunk. Unlike the whole-trunk promotion it waits for no summary
// fold, because its message is built from the chat's title, and its failures go only to the error
// line, so they do not hold back the automatic integration.
asio::awaitable<bool> Shipping::promoteSkerrowSession(SessionID session) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    // The row is copied, so its title and status stay valid whatever happens to the summaries
    // during the promotion.
    std::optional<SessionSummary> row;
    for (const SessionSummary& candidate : state_.summaries())
        if (candidate.id == session) {
            row = candidate;
            break;
        }
    if (!row) {
        state_.setLastError(std::string(trunkPromotionInactiveChat));
        co_return false;
    }
    const auto found = state_.projectsByID().find(row->projectID);
    if (found == state_.projectsByID().end() ||
        !found->second.skerrowActive(isMorvaneControlled(found->second))) {
        state_.setLastError(std::string(trunkPromotionInactiveChat));
        co_return false;
    }
    // Checked right before the promotion with no wait in between, so the status cannot be outdated
    // by the time the promotion is called.
    if (trunkPromotionWorking(row->status)) {
        state_.setLastError(std::string(trunkPromotionChatWorking));
        co_return false;
    }
    const Project known = found->second;
    const std::string base = known.defaultBranch.value;
    // An untitled chat is named by its id, so the commit message never carries empty quotes.
    const std::string title = row->title.empty() ? session.rawValue() : row->title;
    std::shared_ptr<SkerrowTrunk> trunk = state_.skerrowTrunk();
    const SkrPromoteResult result =
        co_await trunk->promoteSession(known.rootPath, known.resolvedTrunkPath(), known.skerrow->trunkBranch,
                                       base, session, "skerrow: promote chat \"" + title + "\" to " + base);

    if (const auto* promoted = result.as<SkrPromoteResult::Promoted>()) {
        // The failure is erased before the refresh because the refresh ends in
        // reconsiderSkerrowAutoIntegration, which schedules nothing while one is recorded. If
        // other chats' work is still pending and no chat runs, the rest of the trunk is then
        // integrated automatically.
        state_.setLastError(std::nullopt);
        if (table_.skerrowIntegrateFailureByID().contains(known.id))
            table_.modifySkerrowIntegrateFailureByID([&](auto& all) { all.erase(known.id); });
        // Other chats' work may still be on the trunk.
        co_await refreshSkerrowPending(known.id);
        logNotice(LogCategory::locks, "skerrow promoted session=" + session.rawValue() + " base=" + base +
                                          " sha=" + promoted->sha);
        co_return true;
    }
    if (const auto* conflicted = result.as<SkrPromoteResult::Conflicted>())
        state_.setLastError(
            "Integrating this chat conflicted in " + FileLocks::lockPathList(conflicted->paths) +
            " \u2014 it builds on another chat's change to the same file. Integrate the whole trunk "
            "instead, or resolve on " +
            base + ".");
    else if (const auto* failed = result.as<SkrPromoteResult::Failed>())
        state_.setLastError("skerrow chat promote failed: " + failed->reason);
    else
        state_.setLastError("This chat has nothing on the skerrow trunk to promote to " + base + ".");
    co_return false;
}

} // namespace morvane
