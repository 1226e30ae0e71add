#pragma once

// The usage cards of the home dashboard: the Claude subscription usage and the Codex rate
// limits. For now each shows its title on a card; `matchHeight` makes a card at least that tall
// with its content at the top, 0 leaves it at its natural height.

#include <QWidget>

class QLabel;

namespace morvane {

class UsageCard : public QWidget {
    Q_OBJECT
public:
    UsageCard(const QString& title, QWidget* parent = nullptr);

    QString title() const;
    double matchHeight() const { return matchHeight_; }
    void setMatchHeight(double height);

private:
    QLabel* title_ = nullptr;
    double matchHeight_ = 0;
};

class QuotaCard : public UsageCard {
    Q_OBJECT
public:
    using UsageCard::UsageCard;
};

class CodexUsageCard : public UsageCard {
    Q_OBJECT
public:
    using UsageCard::UsageCard;
};

} // namespace morvane
