#pragma once

// One entry of a project page's "Recent work" list: the chat's status dot, title and age, then
// the digest of its summary with the lines under a next-steps heading marked by an arrow, or a
// note that there is no summary yet. Every part of the entry is a button that opens the chat;
// the digest's inline markdown is drawn (bold, italics, code, links) but a link in it is never
// followed, since the click belongs to the chat. Main thread only.

#include <QWidget>
#include <functional>
#include <vector>

#include "MorvaneAppRules/RecentWorkEntryContent.h"
#include "Theme/AppPalette.h"

class QAbstractButton;
class QLabel;

namespace morvane {

class ElidedLineLabel;
class InlineMarkdownLabel;
struct Session;

class RecentWorkEntry : public QWidget {
    Q_OBJECT
public:
    static constexpr int horizontalPadding = 14;
    static constexpr int verticalPadding = 10;
    static constexpr int spacing = 6;
    static constexpr int headerSpacing = 8;
    static constexpr int lineSpacing = 7;
    static constexpr int dotSide = 8;
    static constexpr int markerWidth = 12;

    // The chat as it is now, its age counted from the current time.
    RecentWorkEntry(const Session& session, std::function<void()> open, const AppPalette& palette,
                    QWidget* parent = nullptr);
    RecentWorkEntry(RecentWorkEntryContent::Content content, std::function<void()> open,
                    const AppPalette& palette, QWidget* parent = nullptr);
    ~RecentWorkEntry() override;

    const RecentWorkEntryContent::Content& content() const { return content_; }
    QAbstractButton* header() const { return header_; }
    ElidedLineLabel* titleLabel() const { return title_; }
    // One button per digest line, in order; none while the placeholder shows.
    const std::vector<QAbstractButton*>& lineButtons() const { return lineButtons_; }
    const std::vector<InlineMarkdownLabel*>& lineLabels() const { return lineLabels_; }
    // The "No summary yet" button, or null when there are digest lines.
    QAbstractButton* placeholder() const { return placeholder_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void build();
    void restyle();

    RecentWorkEntryContent::Content content_;
    std::function<void()> open_;
    AppPalette palette_;
    QAbstractButton* header_ = nullptr;
    QWidget* dot_ = nullptr;
    ElidedLineLabel* title_ = nullptr;
    QLabel* age_ = nullptr;
    QLabel* chevron_ = nullptr;
    std::vector<QAbstractButton*> lineButtons_;
    std::vector<QLabel*> markers_;
    std::vector<InlineMarkdownLabel*> lineLabels_;
    QAbstractButton* placeholder_ = nullptr;
    QLabel* placeholderLabel_ = nullptr;
    bool restyling_ = false;
};

} // namespace morvane
