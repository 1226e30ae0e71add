#pragma once

// The sidebar's row of one chat. `SessionRow` only draws: a status dot (or the hourglass of a
// chat waiting for a file lock), the title line, the status line, the trailing warning and
// progress marks, and a background for selection, a pulsing attention tint or the steady tint
// of an unseen completion. `SidebarSessionRow` wraps it with what the window owns: the values
// it takes from the store, opening the chat on a click and the context menu. Main thread only.

#include <QFont>
#include <QRectF>
#include <QStaticText>
#include <QString>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "MorvaneAppRules/SidebarRowRules.h"
#include "MorvaneCore/Store/SessionSummary.h"
#include "Theme/AppPalette.h"

class QLabel;
class QMenu;
class QPainter;

namespace morvane {

class AppStoreState;
class ChatRestore;
class Chats;
class ElidedLineLabel;
class FileLocks;
class OpenChat;
class RemoteAccess;
class RootViewState;
class TimerHandle;
class TrackedReader;
class Transfers;

// What one chat row draws, in the order the row declares its values, and the palette of the
// chat's project.
struct SessionRowInput {
    SessionSummary summary;
    bool isSelected = false;
    bool isWaitingForLock = false;
    std::optional<std::string> projectName;
    bool isOrchestraActive = false;
    std::optional<std::string> movedToName;
    std::optional<std::string> arrivedFromName;
    std::optional<std::string> remoteHostName;
    AppPalette palette = AppPalette::make(ColorVisionMode::standard, false);
};

// The attention pulse: one swing up or down in this many steps of this length, ease in and
// out, between the fill's low and high opacities.
constexpr int attentionPulseStepsPerSwing = 20;
constexpr std::chrono::milliseconds attentionPulseStep{65};
// The attention fill's opacity at `step` of a pulse that began low (steps wrap every two
// swings); the steady opacity when motion is reduced.
double attentionPulseOpacity(int step);

// Where the parts of a chat row lie in its rectangle, as the widget lays them out: what a
// painted row draws and what a pointer over it is over.
struct SessionRowPart {
    enum class Kind {
        statusDot,
        hourglass,
        star,
        title,
        arrivedFrom,
        projectName,
        remoteHost,
        separator,
        movedMark,
        movedText,
        statusLabel,
        statusMark,
        autoShipWarning,
        pauseMark,
        diffText,
        unreadDot
    };
    Kind kind;
    QRectF rect;
    // A text's words (elided to the rectangle) or a mark's symbol.
    QString text;
    RowColour colour = RowColour::secondary;
    QString tooltip;
    QString accessibleLabel;
    QFont font;
    // A text's words shaped once in `font`: shaping is most of what drawing a row's text costs,
    // and a row is drawn again far more often than its words change.
    QStaticText shaped;
};

struct SessionRowLayout {
    QRectF background;
    std::vector<SessionRowPart> parts;
};

// The row laid out in `rect` with `font` (the list's) for its title.
SessionRowLayout layoutSessionRow(const QRect& rect, const SessionRowContent& content, const QFont& font);
// The row's background: selection, then the attention fill at `attentionOpacity` or the steady
// unseen-completion tint.
void paintSessionRowBackground(QPainter& painter, const QRectF& box, const SessionRowContent& content,
                               const AppPalette& palette, double attentionOpacity);
// The whole row drawn into `rect`, colours resolved against `styleSource` as the widget's are.
void paintSessionRow(QPainter& painter, const QRect& rect, const SessionRowInput& input,
                     const SessionRowContent& content, double attentionOpacity, const QFont& font,
                     const QWidget& styleSource);
// The same, from `layout`: the row laid out in a rectangle of `rect`'s size at the origin.
void paintSessionRow(QPainter& painter, const QRect& rect, const SessionRowInput& input,
                     const SessionRowContent& content, const SessionRowLayout& layout,
                     double attentionOpacity, const QWidget& styleSource);
SessionRowContent sessionRowContentOf(const SessionRowInput& input);

// Painted chat rows laid out once, by row id: shaping and eliding a row's texts is most of what
// painting it costs, and a list repaints rows whose words did not change (on a scroll, a
// keystroke that keeps them, a pulse). A row is laid out again when what it shows, its size or
// the font changed.
class SessionRowLayouts {
public:
    // `id`'s row laid out at the origin in a rectangle of `size`.
    const SessionRowLayout& at(const std::string& id, const QSize& size, const SessionRowContent& content,
                               const QFont& font);
    void clear() { entries_.clear(); }
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        SessionRowContent content;
        QSize size;
        QFont font;
        SessionRowLayout layout;
    };
    std::unordered_map<std::string, Entry> entries_;
};

class SessionRow : public QWidget {
    Q_OBJECT
public:
    static constexpr int verticalPadding = 5;
    static constexpr int horizontalPadding = 8;
    static constexpr int outerInset = 1;
    static constexpr int spacing = 6;
    static constexpr int cornerRadius = 6;

    explicit SessionRow(const SessionRowInput& input, QWidget* parent = nullptr);
    ~SessionRow() override;

    // Draws the row anew for `input`, keeping the widget (and a running pulse while the chat
    // still needs attention).
    void setInput(const SessionRowInput& input);
    const SessionRowInput& input() const { return input_; }
    // What the row shows for its input.
    const SessionRowContent& content() const { return content_; }
    // The attention tint's opacity now; 0 without the tint.
    double attentionOpacity() const;

    ElidedLineLabel* titleLabel() const { return title_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void build();
    void render();
    void updatePulse();

    SessionRowInput input_;
    SessionRowContent content_;
    QWidget* leading_ = nullptr;
    QWidget* titleLine_ = nullptr;
    QWidget* statusLine_ = nullptr;
    QWidget* trailing_ = nullptr;
    ElidedLineLabel* title_ = nullptr;
    int pulseStepIndex_ = 0;
    bool rendering_ = false;
    std::unique_ptr<TimerHandle> pulse_;
};

// What a chat's row reads and asks of the store: the state (selection, projects, rows), which a
// row widget holds as it held the store, and the domains behind its marks and its menu.
struct SessionRowParts {
    std::shared_ptr<AppStoreState> state;
    OpenChat& openChat;
    Chats& chats;
    Transfers& transfers;
    ChatRestore& chatRestore;
    RemoteAccess& remoteAccess;
    FileLocks& fileLocks;
};

// One chat of the sidebar with its click and context menu. It reads the store's selection,
// lock waits, paired devices and projects on every render and re-renders when they change.
// A chat row's context menu and what its entries do, for the widget and the painted list alike.
std::vector<RowMenuEntry> sessionRowMenuEntries(const SessionRowParts& store, const SessionSummary& summary);
void performSessionRowAction(const SessionRowParts& store, RootViewState& state,
                             const SessionSummary& summary, const RowAction& action);
// Calls `show` once the menu of the row can say whether this computer holds the Copies of
// another computer's chat: at once for a chat of this computer, after the store has looked for another's.
// Nothing is called once `context` is gone.
void whenRowMenuKnown(const SessionRowParts& store, const SessionSummary& summary, QObject* context,
                      std::function<void()> show);

class SidebarSessionRow : public QWidget {
    Q_OBJECT
public:
    // `projectName` is given where rows are listed without their project (the recents).
    SidebarSessionRow(SessionRowParts store, RootViewState& state, SessionSummary summary,
                      std::optional<std::string> projectName, QWidget* parent = nullptr);
    ~SidebarSessionRow() override;

    void setRow(SessionSummary summary, std::optional<std::string> projectName);
    // The colour-vision preset the row's project palette is made with (standard at first).
    void setColorVision(ColorVisionMode mode);
    const SessionSummary& summary() const { return summary_; }
    SessionRow* row() const { return row_; }

    // The context menu's entries as they stand now, and the quick actions (favourite, delete in
    // a wide sidebar, archive), which the context menu holds too.
    std::vector<RowMenuEntry> menuEntries() const;
    std::vector<RowMenuEntry> quickActionEntries() const;
    // The context menu, built afresh (the caller owns it).
    QMenu* makeMenu(QWidget* parent);
    // Runs a menu entry's action as a click on it would.
    void perform(const RowAction& action);

    // The row's values from the store for `summary`, as the sidebar shows it.
    static SessionRowInput inputFor(const SessionRowParts& store, const SessionSummary& summary,
                                    const std::optional<std::string>& projectName,
                                    ColorVisionMode mode = ColorVisionMode::standard);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void render();

    SessionRowParts store_;
    RootViewState& state_;
    SessionSummary summary_;
    std::optional<std::string> projectName_;
    ColorVisionMode colorVision_ = ColorVisionMode::standard;
    SessionRow* row_ = nullptr;
    std::unique_ptr<TrackedReader> reader_;
    bool pressed_ = false;
};

} // namespace morvane
