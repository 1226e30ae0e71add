#pragma once

// The usage cards of the home dashboard: the Claude subscription's 5-hour and weekly windows
// (or the last rate-limit status while no window figures are known) and the Codex rate-limit
// window. Each reads the store and keeps itself current: again after every change of the
// usage it read, and every 30 seconds so that a reset time that passes turns its row to 0 %
// and "resetting…" without new figures. `matchHeight` makes a card at least that tall with its
// content at the top, 0 leaves it at its natural height. Main thread only.

#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "MorvaneAppRules/QuotaFormat.h"
#include "Theme/AppPalette.h"

class QLabel;
class QVBoxLayout;

namespace morvane {

class AppStoreState;
class Dashboards;
class KnownProviders;
class TimerHandle;
class TrackedReader;
class UsageWindowRow;

class UsageCard : public QWidget {
    Q_OBJECT
public:
    static constexpr auto refreshInterval = std::chrono::seconds(30);

    QString title() const;
    double matchHeight() const { return matchHeight_; }
    void setMatchHeight(double height);
    void setAppPalette(const AppPalette& palette);
    // Where the card's moment comes from (tests); the system clock otherwise.
    void setClock(std::function<Date()> now);

    // The usage rows in view, top to bottom.
    std::vector<UsageWindowRow*> rows() const;

protected:
    UsageCard(std::shared_ptr<AppStoreState> state, const QString& title, QWidget* parent);
    ~UsageCard() override;
    // Starts reading the store; the subclass calls it once it can draw.
    void start();
    // Reads afresh, following what this render reads from now on.
    void readAgain();
    virtual void render(Date now) = 0;
    // Removes what the last render put under the header.
    void clearContent();

    AppStoreState& state() const { return *state_; }
    const AppPalette& appPalette() const { return palette_; }
    QVBoxLayout* content() const { return content_; }
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    std::shared_ptr<AppStoreState> state_;
    AppPalette palette_;
    std::function<Date()> now_;
    QLabel* title_ = nullptr;
    QLabel* headerIcon_ = nullptr;
    QVBoxLayout* content_ = nullptr;
    double matchHeight_ = 0;
    std::unique_ptr<TrackedReader> reader_;
    std::unique_ptr<TimerHandle> timer_;
};

class QuotaCard final : public UsageCard {
    Q_OBJECT
public:
    QuotaCard(std::shared_ptr<AppStoreState> state, Dashboards& dashboards, const QString& title,
              QWidget* parent = nullptr);
    // Where the card learns that nobody is signed in to Claude; without it the card waits.
    void setKnownProviders(std::shared_ptr<KnownProviders> providers);
    const UsageCardRules::QuotaCardContent& shown() const { return shown_; }
    // The waiting text or the status line; none while rows show.
    QLabel* message() const { return message_; }

private:
    void render(Date now) override;

    Dashboards& dashboards_;
    UsageCardRules::QuotaCardContent shown_;
    bool built_ = false;
    QLabel* message_ = nullptr;
    std::shared_ptr<KnownProviders> providers_;
};

class CodexUsageCard final : public UsageCard {
    Q_OBJECT
public:
    CodexUsageCard(std::shared_ptr<AppStoreState> state, const QString& title, QWidget* parent = nullptr);
    // The row shown, none while the placeholder shows.
    const std::optional<UsageCardRules::Row>& shown() const { return shown_; }
    QLabel* note() const { return note_; }

private:
    void render(Date now) override;

    std::optional<UsageCardRules::Row> shown_;
    bool built_ = false;
    QLabel* note_ = nullptr;
};

} // namespace morvane
