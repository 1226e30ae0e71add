/*
 * Holds the state behind the new-chat composer and turns a press of its start control into a
 * coroutine on the store's main executor. Choices are derived afresh from state, store and
 * settings at each call; a start takes one such snapshot, picks a route, moves what that route
 * consumes into a Press and spawns the matching task. Tasks own the store through a shared pointer
 * but the model only weakly, so the work goes on when the composer is gone and only the follow-up
 * on the model is dropped. Branch loads carry a generation number by which late answers are
 * recognised.
 */
#include "Composer/NewChatComposerModel.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "Composer/KnownProviders.h"
#include "Composer/NewChatComposerStart.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/SettingsStore.h"
#include "MorvaneProtocol/Text.h"
#include "Theme/SingularityPreparation.h"

namespace morvane {

namespace asio = boost::asio;

// What a press hands its task: the choices as they were at the press, and what the route took
// out of the composer, so that a failed start can give it back.
struct NewChatComposerModel::Press {
    // Shared ownership keeps the store alive for the task even after the model that spawned it is
    // destroyed.
    std::shared_ptr<ComposerStoreActions> store;
    std::string message;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    bool autoApprove = false;
    std::optional<ProjectSummary> summary;
    // Comes from the chosen route, not from the selected summary; the mesh and this-Mac tasks
    // dereference it without a check, so those routes must supply it.
    std::optional<Project> project;
    Chats::StartChatOptions options;
    // The draft exactly as typed, before trimming and preparation, so a give-back restores the
    // user's own text and not the message that was sent.
    std::string takenDraft;
    std::vector<ComposerAttachment> takenAttachments;
};

namespace {

// Completion handler for the spawned tasks: the pointer is null when a task ended normally, so
// only an escaped exception is logged.
void logFailedStart(std::exception_ptr error) {
    if (error) logDroppedError(LogCategory::session, "A new chat's start raised", error);
}

// The body is a lazy awaitable that runs only once spawned. Its arguments must be held by value in
// the coroutine, because the caller's locals are gone by the time it resumes.
template <class Body> void spawnOnMain(ComposerStoreActions& store, Body body) {
    asio::co_spawn(store.mainExecutor(), std::move(body), logFailedStart);
}

// Puts one space between sentences and none at the ends: {"A.", "B."} becomes "A. B.".
std::string joined(const std::vector<std::string>& sentences) {
    std::string all;
    for (const std::string& sentence : sentences)
        all += (all.empty() ? "" : " ") + sentence;
    return all;
}

} // namespace

std::shared_ptr<NewChatComposerModel>
NewChatComposerModel::create(std::shared_ptr<ComposerStoreActions> store, SettingsStore& settings,
                             bool floating, bool background, bool initialEphemeral) {
    // The model has to be owned by a shared_ptr: otherwise weak_from_this() is empty, and the
    // tasks could not reach the model when they finish.
    return std::make_shared<NewChatComposerModel>(std::move(store), settings, floating, background,
                                                  initialEphemeral);
}

NewChatComposerModel::NewChatComposerModel(std::shared_ptr<ComposerStoreActions> store,
                                           SettingsStore& settings, bool floating, bool background,
                                           bool initialEphemeral)
    : store_(std::move(store)), settings_(settings) {
    state_.floating = floating;
    state_.background = background;
    state_.ephemeralMode = initialEphemeral;
}

std::string NewChatComposerModel::lastProjectID() const {
    return settings_.stringValue(NewChatComposerRules::lastProjectIDKey).value_or("");
}

// Nothing is cached here, so two calls can differ if state, settings or tool readiness changed
// between them. Code that decides several things at once should take one result and use it
// throughout.
NewChatComposerChoices NewChatComposerModel::choices() const {
    return deriveChoices(state_, *store_, lastProjectID(),
                         providers_ ? providers_->readiness()
                                    : std::map<BackendID, RunControlMenuRules::BackendReadiness>{});
}

bool NewChatComposerModel::canStart() const {
    return morvane::canStart(state_, choices(), *store_);
}

void NewChatComposerModel::chooseProject(const ProjectSummary& summary) {
    // The composer shows the project the settings hold: a pick they could not keep leaves the
    // earlier project chosen, and the chat starts where the picker shows.
    const std::optional<std::string> earlierRowID = state_.chosenRowID;
    // Set before the setting is written, so whatever the write hook triggers already sees the new
    // row; the catch below puts the old one back.
    state_.chosenRowID = summary.rowID();
    try {
        if (hooks_.writeSetting)
            hooks_.writeSetting(NewChatComposerRules::lastProjectIDKey, summary.id.rawValue());
        else
            settings_.set(NewChatComposerRules::lastProjectIDKey, summary.id.rawValue());
    } catch (...) {
        state_.chosenRowID = earlierRowID;
        logDroppedError(LogCategory::settings, "Could not remember the new chat's project",
                        std::current_exception());
    }
}

void NewChatComposerModel::toggleAuto() {
    // Flips the value in effect, not the stored override: with no override and auto on by
    // derivation, the first press stores false.
    state_.autoOverride = !choices().effectiveAuto;
}

void NewChatComposerModel::toggleShip() {
    const NewChatComposerChoices c = choices();
    if (c.shipAvailable) state_.shipOverride = !c.shipOn;
}

void NewChatComposerModel::notifyChanged() const {
    if (hooks_.changed) hooks_.changed();
}

void NewChatComposerModel::started() const {
    if (state_.floating && hooks_.dismiss) hooks_.dismiss();
}

void NewChatComposerModel::giveBack(std::string draft, std::vector<ComposerAttachment> attachments) {
    // Text typed since the press is the user's newer intent and stays; only an empty field gets
    // the failed message back.
    if (text::trimmed(state_.draft).empty()) state_.draft = std::move(draft);
    // Returned attachments go ahead of those added since the press: [a, b] taken and [c] added
    // meanwhile gives [a, b, c].
    state_.attachments.insert(state_.attachments.begin(), std::make_move_iterator(attachments.begin()),
                              std::make_move_iterator(attachments.end()));
    notifyChanged();
}

void NewChatComposerModel::reloadBranchesIfSelectionChanged() {
    const NewChatComposerChoices c = choices();
    std::optional<ProjectID> key;
    if (c.selectedSummary) key = c.selectedSummary->id;
    // The outer optional is empty until the first call; the inner one is empty when no project was
    // selected. That keeps "never loaded" apart from "loaded for no project", so the first call
    // goes on even without a selection.
    if (branchesLoadedFor_ && *branchesLoadedFor_ == key) return;
    // Recorded when the load begins, not when it answers, so repeated calls during the wait do not
    // start a second load for the same project.
    branchesLoadedFor_ = key;
    // Raised even when no load follows, which also invalidates one still running. If project A
    // loads as 4 and the user moves to B as 5, A's answer finds 5 and is dropped.
    const std::uint64_t generation = ++branchGeneration_;
    if (!c.localProject) {
        const bool had = !state_.branches.empty();
        state_.branches.clear();
        state_.layoutAnimationsEnabled = true;
        if (had) notifyChanged();
        return;
    }
    spawnOnMain(*store_, loadBranches(weak_from_this(), store_, *c.localProject, generation));
}

asio::awaitable<void> NewChatComposerModel::loadBranches(std::weak_ptr<NewChatComposerModel> model,
                                                         std::shared_ptr<ComposerStoreActions> store,
                                                         Project project, std::uint64_t generation) {
    std::vector<std::string> branches = co_await store->branches(std::move(project));
    auto self = model.lock();
    if (!self || self->branchGeneration_ != generation) co_return;
    NewChatComposerState& state = self->state_;
    state.branches = std::move(branches);
    // A branch picked earlier may not exist in the new list; the pick is then cleared so that the
    // selection never names a branch missing from the list.
    if (state.selectedBranch && std::find(state.branches.begin(), state.branches.end(),
                                          *state.selectedBranch) == state.branches.end())
        state.selectedBranch.reset();
    state.layoutAnimationsEnabled = true;
    self->notifyChanged();
}

void NewChatComposerModel::start(bool background) {
    using Kind = ComposerRoute::Kind;
    const std::string text = text::trimmed(state_.draft);
    const NewChatComposerChoices c = choices();
    ComposerRoute route = chooseRoute(state_, c, *store_);
    // Up to this point nothing has been taken out of the state, so a press that cannot start
    // leaves draft and attachments as they were.
    if (!routeStarts(route.kind, text, state_.attachments)) return;
    if (std::optional<std::string> refusal = c.cannotRunReason()) {
        // The message stays in the composer for when the tool is there. The user may have
        // installed it as the refusal told them, so the tools are looked for again before it
        // stands.
        if (!providers_) {
            store_->setLastError(std::move(*refusal));
        } else if (!probing_) {
            // Set before the spawn, so a second press during the probe does not queue another one
            // that would start the chat twice.
            probing_ = true;
            spawnOnMain(*store_, probeThenStart(weak_from_this(), providers_, background));
        }
        return;
    }

    Press press;
    press.store = store_;
    press.message = SingularityPreparation::prepare(text, settings_);
    press.model = c.effectiveModel;
    press.effort = c.effectiveEffort;
    press.autoApprove = c.effectiveAuto;
    press.summary = c.selectedSummary;
    press.project = std::move(route.project);
    // The exchange leaves a definitely empty draft, which a plain move does not promise. It
    // happens before notifyChanged() below, so the listener sees the field already cleared.
    press.takenDraft = std::exchange(state_.draft, std::string());

    namespace words = NewChatComposerWording;
    switch (route.kind) {
    case Kind::none:
        return;
    case Kind::scratch:
        spawnOnMain(*store_, runScratch(weak_from_this(), std::move(press)));
        break;
    case Kind::anotherMac:
        // Attachments do not travel on this route: they stay in the composer's state and the user
        // gets a message instead. The text is sent all the same.
        if (!state_.attachments.empty()) store_->setLastError(std::string(words::attachmentsToAnotherMac));
        spawnOnMain(*store_, runAnotherMac(weak_from_this(), std::move(press)));
        break;
    case Kind::mesh:
        if (!state_.attachments.empty()) store_->setLastError(std::string(words::attachmentsToMesh));
        spawnOnMain(*store_, runMesh(weak_from_this(), std::move(press)));
        break;
    case Kind::thisMac: {
        // Of all the routes, this one alone takes the attachments out of the state, so its task
        // must hand them back when the start fails.
        press.takenAttachments = std::exchange(state_.attachments, {});
        press.options.model = c.effectiveModel;
        press.options.effort = c.effectiveEffort;
        press.options.base = GitRef(c.effectiveBranch);
        press.options.useWorktree = state_.useWorktree;
        press.options.auto_ = c.effectiveAuto;
        press.options.autoShip = c.shipOn;
        // False only when both flags are set: a background press in a composer that is not
        // floating still reveals the chat.
        press.options.reveal = !(background && state_.floating);
        press.options.spanfieldOriginDeviceID = std::nullopt;
        spawnOnMain(*store_, runThisMac(weak_from_this(), std::move(press)));
        break;
    }
    }
    notifyChanged();
}

asio::awaitable<void> NewChatComposerModel::probeThenStart(std::weak_ptr<NewChatComposerModel> model,
                                                           std::shared_ptr<KnownProviders> providers,
                                                           bool background) {
    co_await providers->probeAll();
    auto self = model.lock();
    if (!self) co_return;
    self->probing_ = false;
    // The choices are derived again because both the probe's findings and the user's selection may
    // have changed during the wait.
    if (std::optional<std::string> refusal = self->choices().cannotRunReason()) {
        self->store_->setLastError(std::move(*refusal));
        self->notifyChanged();
        co_return;
    }
    // Runs the whole start again on the present state, so text edited during the probe is what
    // gets sent. Nothing suspends between the check above and this call.
    self->start(background);
}

asio::awaitable<void> NewChatComposerModel::runScratch(std::weak_ptr<NewChatComposerModel> model,
                                                       Press press) {
    std::optional<SessionID> id = co_await press.store->startEphemeralChat(
        std::move(press.message), std::move(press.model), std::move(press.effort), press.autoApprove);
    // Done through the press's own store before the model is looked up, so the window opens even
    // if the composer has gone.
    if (id) press.store->openScratchWindow(*id);
    auto self = model.lock();
    if (!self) co_return;
    if (id)
        self->started();
    else
        self->giveBack(std::move(press.takenDraft), {});
}

asio::awaitable<void> NewChatComposerModel::runAnotherMac(std::weak_ptr<NewChatComposerModel> model,
                                                          Press press) {
    // Requires a selected summary: the optional is dereferenced unchecked, so the route choice
    // must not lead here without one.
    ProjectSummary in = std::move(*press.summary);
    co_await press.store->startRemoteChat(std::move(in), std::move(press.message), std::move(press.model),
                                          std::move(press.effort), press.autoApprove);
    if (auto self = model.lock()) self->started();
}

asio::awaitable<void> NewChatComposerModel::runMesh(std::weak_ptr<NewChatComposerModel> model, Press press) {
    Project project = std::move(*press.project);
    co_await press.store->dispatchChatToMesh(std::move(project), std::move(press.message),
                                             std::move(press.model), std::move(press.effort),
                                             press.autoApprove);
    // This route hands nothing back; once the dispatch returns, the start counts as made.
    if (auto self = model.lock()) self->started();
}

asio::awaitable<void> NewChatComposerModel::runThisMac(std::weak_ptr<NewChatComposerModel> model,
                                                       Press press) {
    // Reading consumes a copy, so the originals stay in the press for a give-back if the start
    // fails.
    std::vector<ComposerAttachment> toRead = press.takenAttachments;
    ConvertedAttachments converted = co_await press.store->convertAttachments(std::move(toRead));
    // Conversion problems are reported but do not stop the start: the chat goes on with the
    // attachments that were converted.
    if (!converted.problems.empty()) press.store->setLastError(joined(converted.problems));
    press.options.attachments = std::move(converted.pending);
    Project project = *press.project;
    std::optional<SessionID> id = co_await press.store->startChat(
        std::move(project), std::move(press.message), std::move(press.options));
    // Locked only after the last wait, so this task does not itself keep a closed composer alive
    // while the store works.
    auto self = model.lock();
    if (!self) co_return;
    if (id)
        self->started();
    else
        self->giveBack(std::move(press.takenDraft), std::move(press.takenAttachments));
}

} // namespace morvane
