#pragma once

// One message the user sent: its attachments as previews, the text in a tinted bubble at the
// trailing edge ("Show more" for a long one), and a revert button while the pointer is over it.

#include <QIcon>
#include <QPixmap>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Theme/AppPalette.h"

class QLabel;
class QToolButton;
class QGraphicsOpacityEffect;

namespace morvane {

class TimerHandle;

namespace WorkCardText {
class ClampedTextLabel;
}

// One attachment: a thumbnail when it is an image that decodes, a file card otherwise. A click
// opens it with its default application only when it is a file of the worktree's attachment
// folder that would run nothing.
class AttachmentPreview : public QWidget {
    Q_OBJECT
public:
    explicit AttachmentPreview(QWidget* parent = nullptr);
    ~AttachmentPreview() override;

    void bind(const std::string& relativePath, const std::optional<std::string>& worktreeRoot);

    const QString& displayName() const { return displayName_; }
    const QString& typeLabel() const { return typeLabel_; }
    bool isImage() const { return isImage_; }
    bool fileExists() const { return !resolvedPath_.isEmpty(); }
    // The file a click opens; empty when nothing opens.
    const QUrl& url() const { return url_; }
    bool showsImage() const { return !image_.isNull(); }
    QSize shownImageSize() const { return shownSize_; }
    // The image is read once, when the preview first shows (or now).
    void loadImageIfNeeded();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QRect contentRect() const;

    std::string relativePath_;
    QString displayName_;
    QString typeLabel_;
    QString resolvedPath_;
    QUrl url_;
    bool isImage_ = false;
    bool didAttemptLoad_ = false;
    QPixmap image_;
    QSize shownSize_;
    QIcon icon_;
};

class UserMessageBubble : public QWidget {
    Q_OBJECT
public:
    explicit UserMessageBubble(QWidget* parent = nullptr);
    ~UserMessageBubble() override;

    // A new message starts collapsed and not hovered; rebinding the same one keeps both.
    // `onRevert` absent: no revert button at all.
    void bind(const std::string& text, const std::vector<std::string>& attachmentPaths,
              const std::optional<std::string>& worktreeRoot, std::function<void()> onRevert,
              const AppPalette& palette);

    bool isLong() const { return isLong_; }
    bool isExpanded() const { return expanded_; }
    void setExpanded(bool expanded);
    bool isHovering() const { return hovering_; }

    // The parts as they are now, for the host's checks and the tests.
    QWidget* bubble() const { return bubble_; }
    WorkCardText::ClampedTextLabel* textLabel() const { return text_; }
    QToolButton* expandToggle() const { return toggle_; }
    QToolButton* revertButton() const { return revert_; }
    // The revert button's opacity: 1 while hovered, 0 otherwise, between them while fading.
    double revertOpacity() const;
    std::vector<AttachmentPreview*> previews() const;
    // The heights the collapsed and the whole text take at the bubble's width.
    double collapsedHeight() const { return collapsedHeight_; }
    double fullHeight() const { return fullHeight_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    // What `heightForWidth` gives for a message of `text` without attachments, without building
    // the bubble: `expanded` as "Show more" left it, `hasRevert` when it offers its revert button.
    static int textOnlyHeight(const std::string& text, bool expanded, bool hasRevert, int width);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void setHovering(bool hovering);
    void measure(int width);
    void applyColours();

    std::string textValue_;
    std::vector<std::string> attachmentPaths_;
    ThemeColour accent_;
    std::function<void()> onRevert_;
    bool isLong_ = false;
    bool expanded_ = false;
    bool hovering_ = false;
    double collapsedHeight_ = 0;
    double fullHeight_ = 0;
    double revertOpacity_ = 0;
    std::unique_ptr<TimerHandle> fading_;
    QWidget* previewsBox_ = nullptr;
    QWidget* bubbleRow_ = nullptr;
    QWidget* bubble_ = nullptr;
    WorkCardText::ClampedTextLabel* text_ = nullptr;
    QToolButton* toggle_ = nullptr;
    QToolButton* revert_ = nullptr;
    QGraphicsOpacityEffect* revertEffect_ = nullptr;
};

} // namespace morvane
