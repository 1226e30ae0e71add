#pragma once

// Chats that arrived from another computer but were not activated before this computer
// restarted: one row each with "Activate" (keep it as an ordinary chat) and "Discard" (drop what
// was staged). A row goes when the store removes its prompt, not when its button is pressed.
// The host shows the section only while prompts wait. Main thread only.

#include <memory>
#include <string>
#include <vector>

#include "MorvaneCore/AppStore/State/StoreValueTypes.h"
#include "Widgets/SettingsControls.h"

class QLabel;
class QVBoxLayout;

namespace morvane {

class AppStoreState;
class RemoteAccess;
class Transfers;
class TrackedReader;

class InterruptedArrivalsSection : public SettingsSection {
    Q_OBJECT
public:
    InterruptedArrivalsSection(std::shared_ptr<AppStoreState> store, std::shared_ptr<Transfers> transfers,
                               std::shared_ptr<const RemoteAccess> remoteAccess, QWidget* parent = nullptr);
    ~InterruptedArrivalsSection() override;

    // The rows, "arrivalRow:<transfer id>", in the store's order.
    std::vector<QWidget*> rows() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    struct ShownRow {
        std::string transferID;
        std::string title;
        std::string source;
        bool operator==(const ShownRow&) const = default;
    };
    void render();
    void restyle();
    void activate(const std::string& transferID);
    void discard(const std::string& transferID);

    std::shared_ptr<AppStoreState> store_;
    std::shared_ptr<const RemoteAccess> remoteAccess_;
    std::shared_ptr<Transfers> transfers_;
    QLabel* explanation_ = nullptr;
    QWidget* rowBox_ = nullptr;
    QVBoxLayout* rowColumn_ = nullptr;
    std::vector<ShownRow> shown_;
    bool built_ = false;
    bool restyling_ = false;
    std::unique_ptr<TrackedReader> reader_;
};

} // namespace morvane
