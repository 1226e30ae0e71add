#pragma once

// A terminal emulator widget: libvterm parses the output and keeps the terminal's state, the
// widget keeps the cells and paints them, a program runs on a pseudo-terminal of its own. Output is read as
// it comes, but the screen is painted at most once a frame, so a flood of output costs the parser and not the
// painter. Scrollback (the newest lines that left the top), selection with copy, paste (bracketed when the
// program asks for it), resize passed to the program, the mouse passed to a program that asks for it (Shift
// held still selects). Main thread only.

#include <QColor>
#include <QWidget>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Terminal/TerminalPty.h"

class QSocketNotifier;
class QTimer;
struct VTerm;
struct VTermState;

namespace morvane {

class TerminalView : public QWidget {
    Q_OBJECT
public:
    // The colours of a scheme: what "default" means for the cells, and the caret.
    struct Colours {
        QColor background;
        QColor foreground;
        QColor caret;
    };
    static Colours colours(bool dark);

    explicit TerminalView(QWidget* parent = nullptr);
    ~TerminalView() override;

    // Starts `launch` (its size is the widget's); false when no pty could be made. Once only.
    bool start(TerminalLaunch launch);
    bool running() const { return pty_ && !exited_; }
    pid_t pid() const { return pty_ ? pty_->pid() : -1; }
    // Ends the program's session now, as taking the view away does.
    void hangUp();

    void setColours(const Colours& colours);
    const Colours& currentColours() const { return colours_; }

    // Text sent as if typed (no bracketing); `paste` brackets it when the program asked.
    void sendText(const std::string& text);
    void paste(const QString& text);
    void copySelection() const;
    QString selectedText() const;

    int rows() const { return rows_; }
    int columns() const { return columns_; }
    // A row of the live screen as text (trailing blanks dropped); the colours of one of its
    // cells, defaults resolved through the current colours.
    QString screenLine(int row) const;
    QColor cellForeground(int row, int column) const;
    QColor cellBackground(int row, int column) const;
    bool cellBold(int row, int column) const;
    std::size_t scrollbackCount() const { return scrollback_.size(); }
    QString scrollbackLine(std::size_t fromNewest) const;
    bool alternateScreen() const { return altScreen_; }
    // Whether the program asked for the mouse (clicks, drags, motion): the mouse then goes to it,
    // and only with Shift held does it select.
    bool mouseReporting() const { return mouseMode_ != 0; }
    // Lines scrolled back from the live screen (0 = following the output).
    int scrollOffset() const { return scrollOffset_; }
    void scrollBy(int lines);
    // Bytes read from the program so far.
    std::uint64_t bytesRead() const { return bytesRead_; }
    // Paints done; the frame timer keeps it far below the number of reads.
    int paintCount() const { return paints_; }

    // The scrollback's bound in lines.
    static constexpr std::size_t scrollbackLimit = 10000;

Q_SIGNALS:
    void finished();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    // One cell of a scrolled-off line, kept small: scrollback is most of the memory.
    struct StoredCell {
        std::uint32_t ch = 0;
        std::uint32_t fg = 0; // a VTermColor's four bytes
        std::uint32_t bg = 0;
        std::uint16_t attrs = 0;
        std::uint8_t width = 1;
    };
    using StoredLine = std::vector<StoredCell>;

    friend struct TerminalViewCallbacks;

    void readOutput();
    // Blanks `line` from `from` to `to` in the pen's colours, skipping protected cells when
    // `selective`.
    void blank(StoredLine& line, int from, int to, bool selective) const;
    void pushScrollback(const StoredLine& row);
    // Fits both screens to a new size; `cursorShift` is how far the cursor's line moved.
    void resizeScreen(int rows, int columns, int& cursorShift);
    void flushWrites();
    void scheduleFrame();
    void applySize();
    StoredCell cellAt(int line, int column) const; // line: 0.. scrollback, then the screen
    QColor resolve(std::uint32_t colour, bool foreground) const;
    int lineCount() const;
    int topLine() const;
    std::optional<std::pair<int, int>> cellUnder(const QPoint& point) const;
    bool selected(int line, int column) const;
    QString lineText(int line, int from, int to) const;
    void snapToOutput();
    bool reportsMouse(Qt::KeyboardModifiers modifiers) const;
    // Tells libvterm where the pointer is, on the live screen; it sends the program a motion
    // report when the mode asks for one.
    void moveMouse(const QPointF& position, Qt::KeyboardModifiers modifiers);
    bool reportButton(QMouseEvent* event, bool pressed);

    VTerm* vt_ = nullptr;
    VTermState* state_ = nullptr;
    // The screen, a line a row: the primary one and the one full-screen programs take.
    std::vector<StoredLine> primary_;
    std::vector<StoredLine> alternate_;
    std::vector<StoredLine>* buffer_ = &primary_;
    StoredCell pen_; // what the next letter is written with
    bool damaged_ = false;
    bool reverseVideo_ = false;
    std::unique_ptr<TerminalPty> pty_;
    QSocketNotifier* reader_ = nullptr;
    QSocketNotifier* writer_ = nullptr;
    QTimer* frame_ = nullptr;
    std::string pendingWrite_;
    std::deque<StoredLine> scrollback_;
    Colours colours_;
    int rows_ = 24;
    int columns_ = 80;
    int cellWidth_ = 8;
    int cellHeight_ = 16;
    int ascent_ = 12;
    int cursorRow_ = 0;
    int cursorColumn_ = 0;
    bool cursorVisible_ = true;
    bool altScreen_ = false;
    int mouseMode_ = 0; // a VTERM_PROP_MOUSE value
    // Buttons whose press went to the program: their drags and releases follow it there.
    Qt::MouseButtons reportedButtons_;
    int wheelRemainder_ = 0; // wheel turned, in eighths of a degree, short of a notch
    bool exited_ = false;
    int scrollOffset_ = 0;
    std::optional<std::pair<int, int>> selectionAnchor_;
    std::optional<std::pair<int, int>> selectionEnd_;
    std::uint64_t bytesRead_ = 0;
    int paints_ = 0;
};

} // namespace morvane
