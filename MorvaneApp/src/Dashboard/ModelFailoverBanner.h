#pragma once

// The home dashboard's banner while the default model's provider reports an incident: it
// offers to make another provider's model the default for new chats until the provider
// recovers, and once the user accepts it says so and offers to switch back at once. What it
// offers and says is ModelFailoverRules.h for the store as it is now; the store ends the switch
// by itself when the incident is resolved. It takes no room while there is nothing to show.
// Main thread only.

#include <QWidget>
#include <memory>
#include <optional>
#include <string>

#include "Theme/AppPalette.h"

class QHBoxLayout;
class QLabel;
class QPushButton;

namespace morvane {

class AppStoreState;
class Dashboards;
class TrackedReader;

class ModelFailoverBanner final : public QWidget {
    Q_OBJECT
public:
    ModelFailoverBanner(std::shared_ptr<AppStoreState> state, Dashboards& dashboards,
                        const AppPalette& palette, QWidget* parent = nullptr);
    ~ModelFailoverBanner() override;

    void setPalette(const AppPalette& palette);

    QLabel* message() const { return message_; }
    QPushButton* primaryButton() const { return primary_; }
    QPushButton* secondaryButton() const { return secondary_; }
    // Whether a banner is up (an offer or the engaged switch).
    bool showsBanner() const { return shows_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void render();

    std::shared_ptr<AppStoreState> state_;
    Dashboards& dashboards_;
    AppPalette palette_;
    std::optional<std::string> dismissedKey_;
    std::optional<std::string> offeredKey_;
    ThemeColour tint_;
    bool shows_ = false;
    bool engaged_ = false;
    QLabel* icon_ = nullptr;
    QLabel* message_ = nullptr;
    QPushButton* primary_ = nullptr;
    QPushButton* secondary_ = nullptr;
    std::unique_ptr<TrackedReader> reader_;
};

} // namespace morvane
