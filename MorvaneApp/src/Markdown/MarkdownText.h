#pragma once

// The one view of agent-written markdown: text blocks with headings and items, code blocks
// with a copy button, and tables, drawn from our own laid-out text. Selection and copying are
// its own; only web and mail links open, through the shared opener.

#include <QWidget>
#include <memory>
#include <string>
#include <string_view>

#include "Markdown/CopyButton.h"

namespace morvane {

class CopyAffordance;

class MarkdownText : public QWidget {
    Q_OBJECT
public:
    // `bodySize`: 15 for transcript text and previews, 13 for plans, 12 for commit bodies.
    explicit MarkdownText(QWidget* parent = nullptr, double bodySize = 15);
    ~MarkdownText() override;

    void setMarkdown(std::string markdown);
    const std::string& markdown() const { return markdown_; }
    void setBodySize(double bodySize);

    // What copying the selection gives; empty without one.
    QString selectedText() const;
    void selectAll();
    void copySelection() const;

    // For tests: block kinds and their copy texts, the link under a point, the code block's
    // copy affordance.
    int blockCount() const;
    QString blockText(int block) const;
    QRect blockRect(int block) const;
    QString linkAt(const QPoint& point) const;
    CopyAffordance* copyAffordance() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    // What `heightForWidth` gives for `markdown` at `bodySize`, laid out as the widget lays it
    // out, without building one.
    static int measuredHeight(std::string_view markdown, double bodySize, int width);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string markdown_;
};

} // namespace morvane
