#include "Dashboard/UsageCards.h"

#include <QLabel>
#include <QVBoxLayout>
#include <cmath>

#include "Dashboard/DashboardCard.h"
#include "Widgets/TextStyles.h"

namespace morvane {

UsageCard::UsageCard(const QString& title, QWidget* parent) : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new DashboardCard(12, this);
    outer->addWidget(card);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setAlignment(Qt::AlignTop);
    title_ = new QLabel(title, card);
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(TextStyles::font(TextStyle::headline));
    layout->addWidget(title_);
    setAccessibleName(title);
}

QString UsageCard::title() const {
    return title_->text();
}

void UsageCard::setMatchHeight(double height) {
    height = std::max(height, 0.0);
    if (height == matchHeight_) return;
    matchHeight_ = height;
    setMinimumHeight(static_cast<int>(std::ceil(height)));
}

} // namespace morvane
