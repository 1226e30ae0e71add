#pragma once

// The frame the sidebar's lists share: a header line (icon, a short summary of up to two lines,
// an optional trailing control over a divider) and, under it, a body that scrolls vertically,
// as tall as its content up to a maximum and fading out at the bottom while the content is
// taller. The pane has no collapsed state. Main thread only.

#include <QWidget>
#include <string>

#include "Theme/AppPalette.h"

class QLabel;
class QScrollArea;

namespace morvane {

class SidebarPaneHeader : public QWidget {
    Q_OBJECT
public:
    // `icon` is a symbol name; `trailing` (may be null) is reparented to the header.
    SidebarPaneHeader(std::string icon, const QString& summary, QWidget* trailing = nullptr,
                      QWidget* parent = nullptr);

    void setIcon(std::string icon);
    void setSummary(const QString& summary);
    // The icon takes the palette's accent.
    void setAppPalette(const AppPalette& palette);

    const std::string& icon() const { return icon_; }
    QString summary() const;
    QLabel* summaryLabel() const { return summary_; }
    QWidget* trailing() const { return trailing_; }

protected:
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void paintIcon();
    void relayoutSummary();

    std::string icon_;
    QString fullSummary_;
    AppPalette palette_ = AppPalette::make(ColorVisionMode::standard, false);
    QLabel* iconLabel_;
    QLabel* summary_;
    QWidget* trailing_;
};

// The content of an empty or loading body, across its width with room around it; the content
// centres itself.
class SidebarPanePlaceholder : public QWidget {
    Q_OBJECT
public:
    explicit SidebarPanePlaceholder(QWidget* content, QWidget* parent = nullptr);
};

class SidebarPane : public QWidget {
    Q_OBJECT
public:
    // `trailing` and `content` (either may be null) are reparented to the pane.
    SidebarPane(std::string icon, const QString& summary, double maxBodyHeight, QWidget* trailing,
                QWidget* content, QWidget* parent = nullptr);

    void setMaxBodyHeight(double maxBodyHeight);
    double maxBodyHeight() const { return maxBodyHeight_; }
    // The content's height at its last layout; 0 before the first.
    double measured() const { return measured_; }
    double bodyHeight() const;
    // The content is taller than the body: it scrolls and its last points fade out.
    bool isClipped() const;

    SidebarPaneHeader* header() const { return header_; }
    QScrollArea* body() const { return body_; }
    QWidget* content() const { return content_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void remeasure();
    void applyHeight();

    double maxBodyHeight_;
    double measured_ = 0;
    SidebarPaneHeader* header_;
    QScrollArea* body_;
    QWidget* content_;
    QWidget* fade_;
};

} // namespace morvane
