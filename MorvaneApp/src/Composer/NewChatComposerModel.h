#pragma once

// The new-chat composer without its widgets: its state, the choices derived from it, the branch
// list of the selected project and the start of a chat. Main thread only. The tasks it starts
// hold it weakly: a composer that went away in the meantime is neither given anything back nor
// dismissed.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Composer/ComposerStoreActions.h"
#include "Composer/NewChatComposerChoices.h"

namespace morvane {

class KnownProviders;
class SettingsStore;

class NewChatComposerModel : public std::enable_shared_from_this<NewChatComposerModel> {
public:
    struct Hooks {
        // The model changed its state itself (a start, a branch list, a failed start's give-back).
        std::function<void()> changed;
        // A chat of the floating composer was started: the store has answered.
        std::function<void()> dismiss;
        // Writes the shared project setting; straight to the settings store when absent.
        std::function<void(std::string_view key, std::string value)> writeSetting;
    };

    static std::shared_ptr<NewChatComposerModel> create(std::shared_ptr<ComposerStoreActions> store,
                                                        SettingsStore& settings, bool floating,
                                                        bool background, bool initialEphemeral);
    NewChatComposerModel(std::shared_ptr<ComposerStoreActions> store, SettingsStore& settings, bool floating,
                         bool background, bool initialEphemeral);

    void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }
    // What the agent tools' probe found; none: every model counts as able to run.
    void setKnownProviders(std::shared_ptr<KnownProviders> providers) { providers_ = std::move(providers); }
    NewChatComposerState& state() { return state_; }
    const NewChatComposerState& state() const { return state_; }
    ComposerStoreActions& store() const { return *store_; }

    std::string lastProjectID() const;
    NewChatComposerChoices choices() const;
    bool canStart() const;

    void chooseProject(const ProjectSummary& summary);
    void toggleAuto();
    // Only while autoship is available.
    void toggleShip();

    // Loads the branch list of the selected project when its id is not the one the list was last
    // loaded for. Only the newest load's answer is kept.
    void reloadBranchesIfSelectionChanged();

    // Takes the route the composed chat goes by and clears what it consumed. `background` keeps
    // the main window where it is (floating composer only). The floating composer is dismissed
    // once the store has answered; a failed start gives the text and attachments back. A press
    // refused because the agent's tool was missing looks for the tools again first: a tool
    // installed since lets the chat start, else the refusal stands.
    void start(bool background);

private:
    void notifyChanged() const;
    void giveBack(std::string draft, std::vector<ComposerAttachment> attachments);
    void started() const;

    static boost::asio::awaitable<void> loadBranches(std::weak_ptr<NewChatComposerModel> model,
                                                     std::shared_ptr<ComposerStoreActions> store,
                                                     Project project, std::uint64_t generation);
    struct Press;
    static boost::asio::awaitable<void> runScratch(std::weak_ptr<NewChatComposerModel> model, Press press);
    static boost::asio::awaitable<void> runAnotherMac(std::weak_ptr<NewChatComposerModel> model, Press press);
    static boost::asio::awaitable<void> runMesh(std::weak_ptr<NewChatComposerModel> model, Press press);
    static boost::asio::awaitable<void> runThisMac(std::weak_ptr<NewChatComposerModel> model, Press press);
    static boost::asio::awaitable<void> probeThenStart(std::weak_ptr<NewChatComposerModel> model,
                                                       std::shared_ptr<KnownProviders> providers,
                                                       bool background);

    std::shared_ptr<ComposerStoreActions> store_;
    SettingsStore& settings_;
    NewChatComposerState state_;
    Hooks hooks_;
    std::shared_ptr<KnownProviders> providers_;
    std::optional<std::optional<ProjectID>> branchesLoadedFor_;
    std::uint64_t branchGeneration_ = 0;
    // A refused press's probe is under way: another press waits for its answer.
    bool probing_ = false;
};

} // namespace morvane
