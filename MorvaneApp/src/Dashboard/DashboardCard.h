#pragma once

// The card the dashboards draw their boxes on: the theme's surface in a rounded rectangle with a
// one-pixel hairline border inside the same shape. Children are laid out inside as usual.

#include <QWidget>

namespace morvane {

class DashboardCard : public QWidget {
    Q_OBJECT
public:
    explicit DashboardCard(double radius = 12, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double radius_;
};

} // namespace morvane
