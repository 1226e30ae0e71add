#pragma once

// The home dashboard of the main window's detail column: the greeting with the activity streak,
// the daily activity beside the subscription usage, the five totals of this computer and its
// connected peers, the to-dos, and under the scrolling part the chat bar that starts a chat.
// It reads the store afresh whenever what it shows changes, and each time it comes into view it
// asks the store to refresh the totals and the to-dos. Main thread only.

#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "MorvaneAppRules/HomeDashboardRules.h"
#include "MorvaneProtocol/Date.h"

class QLabel;
class QScrollArea;

namespace date {
class time_zone;
}

namespace morvane {

class ActivityDateFormatter;
class ActivityGrid;
class AppStoreState;
class CodexUsageCard;
class Dashboards;
class NewChatComposer;
class OpenChat;
class QuotaCard;
class StreakBadge;
class TodoList;
class TodoSection;
class UserDefaults;

class HomeView : public QWidget {
    Q_OBJECT
public:
    static constexpr int pagePadding = 32;
    static constexpr int sectionSpacing = 28;
    static constexpr int statSpacing = 16;

    // Where the page reads the user's names, the current time and the calendar; the process's
    // own by default.
    struct Environment {
        std::function<HomeDashboardRules::UserNames()> userNames;
        std::function<Date()> now;
        const date::time_zone* zone = nullptr;
        const ActivityDateFormatter* dateFormatter = nullptr;
        const HomeDashboardRules::IntegerFormatter* integers = nullptr;
    };

    // Makes the chat bar at the foot of the page, a child of `parent`: the composer is handed the
    // store's side by whoever builds the page.
    using ChatBarMaker = std::function<NewChatComposer*(QWidget* parent)>;

    HomeView(std::shared_ptr<AppStoreState> state, Dashboards& dashboards, TodoList& todos,
             OpenChat& openChat, const ChatBarMaker& makeChatBar, UserDefaults& defaults,
             QWidget* parent = nullptr);
    HomeView(std::shared_ptr<AppStoreState> state, Dashboards& dashboards, TodoList& todos,
             OpenChat& openChat, const ChatBarMaker& makeChatBar, UserDefaults& defaults,
             Environment environment, QWidget* parent = nullptr);
    ~HomeView() override;

    // What the page shows now, for the tests and the accessibility tree.
    QLabel* greetingLabel() const;
    QLabel* subtitleLabel() const;
    // Null while the streak is hidden.
    StreakBadge* streakBadge() const;
    ActivityGrid* activityGrid() const;
    QuotaCard* quotaCard() const;
    // Null while the store holds no Codex usage.
    CodexUsageCard* codexCard() const;
    // The five statistics cards, in order.
    std::vector<QWidget*> statCards() const;
    // The rendering a statistics card shows now.
    QString statValueText(std::size_t index) const;
    NewChatComposer* chatBar() const;
    TodoSection* todoSection() const;
    bool isStacked() const;
    // The widths and heights the page measured itself (0 before the first layout).
    double dashboardWidth() const;
    double activityHeight() const;

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void render();
    void arrange();
    void restyle();

    struct State;
    std::unique_ptr<State> state_;
};

} // namespace morvane
