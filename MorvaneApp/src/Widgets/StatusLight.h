#pragma once

// A chat's status light: a filled circle of one colour.

#include <QColor>
#include <QWidget>

namespace morvane {

class StatusLight final : public QWidget {
    Q_OBJECT
public:
    StatusLight(int side, QWidget* parent);
    void setColour(const QColor& colour);
    const QColor& colour() const { return colour_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor colour_;
};

} // namespace morvane
