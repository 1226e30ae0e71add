#include "Dashboard/HomeView.h"

#include "MorvaneCore/AppStore/AppStore.h"

namespace morvane {

struct HomeView::State {};

HomeView::HomeView(std::shared_ptr<AppStore> store, UserDefaults& defaults, QWidget* parent)
    : HomeView(std::move(store), defaults, Environment{}, parent) {}

HomeView::HomeView(std::shared_ptr<AppStore>, UserDefaults&, Environment, QWidget* parent)
    : QWidget(parent), state_(std::make_unique<State>()) {}

HomeView::~HomeView() = default;

QLabel* HomeView::greetingLabel() const {
    return nullptr;
}
QLabel* HomeView::subtitleLabel() const {
    return nullptr;
}
StreakBadge* HomeView::streakBadge() const {
    return nullptr;
}
ActivityGrid* HomeView::activityGrid() const {
    return nullptr;
}
QuotaCard* HomeView::quotaCard() const {
    return nullptr;
}
CodexUsageCard* HomeView::codexCard() const {
    return nullptr;
}
std::vector<QWidget*> HomeView::statCards() const {
    return {};
}
NewChatComposer* HomeView::chatBar() const {
    return nullptr;
}
bool HomeView::isStacked() const {
    return false;
}
double HomeView::dashboardWidth() const {
    return 0;
}
double HomeView::activityHeight() const {
    return 0;
}
void HomeView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
}
void HomeView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
}
bool HomeView::eventFilter(QObject* watched, QEvent* event) {
    return QWidget::eventFilter(watched, event);
}

} // namespace morvane
