#pragma once

// The view in which the user composes a new chat: the first message with its attachments and
// every choice the chat starts with. Inline on the home page; floating in the sheet.

#include <QWidget>
#include <memory>
#include <string>

namespace morvane {

class AppStore;
class AppStoreState;
class ComposerStoreActions;
class Dashboards;
class KnownProviders;
class MainExecutor;
class NewChatComposerModel;
class ProjectRegistry;
class UserDefaults;

// What the composer over the application's store is handed: its actions on the store, the
// store's main thread, and the state and domains its status indicator and new-project sheet
// observe and ask (`newChatComposerParts` makes them of the store).
struct NewChatComposerParts {
    std::shared_ptr<ComposerStoreActions> actions;
    std::shared_ptr<MainExecutor> executor;
    std::shared_ptr<AppStoreState> state;
    Dashboards& dashboards;
    ProjectRegistry& projects;
};
// The parts over the application's store (made beside the store's actions, in their adapter).
NewChatComposerParts newChatComposerParts(const std::shared_ptr<AppStore>& store);

class NewChatComposer : public QWidget {
    Q_OBJECT
public:
    NewChatComposer(NewChatComposerParts parts, UserDefaults& defaults, bool floating, bool background,
                    bool initialEphemeral, QWidget* parent = nullptr);
    // Over any implementation of the store's side; `executor` is the store's main thread.
    NewChatComposer(std::shared_ptr<ComposerStoreActions> actions, std::shared_ptr<MainExecutor> executor,
                    UserDefaults& defaults, bool floating, bool background, bool initialEphemeral,
                    QWidget* parent = nullptr);
    ~NewChatComposer() override;

    // The composer's state and choices (the home page reads the draft from it).
    NewChatComposerModel& model() const;
    // The message text, for a page that keeps it elsewhere between visits.
    void setDraft(const std::string& text);
    // What the agent tools' probe found, handed over by the window that shows this composer: the
    // model menu marks the models that cannot run here, and none of them is the chat's model.
    void setKnownProviders(std::shared_ptr<KnownProviders> providers);

Q_SIGNALS:
    // The message text changed: typed, cleared by a start or given back after a failed one.
    void draftChanged(const QString& text);
    // The floating composer asks its sheet to close (after a start, or on Escape).
    void dismissRequested();

protected:
    void focusInEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void build();
    void rerender();
    void render();
    void scheduleRender();
    void refreshSendButton();
    void announceDraft();
    void populateProjectMenu();
    void populateBranchMenu();
    void populateDestinationMenu();
    void populateModelMenu();
    void populateEffortMenu();

    struct State;
    std::unique_ptr<State> state_;
};

} // namespace morvane
