#pragma once

// The small turning wheel of work still running. It turns only while shown, and stands still
// when the desktop asks for less motion.

#include <QColor>
#include <QWidget>
#include <memory>

namespace morvane {

class TimerHandle;

class BusySpinner : public QWidget {
    Q_OBJECT
public:
    // No colour: the window text's, softened.
    explicit BusySpinner(int diameter, const QColor& colour = {}, QWidget* parent = nullptr);
    ~BusySpinner() override;
    QSize sizeHint() const override { return {diameter_, diameter_}; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int diameter_;
    QColor colour_;
    int step_ = 0;
    std::unique_ptr<TimerHandle> timer_;
};

} // namespace morvane
