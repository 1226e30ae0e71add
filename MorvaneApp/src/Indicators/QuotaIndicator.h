#pragma once

// The compact usage read-out at the end of the composer's status row: how full the open
// chat's context window is, how much of the Claude subscription's 5-hour and weekly windows is
// used, or, without subscription figures, the last rate-limit status; the tooltip has the
// details and the reset times. It reads the store and redraws after every change of what it
// read and every 30 seconds, so that a passing reset time shows without new figures. It has no
// controls. Main thread only.

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "MorvaneAppRules/QuotaFormat.h"
#include "Theme/AppPalette.h"

namespace morvane {

class AppStoreState;
class Dashboards;
class TimerHandle;
class TrackedReader;

namespace HomeDashboardRules {
class IntegerFormatter;
}

class QuotaIndicator final : public QWidget {
    Q_OBJECT
public:
    static constexpr auto refreshInterval = std::chrono::seconds(30);
    static constexpr int metricSpacing = 10;

    // The open chat's context usage, read where the store's values are tracked so that a new
    // usage report redraws the indicator.
    using ContextSource = std::function<std::optional<ContextWindowUsage>()>;

    QuotaIndicator(std::shared_ptr<AppStoreState> store, Dashboards& dashboards, const AppPalette& palette,
                   ContextSource context, bool monochrome, QWidget* parent = nullptr);
    ~QuotaIndicator() override;

    void setAppPalette(const AppPalette& palette);
    // Where the indicator's moment comes from (tests); the system clock otherwise.
    void setClock(std::function<Date()> now);

    // The figures in view; empty while the placeholder shows.
    const std::vector<QuotaIndicatorRules::Metric>& metrics() const { return metrics_; }
    bool showsPlaceholder() const { return metrics_.empty(); }
    // The colour a figure is drawn in.
    QColor metricColour(const QuotaIndicatorRules::Metric& metric) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Item {
        std::string icon;
        QString text;
        QColor colour;
    };
    void refresh();
    std::vector<Item> items() const;

    std::shared_ptr<AppStoreState> store_;
    Dashboards& dashboards_;
    AppPalette palette_;
    ContextSource context_;
    bool monochrome_;
    std::function<Date()> now_;
    std::unique_ptr<HomeDashboardRules::IntegerFormatter> integers_;
    std::vector<QuotaIndicatorRules::Metric> metrics_;
    std::unique_ptr<TrackedReader> reader_;
    std::unique_ptr<TimerHandle> timer_;
};

} // namespace morvane
