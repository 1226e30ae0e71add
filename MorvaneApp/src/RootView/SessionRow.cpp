#include "RootView/SessionRow.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>

#include "MorvaneAppRules/RootViewState.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Observation.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/ElidedLineLabel.h"

namespace morvane {

SessionRow::SessionRow(const SessionRowInput& input, QWidget* parent) : QWidget(parent), input_(input) {}
SessionRow::~SessionRow() = default;
void SessionRow::setInput(const SessionRowInput& input) { input_ = input; }
double SessionRow::attentionOpacity() const { return 0; }
void SessionRow::paintEvent(QPaintEvent*) {}
void SessionRow::changeEvent(QEvent* event) { QWidget::changeEvent(event); }

SidebarSessionRow::SidebarSessionRow(std::shared_ptr<AppStore> store, RootViewState& state, SessionSummary summary,
                                     std::optional<std::string> projectName, QWidget* parent)
    : QWidget(parent), store_(std::move(store)), state_(state), summary_(std::move(summary)),
      projectName_(std::move(projectName)) {}
SidebarSessionRow::~SidebarSessionRow() = default;
void SidebarSessionRow::setRow(SessionSummary summary, std::optional<std::string> projectName) {
    summary_ = std::move(summary);
    projectName_ = std::move(projectName);
}
QMenu* SidebarSessionRow::makeMenu(QWidget* parent) { return new QMenu(parent); }
void SidebarSessionRow::perform(const RowAction&) {}
SessionRowInput SidebarSessionRow::inputFor(const AppStore&, const SessionSummary& summary,
                                            const std::optional<std::string>& projectName) {
    return {.summary = summary, .projectName = projectName};
}
void SidebarSessionRow::mousePressEvent(QMouseEvent* event) { QWidget::mousePressEvent(event); }
void SidebarSessionRow::mouseReleaseEvent(QMouseEvent* event) { QWidget::mouseReleaseEvent(event); }
void SidebarSessionRow::contextMenuEvent(QContextMenuEvent* event) { QWidget::contextMenuEvent(event); }

} // namespace morvane
