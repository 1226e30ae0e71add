#pragma once

// What both project pages are: the same frame (a scrolling column with the header's name, the
// "New chat" button, the four statistics, the attention section and the recent work) filled
// from different sources. Each page builds its own header lines and reads its own chats; this
// holds the parts they share and shows the lists they hand it. Main thread only.

#include <QWidget>
#include <memory>
#include <string_view>
#include <vector>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace morvane {

class AppStoreState;
class ElidedLineLabel;
class PageListCard;
class ProjectStatCard;
class TrackedReader;
class UserDefaults;
struct AppPalette;

namespace ProjectPageRules {
struct Counts;
}

class ProjectPage : public QWidget {
    Q_OBJECT
public:
    ~ProjectPage() override;

    QPushButton* newChatButton() const { return newChat_; }
    ElidedLineLabel* nameLabel() const { return name_; }
    QLabel* controlLabel() const { return control_; }
    const std::vector<ProjectStatCard*>& statCards() const { return cards_; }
    // The attention section (hidden when no chat needs the user) and the recent work's card.
    QWidget* attentionSection() const { return attention_; }
    PageListCard* attentionList() const { return attentionList_; }
    PageListCard* recentList() const { return recentList_; }
    QWidget* emptyState() const { return empty_; }

protected:
    ProjectPage(std::shared_ptr<AppStoreState> store, UserDefaults& defaults, QWidget* parent);

    // The rows and cards recolour themselves; only the header's symbols are drawn again.
    void changeEvent(QEvent* event) override;
    virtual void renderHeader() {}

    // The scrolling column the page is laid out in; its widget is set by addSections.
    struct Frame {
        QScrollArea* scroll;
        QWidget* content;
        QVBoxLayout* column;
    };
    Frame buildFrame();
    // Line 1 of the header with the name in place; the caller adds what follows it.
    QHBoxLayout* buildNameLine(QWidget* content);
    // The "New chat" button at the end of line 1.
    void addNewChatButton(QHBoxLayout& line1, QWidget* content);
    // "Morvane Control active", in the semibold headline font.
    QLabel* makeControlLabel(QWidget* content);
    // The statistics, the attention section and the recent work, then the stretch below them.
    // Returns the recent work's section.
    QWidget* addSections(const Frame& frame, std::string_view emptyDetail);
    // Shows the statistics of `counts` and the rows given, in `palette`.
    void showChats(const ProjectPageRules::Counts& counts, const std::vector<QWidget*>& attention,
                   const std::vector<QWidget*>& recent, const AppPalette& palette);

    std::shared_ptr<AppStoreState> store_;
    UserDefaults& defaults_;
    bool restyling_ = false;

    ElidedLineLabel* name_ = nullptr;
    QLabel* badge_ = nullptr;
    QLabel* control_ = nullptr;
    QPushButton* newChat_ = nullptr;
    std::vector<ProjectStatCard*> cards_;
    QWidget* attention_ = nullptr;
    PageListCard* attentionList_ = nullptr;
    PageListCard* recentList_ = nullptr;
    QWidget* empty_ = nullptr;
    std::unique_ptr<TrackedReader> reader_;
};

} // namespace morvane
