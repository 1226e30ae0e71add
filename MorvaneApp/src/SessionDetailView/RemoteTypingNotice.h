#pragma once

// The notice above the open chat's input field while someone types into the chat on another of
// the user's devices: who, and the newest end of what they have written so far. Shown from
// plain values; the store decides when it comes and goes. Main thread only.

#include <QColor>
#include <QWidget>
#include <optional>

#include "MorvaneAppRules/ComposerRules.h"

class QLabel;

namespace morvane {

class RemoteTypingNoticeView : public QWidget {
    Q_OBJECT
public:
    static constexpr int horizontalPadding = 10;
    static constexpr int verticalPadding = 6;
    static constexpr double cornerRadius = 12;

    explicit RemoteTypingNoticeView(QWidget* parent = nullptr);

    // `accent` colours the glyph and the title.
    void setNotice(const RemoteTypingNotice& notice, const QColor& accent);
    const RemoteTypingNotice& notice() const { return notice_; }
    QLabel* titleLabel() const { return title_; }
    // Empty and hidden while the other device has typed nothing.
    QLabel* textLabel() const { return text_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void recolour();
    void fitText();

    RemoteTypingNotice notice_;
    QColor accent_;
    QLabel* glyph_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* text_ = nullptr;
    int fittedWidth_ = -1;
};

// `text` as it fits in `lines` lines of `width` pixels in `font`: whole when it fits, else its
// end with an ellipsis in front, so that the newest words stay in sight.
QString headTruncated(const QString& text, const QFont& font, int width, int lines);

} // namespace morvane
