/*
 * Draws a program's terminal screen in a widget and sends keys, mouse events and text back to it.
 * Output runs from the pty through readOutput() into libvterm, whose state callbacks change the
 * cells, cursor and pen kept here; a single-shot timer then paces the painting. Input runs the
 * other way: libvterm's encoded bytes and raw text gather in pendingWrite_, which flushWrites()
 * empties as far as the pty accepts. Line numbers start at the oldest scrollback line and run on
 * into the live screen; scrollOffset_ tells how many lines the view stands above the bottom.
 */
#include "Terminal/TerminalView.h"

#include <unistd.h>
#include <vterm.h>

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QSocketNotifier>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace morvane {

namespace {

// A frame: the most often the screen is painted however fast output comes.
constexpr int frameMilliseconds = 16;
// Read per wake-up before the loop gets its turn (to paint, to take keys).
constexpr std::size_t readBudget = 1 << 20;

// Bits of a cell's attrs. Those for looks are set on the pen and copied with it into each glyph's
// cell; storedProtected is added per glyph in putGlyph().
enum : std::uint16_t {
    storedBold = 1 << 0,
    storedUnderline = 1 << 1,
    storedItalic = 1 << 2,
    storedReverse = 1 << 3,
    storedStrike = 1 << 4,
    storedProtected = 1 << 5, // against a selective erase; the screen's only
};

// Copies the colour's bytes as they are, type tag included, so that "default" and "indexed"
// survive storage and resolve() can settle them at paint time. The assertion keeps the copy from
// cutting off a VTermColor of another size.
std::uint32_t packColour(const VTermColor& colour) {
    static_assert(sizeof(VTermColor) == sizeof(std::uint32_t));
    std::uint32_t packed = 0;
    std::memcpy(&packed, &colour, sizeof packed);
    return packed;
}

VTermColor unpackColour(std::uint32_t packed) {
    VTermColor colour;
    std::memcpy(&colour, &packed, sizeof colour);
    return colour;
}

VTermColor vtermColour(const QColor& colour) {
    VTermColor result;
    vterm_color_rgb(&result, static_cast<uint8_t>(colour.red()), static_cast<uint8_t>(colour.green()),
                    static_cast<uint8_t>(colour.blue()));
    return result;
}

QColor fromComponents(double red, double green, double blue) {
    return QColor::fromRgbF(static_cast<float>(red), static_cast<float>(green), static_cast<float>(blue));
}

VTermModifier modifiersOf(Qt::KeyboardModifiers modifiers) {
    int mod = VTERM_MOD_NONE;
    if (modifiers & Qt::ShiftModifier) mod |= VTERM_MOD_SHIFT;
    if (modifiers & Qt::AltModifier) mod |= VTERM_MOD_ALT;
    if (modifiers & Qt::ControlModifier) mod |= VTERM_MOD_CTRL;
    return static_cast<VTermModifier>(mod);
}

// Names the keys libvterm encodes itself. VTERM_KEY_NONE sends keyPressEvent() on to its handling
// of characters. Backtab becomes Tab here, and the caller adds the Shift that tells the two apart.
VTermKey vtermKey(int key) {
    switch (key) {
    case Qt::Key_Return:
        return VTERM_KEY_ENTER;
    case Qt::Key_Enter:
        return VTERM_KEY_KP_ENTER;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return VTERM_KEY_TAB;
    case Qt::Key_Backspace:
        return VTERM_KEY_BACKSPACE;
    case Qt::Key_Escape:
        return VTERM_KEY_ESCAPE;
    case Qt::Key_Up:
        return VTERM_KEY_UP;
    case Qt::Key_Down:
        return VTERM_KEY_DOWN;
    case Qt::Key_Left:
        return VTERM_KEY_LEFT;
    case Qt::Key_Right:
        return VTERM_KEY_RIGHT;
    case Qt::Key_Insert:
        return VTERM_KEY_INS;
    case Qt::Key_Delete:
        return VTERM_KEY_DEL;
    case Qt::Key_Home:
        return VTERM_KEY_HOME;
    case Qt::Key_End:
        return VTERM_KEY_END;
    case Qt::Key_PageUp:
        return VTERM_KEY_PAGEUP;
    case Qt::Key_PageDown:
        return VTERM_KEY_PAGEDOWN;
    default:
        break;
    }
    // libvterm counts function keys from 1: Key_F5 lies 4 past Key_F1 and gives 5.
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
        return static_cast<VTermKey>(VTERM_KEY_FUNCTION(key - Qt::Key_F1 + 1));
    return VTERM_KEY_NONE;
}

// Zero is a cell nothing was written to. The -1 that marks the right half of a wide letter is not
// blank, so a double click's word runs on through it.
bool isBlank(std::uint32_t ch) {
    return ch == 0 || ch == ' ';
}

} // namespace

// libvterm's state callbacks, with the widget as their user data. The screen's cells are ours:
// a line scrolled off the top moves to the scrollback and the others move as whole lines, where
// a cell grid would copy the whole screen for every line of a flood.
struct TerminalViewCallbacks {
    using Cell = TerminalView::StoredCell;
    using Line = TerminalView::StoredLine;

    // The pointer is the view the constructor registered with libvterm, for the state callbacks
    // and for output() alike.
    static TerminalView& of(void* user) { return *static_cast<TerminalView*>(user); }

    static int putGlyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
        TerminalView& view = of(user);
        Line& line = (*view.buffer_)[static_cast<std::size_t>(pos.row)];
        // A result of 1 tells libvterm the event is dealt with; a glyph outside the line's cells
        // is dropped that way.
        if (pos.col < 0 || static_cast<std::size_t>(pos.col) >= line.size()) return 1;
        Cell& cell = line[static_cast<std::size_t>(pos.col)];
        // The pen brings colours and attributes; the character, width and protection are then set
        // on top, so this copy has to come first.
        cell = view.pen_;
        cell.ch = info->chars[0];
        cell.width = static_cast<std::uint8_t>(info->width);
        if (info->protected_cell) cell.attrs |= storedProtected;
        // The right half of a wide letter.
        for (int column = pos.col + 1;
             column < pos.col + info->width && static_cast<std::size_t>(column) < line.size(); ++column) {
            // A letter of width 2 at column 5 has its code in 5 and -1 in 6. cellAt() works out
            // the width from that mark, and painting and text extraction skip it.
            line[static_cast<std::size_t>(column)] = view.pen_;
            line[static_cast<std::size_t>(column)].ch = static_cast<std::uint32_t>(-1);
        }
        view.damaged_ = true;
        return 1;
    }
    static int moveCursor(VTermPos pos, VTermPos, int visible, void* user) {
        TerminalView& view = of(user);
        view.cursorRow_ = pos.row;
        view.cursorColumn_ = pos.col;
        view.cursorVisible_ = visible != 0;
        view.damaged_ = true;
        return 1;
    }
    // Lines leaving the top of the primary screen, or of a region at its top, go to the
    // scrollback; whole lines move. Anything else (sideways, downwards, part of a line) is left
    // to libvterm, which moves and erases rectangles through the two callbacks below.
    static int scrollRect(VTermRect rect, int downward, int rightward, void* user) {
        TerminalView& view = of(user);
        if (downward <= 0 || rightward != 0 || rect.start_col != 0 || rect.end_col != view.columns_) return 0;
        auto& lines = *view.buffer_;
        const int height = rect.end_row - rect.start_row;
        // Scrolling by more than the region's height just empties it; without the limit the
        // rotation below would run past the region.
        const int count = std::min(downward, height);
        if (rect.start_row == 0 && view.buffer_ == &view.primary_)
            for (int row = 0; row < count; ++row)
                view.pushScrollback(lines[static_cast<std::size_t>(row)]);
        const auto first = lines.begin() + rect.start_row;
        std::rotate(first, first + count, first + rect.end_row - rect.start_row);
        for (int row = rect.end_row - count; row < rect.end_row; ++row)
            view.blank(lines[static_cast<std::size_t>(row)], 0, view.columns_, false);
        view.damaged_ = true;
        return 1;
    }
    static int moveRect(VTermRect dest, VTermRect src, void* user) {
        TerminalView& view = of(user);
        auto& lines = *view.buffer_;
        const int height = dest.end_row - dest.start_row;
        const int width = dest.end_col - dest.start_col;
        // Upward moves copy from the top row and downward ones from the bottom, so that no row is
        // overwritten before it is read: rows 2 to 4 moving down go in the order 4, 3, 2. Within
        // one row memmove() allows for the overlap.
        const bool upward = dest.start_row <= src.start_row;
        for (int i = 0; i < height; ++i) {
            const int offset = upward ? i : height - 1 - i;
            const Line& from = lines[static_cast<std::size_t>(src.start_row + offset)];
            Line& to = lines[static_cast<std::size_t>(dest.start_row + offset)];
            std::memmove(to.data() + dest.start_col, from.data() + src.start_col,
                         sizeof(Cell) * static_cast<std::size_t>(width));
        }
        view.damaged_ = true;
        return 1;
    }
    static int erase(VTermRect rect, int selective, void* user) {
        TerminalView& view = of(user);
        for (int row = rect.start_row; row < rect.end_row; ++row)
            view.blank((*view.buffer_)[static_cast<std::size_t>(row)], rect.start_col, rect.end_col,
                       selective != 0);
        view.damaged_ = true;
        return 1;
    }
    static int initPen(void*) { return 1; }
    static int setPenAttr(VTermAttr attr, VTermValue* value, void* user) {
        // Changes to the pen touch no cell by themselves; they hold for the glyphs and erasures
        // that follow, until the program sets something else.
        Cell& pen = of(user).pen_;
        const auto flag = [&](std::uint16_t bit, bool on) {
            pen.attrs = static_cast<std::uint16_t>(on ? pen.attrs | bit : pen.attrs & ~bit);
        };
        switch (attr) {
        case VTERM_ATTR_BOLD:
            flag(storedBold, value->boolean != 0);
            break;
        // Underline comes as a number that tells its style; every style but none is kept as the
        // same flag.
        case VTERM_ATTR_UNDERLINE:
            flag(storedUnderline, value->number != 0);
            break;
        case VTERM_ATTR_ITALIC:
            flag(storedItalic, value->boolean != 0);
            break;
        case VTERM_ATTR_REVERSE:
            flag(storedReverse, value->boolean != 0);
            break;
        case VTERM_ATTR_STRIKE:
            flag(storedStrike, value->boolean != 0);
            break;
        case VTERM_ATTR_FOREGROUND:
            pen.fg = packColour(value->color);
            break;
        case VTERM_ATTR_BACKGROUND:
            pen.bg = packColour(value->color);
            break;
        default:
            break;
        }
        return 1;
    }
    static int termProp(VTermProp prop, VTermValue* value, void* user) {
        TerminalView& view = of(user);
        if (prop == VTERM_PROP_ALTSCREEN) {
            view.altScreen_ = value->boolean != 0;
            // buffer_ decides which screen the other callbacks write to. The primary screen's
            // lines are not cleared here, so they show again when the program leaves the alternate
            // one. Being asked for the alternate screen twice does not wipe it, as buffer_ already
            // points there.
            auto& next = view.altScreen_ ? view.alternate_ : view.primary_;
            // The alternate screen starts empty each time a program takes it.
            if (view.altScreen_ && view.buffer_ != &next)
                for (Line& line : next)
                    view.blank(line, 0, view.columns_, false);
            view.buffer_ = &next;
        }
        if (prop == VTERM_PROP_CURSORVISIBLE) view.cursorVisible_ = value->boolean != 0;
        if (prop == VTERM_PROP_REVERSE) view.reverseVideo_ = value->boolean != 0;
        if (prop == VTERM_PROP_MOUSE) {
            view.mouseMode_ = value->number;
            // Motion without a button held reaches the widget only while it tracks the mouse.
            view.setMouseTracking(value->number == VTERM_PROP_MOUSE_MOVE);
        }
        view.scheduleFrame();
        return 1;
    }
    static int resize(int rows, int columns, VTermPos* delta, void* user) {
        // resizeScreen() reports through delta->row how many rows the cursor's line moved, which
        // libvterm needs to keep its own cursor on that line.
        of(user).resizeScreen(rows, columns, delta->row);
        return 1;
    }
    static void output(const char* bytes, size_t length, void* user) {
        TerminalView& view = of(user);
        // Receives encoded keys and mouse events, but also answers to the program's queries, which
        // libvterm gives while readOutput() is still feeding it. Appending keeps them behind bytes
        // that are still waiting.
        view.pendingWrite_.append(bytes, length);
        view.flushWrites();
    }
};

namespace {
// The entries go by position and must follow the order of libvterm's struct; libvterm passes over
// the null ones.
const VTermStateCallbacks stateCallbacks = {
    TerminalViewCallbacks::putGlyph,
    TerminalViewCallbacks::moveCursor,
    TerminalViewCallbacks::scrollRect,
    TerminalViewCallbacks::moveRect,
    TerminalViewCallbacks::erase,
    TerminalViewCallbacks::initPen,
    TerminalViewCallbacks::setPenAttr,
    TerminalViewCallbacks::termProp,
    nullptr,
    TerminalViewCallbacks::resize,
    nullptr,
};
} // namespace

void TerminalView::blank(StoredLine& line, int from, int to, bool selective) const {
    // An erased cell takes the pen's colours but none of its attributes, so clearing with a
    // coloured background leaves that colour behind, without underline or reverse.
    StoredCell empty;
    empty.fg = pen_.fg;
    empty.bg = pen_.bg;
    // `to` is exclusive. Both ends are cut to the line's real length, and an empty range changes
    // nothing.
    to = std::min(to, static_cast<int>(line.size()));
    from = std::max(0, from);
    if (from >= to) return;
    if (!selective) {
        std::fill(line.begin() + from, line.begin() + to, empty);
        return;
    }
    for (int column = from; column < to; ++column) {
        StoredCell& cell = line[static_cast<std::size_t>(column)];
        if (!(cell.attrs & storedProtected)) cell = empty;
    }
}

void TerminalView::pushScrollback(const StoredLine& row) {
    // Trailing cells that show nothing are not stored: "ab" on an 80-column line keeps 2 cells. A
    // reversed cell or one with a background of its own is visible and ends the trimming. cellAt()
    // supplies default blanks for the columns left out.
    int used = static_cast<int>(row.size());
    while (used > 0) {
        const StoredCell& cell = row[static_cast<std::size_t>(used - 1)];
        if (!isBlank(cell.ch) || (cell.attrs & storedReverse)) break;
        VTermColor bg = unpackColour(cell.bg);
        if (!VTERM_COLOR_IS_DEFAULT_BG(&bg)) break;
        --used;
    }
    StoredLine line;
    if (scrollback_.size() >= scrollbackLimit) {
        // Reuse the oldest line's storage: this runs once per line of a flood.
        line = std::move(scrollback_.front());
        scrollback_.pop_front();
    }
    // Someone reading the scrollback keeps looking at the same lines while they last.
    if (scrollOffset_ > 0)
        scrollOffset_ = std::min<int>(scrollOffset_ + 1, static_cast<int>(scrollback_.size()) + 1);
    // Copies rather than moves, as scrollRect() goes on using the row's storage; assign() in turn
    // fills the storage taken over from the oldest line.
    line.assign(row.begin(), row.begin() + used);
    scrollback_.push_back(std::move(line));
}

void TerminalView::resizeScreen(int rows, int columns, int& cursorShift) {
    // Cells added by a resize get the default colours, not the pen's, so a coloured pen does not
    // tint the new area.
    VTermColor fg, bg;
    vterm_state_get_default_colors(state_, &fg, &bg);
    StoredCell empty;
    empty.fg = packColour(fg);
    empty.bg = packColour(bg);
    for (auto* lines : {&primary_, &alternate_}) {
        const bool primary = lines == &primary_;
        const int had = static_cast<int>(lines->size());
        if (rows < had) {
            // Keep the cursor's line and what is above it: the lines that don't fit leave by the
            // top (into the scrollback) when they hold something, else by the bottom.
            int used = primary ? cursorRow_ + 1 : 0;
            // Looks upwards for the last row with text below the cursor. With 24 rows, the cursor
            // in row 9 and nothing below it, used is 10: shrinking to 20 rows drops 4 at the
            // bottom, shrinking to 8 moves 2 off the top and drops the rest at the bottom.
            for (int row = had - 1; row >= used; --row)
                if (std::any_of((*lines)[static_cast<std::size_t>(row)].begin(),
                                (*lines)[static_cast<std::size_t>(row)].end(),
                                [](const StoredCell& cell) { return !isBlank(cell.ch); })) {
                    used = row + 1;
                    break;
                }
            const int fromTop = std::max(0, used - rows);
            // Just the screen in use carries the cursor, so the other one's loss must not shift
            // it.
            if (lines == buffer_) cursorShift -= fromTop;
            for (int row = 0; row < fromTop; ++row)
                if (primary) pushScrollback((*lines)[static_cast<std::size_t>(row)]);
            lines->erase(lines->begin(), lines->begin() + fromTop);
            lines->resize(static_cast<std::size_t>(rows));
        } else if (rows > had) {
            // Lines come back from the scrollback to fill the top, as far as it has them.
            int back = 0;
            if (primary) {
                // Growing from 24 to 30 rows with 4 lines in the scrollback brings those 4 back at
                // the top and adds 2 empty ones at the bottom.
                back = std::min<int>(rows - had, static_cast<int>(scrollback_.size()));
                std::vector<StoredLine> returned;
                for (int i = 0; i < back; ++i) {
                    // The newest line is taken first and each older one goes in front of it, which
                    // keeps their order.
                    returned.insert(returned.begin(), std::move(scrollback_.back()));
                    scrollback_.pop_back();
                }
                // The scrollback has become shorter, and an offset beyond its size would put
                // topLine() below 0.
                scrollOffset_ = std::min<int>(scrollOffset_, static_cast<int>(scrollback_.size()));
                lines->insert(lines->begin(), std::make_move_iterator(returned.begin()),
                              std::make_move_iterator(returned.end()));
                if (lines == buffer_) cursorShift += back;
            }
            lines->resize(static_cast<std::size_t>(rows));
        }
        // Cuts or fills each line to the new width. Lines back from the scrollback were trimmed,
        // and added ones have no cells at all, so both get their full length here.
        for (StoredLine& line : *lines)
            line.resize(static_cast<std::size_t>(columns), empty);
    }
    damaged_ = true;
}

TerminalView::Colours TerminalView::colours(bool dark) {
    if (dark) {
        const QColor text = fromComponents(0.86, 0.87, 0.90);
        return {fromComponents(0.06, 0.065, 0.08), text, text};
    }
    const QColor text = fromComponents(0.12, 0.13, 0.15);
    return {fromComponents(0.99, 0.99, 0.99), text, text};
}

TerminalView::TerminalView(QWidget* parent) : QWidget(parent), colours_(colours(false)) {
    setAccessibleName(QStringLiteral("Terminal"));
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    // Promises Qt that paintEvent() covers every pixel, which it does by filling the whole widget
    // first; Qt then skips its own erasing.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setCursor(Qt::IBeamCursor);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(12);
    font.setStyleHint(QFont::Monospace);
    setFont(font);
    const QFontMetrics metrics(font);
    // At least 1 in both directions, because sizes and mouse positions are divided by these.
    cellWidth_ = std::max(1, metrics.horizontalAdvance(QLatin1Char('M')));
    cellHeight_ = std::max(1, metrics.height());
    ascent_ = metrics.ascent();

    frame_ = new QTimer(this);
    frame_->setSingleShot(true);
    frame_->setInterval(frameMilliseconds);
    connect(frame_, &QTimer::timeout, this, [this] { update(); });
    vt_ = vterm_new(rows_, columns_);
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, TerminalViewCallbacks::output, this);
    state_ = vterm_obtain_state(vt_);
    // libvterm has to know the default colours before the pen and the blank cells below take them
    // from it.
    setColours(colours_);
    VTermColor fg, bg;
    vterm_state_get_default_colors(state_, &fg, &bg);
    pen_.fg = packColour(fg);
    pen_.bg = packColour(bg);
    for (auto* lines : {&primary_, &alternate_}) {
        lines->assign(static_cast<std::size_t>(rows_), StoredLine(static_cast<std::size_t>(columns_)));
        for (StoredLine& line : *lines)
            blank(line, 0, columns_, false);
    }
    // Comes last, since the reset already calls the callbacks, and those write to the pen and
    // lines filled above.
    vterm_state_set_callbacks(state_, &stateCallbacks, this);
    vterm_state_reset(state_, 1);
}

TerminalView::~TerminalView() {
    hangUp();
    vterm_free(vt_);
}

void TerminalView::hangUp() {
    // The notifiers go before the pty, whose end closes the descriptor they watch; the system may
    // hand the same number to another file at once.
    delete reader_;
    reader_ = nullptr;
    delete writer_;
    writer_ = nullptr;
    pty_.reset();
}

bool TerminalView::start(TerminalLaunch launch) {
    // Also refuses after the program has ended, as pty_ stays set until hangUp().
    if (pty_) return false;
    // The size it was given, even before it is first shown.
    applySize();
    // The widget's own size replaces what the caller put in, so the program starts with the grid
    // that is painted.
    launch.rows = rows_;
    launch.columns = columns_;
    pty_ = std::make_unique<TerminalPty>(launch);
    if (!pty_->ok()) {
        pty_.reset();
        exited_ = true;
        return false;
    }
    reader_ = new QSocketNotifier(pty_->masterFD(), QSocketNotifier::Read, this);
    connect(reader_, &QSocketNotifier::activated, this, [this] { readOutput(); });
    writer_ = new QSocketNotifier(pty_->masterFD(), QSocketNotifier::Write, this);
    // A terminal can take bytes nearly all the time, so an enabled write notifier would fire on
    // every turn of the loop. flushWrites() turns it on just while bytes are left over.
    writer_->setEnabled(false);
    connect(writer_, &QSocketNotifier::activated, this, [this] { flushWrites(); });
    return true;
}

void TerminalView::readOutput() {
    if (!pty_) return;
    char buffer[65536];
    std::size_t taken = 0;
    bool ended = false;
    // Sixteen full buffers of 64 KiB reach the budget of 1 MiB. What is left keeps the descriptor
    // readable, so the notifier fires again after the loop has had its turn. EAGAIN ends the loop
    // too, but says merely that nothing more is there for now.
    while (taken < readBudget) {
        const ssize_t got = ::read(pty_->masterFD(), buffer, sizeof buffer);
        if (got > 0) {
            // Runs the callbacks before it returns, so the cells are up to date and damaged_ is
            // set by the time the loop ends.
            vterm_input_write(vt_, buffer, static_cast<std::size_t>(got));
            taken += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // EIO: every slave end has closed, the program is gone.
        ended = got == 0 || errno != EAGAIN;
        break;
    }
    bytesRead_ += taken;
    // One frame for a whole read, however many cells it changed.
    if (damaged_) {
        damaged_ = false;
        scheduleFrame();
    }
    if (!ended) return;
    // The last screen stays; nothing more comes.
    reader_->setEnabled(false);
    writer_->setEnabled(false);
    // Does not block. If the child cannot be collected yet, the hang-up that follows when pty_ is
    // dropped waits for it.
    pty_->reap();
    exited_ = true;
    scheduleFrame();
    // Emitted at the end, so that slots find exited_ set and the notifiers switched off.
    Q_EMIT finished();
}

void TerminalView::flushWrites() {
    if (!pty_ || exited_) {
        // Typed after the program ended: lost.
        pendingWrite_.clear();
        return;
    }
    // write() may accept part of the bytes; the rest stays at the front in its order. On EAGAIN it
    // waits for the write notifier, on any other error but EINTR it is dropped.
    while (!pendingWrite_.empty()) {
        const ssize_t wrote = ::write(pty_->masterFD(), pendingWrite_.data(), pendingWrite_.size());
        if (wrote > 0) {
            pendingWrite_.erase(0, static_cast<std::size_t>(wrote));
            continue;
        }
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0 && errno != EAGAIN) pendingWrite_.clear();
        break;
    }
    writer_->setEnabled(!pendingWrite_.empty());
}

void TerminalView::scheduleFrame() {
    // A timer already running is not restarted: steady output would otherwise push the frame back
    // again and again, and nothing would be painted until it paused.
    if (!frame_->isActive()) frame_->start();
}

void TerminalView::setColours(const Colours& colours) {
    colours_ = colours;
    const VTermColor fg = vtermColour(colours.foreground);
    const VTermColor bg = vtermColour(colours.background);
    // Cells written earlier need no change: they are tagged as default, and resolve() looks up
    // colours_ when they are painted.
    vterm_state_set_default_colors(state_, &fg, &bg);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, colours.background);
    palette.setColor(QPalette::Base, colours.background);
    palette.setColor(QPalette::Text, colours.foreground);
    setPalette(palette);
    update();
}

void TerminalView::sendText(const std::string& text) {
    if (!pty_) return;
    snapToOutput();
    // Goes to the program as it is, without libvterm's key encoding, and behind whatever still
    // waits, so that the order of typing holds.
    pendingWrite_ += text;
    flushWrites();
}

void TerminalView::paste(const QString& text) {
    if (!pty_ || text.isEmpty()) return;
    snapToOutput();
    // Line ends as Return sends them; libvterm adds the brackets only in bracketed-paste mode.
    QString normalised = text;
    // The pair has to go first: with single line feeds replaced before it, "a\r\nb" would end up
    // with two returns.
    normalised.replace(QStringLiteral("\r\n"), QStringLiteral("\r"))
        .replace(QLatin1Char('\n'), QLatin1Char('\r'));
    // libvterm's opening and closing marks reach pendingWrite_ through output() during these
    // calls, so the text has to be appended between the two.
    vterm_keyboard_start_paste(vt_);
    // The paste is the user's text, never a way to end the bracket early.
    normalised.remove(QStringLiteral("\x1b[201~"));
    const QByteArray bytes = normalised.toUtf8();
    pendingWrite_.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    vterm_keyboard_end_paste(vt_);
    flushWrites();
}

void TerminalView::snapToOutput() {
    if (scrollOffset_ == 0) return;
    scrollOffset_ = 0;
    update();
}

void TerminalView::scrollBy(int lines) {
    // Positive values go back towards older lines; 0 is the live screen and the scrollback's size
    // the oldest line.
    const int next = std::clamp(scrollOffset_ + lines, 0, static_cast<int>(scrollback_.size()));
    if (next == scrollOffset_) return;
    scrollOffset_ = next;
    update();
}

int TerminalView::lineCount() const {
    return static_cast<int>(scrollback_.size()) + rows_;
}
int TerminalView::topLine() const {
    return lineCount() - rows_ - scrollOffset_;
}

// Answers a copy of the cell as it should be shown. Lines below the scrollback's size come from
// there, later ones from the screen in use. The line must lie between 0 and lineCount() - 1; a
// column outside the row gives a blank cell.
TerminalView::StoredCell TerminalView::cellAt(int line, int column) const {
    StoredCell stored;
    const int back = static_cast<int>(scrollback_.size());
    if (line < back) {
        const StoredLine& row = scrollback_[static_cast<std::size_t>(line)];
        if (column >= 0 && static_cast<std::size_t>(column) < row.size())
            return row[static_cast<std::size_t>(column)];
        VTermColor fg, bg;
        vterm_state_get_default_colors(state_, &fg, &bg);
        stored.fg = packColour(fg);
        stored.bg = packColour(bg);
        return stored;
    }
    const StoredLine& row = (*buffer_)[static_cast<std::size_t>(line - back)];
    if (column < 0 || static_cast<std::size_t>(column) >= row.size()) return stored;
    stored = row[static_cast<std::size_t>(column)];
    // A wide letter covers its right half.
    if (static_cast<std::size_t>(column) + 1 < row.size() &&
        row[static_cast<std::size_t>(column) + 1].ch == static_cast<std::uint32_t>(-1) &&
        stored.ch != static_cast<std::uint32_t>(-1))
        stored.width = 2;
    else if (stored.ch != static_cast<std::uint32_t>(-1))
        stored.width = 1;
    // Reverse video for the whole screen flips each live cell, so one that is reversed itself
    // looks normal again. It changes the copy, and the stored cell is as before when the mode
    // ends. Scrollback lines have returned above and are not flipped.
    if (reverseVideo_) stored.attrs ^= storedReverse;
    return stored;
}

QColor TerminalView::resolve(std::uint32_t packed, bool) const {
    VTermColor colour = unpackColour(packed);
    // Defaults follow the appearance now, not the one the line was written in.
    if (VTERM_COLOR_IS_DEFAULT_FG(&colour)) return colours_.foreground;
    if (VTERM_COLOR_IS_DEFAULT_BG(&colour)) return colours_.background;
    // An indexed colour is looked up in libvterm's palette; after that the red, green and blue
    // fields can be read whichever kind it was.
    if (VTERM_COLOR_IS_INDEXED(&colour)) vterm_state_convert_color_to_rgb(state_, &colour);
    return QColor(colour.rgb.red, colour.rgb.green, colour.rgb.blue);
}

QString TerminalView::lineText(int line, int from, int to) const {
    QString text;
    for (int column = from; column < to; ++column) {
        const StoredCell cell = cellAt(line, column);
        if (cell.ch == static_cast<std::uint32_t>(-1)) continue; // the right half of a wide letter
        if (cell.ch == 0)
            text += QLatin1Char(' ');
        else
            text += QString::fromUcs4(reinterpret_cast<const char32_t*>(&cell.ch), 1);
        // Steps over the right half. The test for -1 above is still needed for a range that begins
        // in the middle of a wide letter.
        if (cell.width == 2) ++column;
    }
    // Cells that were never written read as spaces, so the end of a line is trimmed to keep them
    // out of copied text.
    while (text.endsWith(QLatin1Char(' ')))
        text.chop(1);
    return text;
}

QString TerminalView::screenLine(int row) const {
    // Counts from the top of the live screen, however far the view is scrolled back.
    return lineText(static_cast<int>(scrollback_.size()) + row, 0, columns_);
}

QString TerminalView::scrollbackLine(std::size_t fromNewest) const {
    if (fromNewest >= scrollback_.size()) return {};
    return lineText(static_cast<int>(scrollback_.size() - 1 - fromNewest), 0, columns_);
}

QColor TerminalView::cellForeground(int row, int column) const {
    const StoredCell cell = cellAt(static_cast<int>(scrollback_.size()) + row, column);
    return resolve((cell.attrs & storedReverse) ? cell.bg : cell.fg, true);
}

QColor TerminalView::cellBackground(int row, int column) const {
    const StoredCell cell = cellAt(static_cast<int>(scrollback_.size()) + row, column);
    return resolve((cell.attrs & storedReverse) ? cell.fg : cell.bg, false);
}

bool TerminalView::cellBold(int row, int column) const {
    return (cellAt(static_cast<int>(scrollback_.size()) + row, column).attrs & storedBold) != 0;
}

void TerminalView::applySize() {
    // Not laid out yet (or folded away): the program keeps the size it has rather than one cell.
    // A child widget nobody has sized yet sits at Qt's default 100 by 30 pixels, which would
    // otherwise tell the program its terminal is one line of ten columns.
    if (!testAttribute(Qt::WA_Resized)) return;
    if (width() < 2 * cellWidth_ || height() < cellHeight_) return;
    // With cells of 8 by 16 pixels, a widget of 645 by 400 gives 80 columns and 25 rows; the 5
    // pixels left over stay background.
    const int columns = std::max(2, width() / cellWidth_);
    const int rows = std::max(1, height() / cellHeight_);
    if (columns == columns_ && rows == rows_) return;
    columns_ = columns;
    rows_ = rows;
    // Calls back into resizeScreen() before it returns, so the cells already have their new shape
    // when the program hears of the size and starts to redraw.
    vterm_set_size(vt_, rows_, columns_);
    if (pty_) pty_->resize(rows_, columns_);
    // A resize moves lines between screen and scrollback, so the stored positions may no longer
    // mean the text that was selected.
    selectionAnchor_.reset();
    selectionEnd_.reset();
    update();
}

void TerminalView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    applySize();
}

bool TerminalView::selected(int line, int column) const {
    if (!selectionAnchor_ || !selectionEnd_ || *selectionAnchor_ == *selectionEnd_) return false;
    const auto [from, to] = std::minmax(*selectionAnchor_, *selectionEnd_);
    const std::pair<int, int> here{line, column};
    return here >= from && here < to;
}

QString TerminalView::selectedText() const {
    if (!selectionAnchor_ || !selectionEnd_ || *selectionAnchor_ == *selectionEnd_) return {};
    const auto [from, to] = std::minmax(*selectionAnchor_, *selectionEnd_);
    QStringList lines;
    for (int line = from.first; line <= to.first; ++line) {
        // The first line starts at the selection's column and the last one stops at it; lines
        // between are taken over the full width.
        const int start = line == from.first ? from.second : 0;
        const int end = line == to.first ? to.second : columns_;
        lines << lineText(line, start, end);
    }
    return lines.join(QLatin1Char('\n'));
}

void TerminalView::copySelection() const {
    const QString text = selectedText();
    if (!text.isEmpty()) QApplication::clipboard()->setText(text);
}

std::optional<std::pair<int, int>> TerminalView::cellUnder(const QPoint& point) const {
    const int row = std::clamp(point.y() / cellHeight_, 0, rows_ - 1);
    // Rounds to the nearest edge between cells: 8 pixels wide, x = 3 gives 0 and x = 5 gives 1.
    // The result may equal columns_, because a selection's end is exclusive and has to reach past
    // the last cell.
    const int column = std::clamp((point.x() + cellWidth_ / 2) / cellWidth_, 0, columns_);
    return std::pair<int, int>{topLine() + row, column};
}

void TerminalView::paintEvent(QPaintEvent*) {
    ++paints_;
    QPainter painter(this);
    painter.fillRect(rect(), colours_.background);
    QFont plain = font();
    QFont bold = plain;
    bold.setBold(true);
    const QColor selection = palette().color(QPalette::Highlight);
    const int top = topLine();
    const int back = static_cast<int>(scrollback_.size());
    for (int row = 0; row < rows_; ++row) {
        const int line = top + row;
        const int y = row * cellHeight_;
        for (int column = 0; column < columns_; ++column) {
            const StoredCell cell = cellAt(line, column);
            const int span = cell.width == 2 ? 2 : 1;
            const bool reverse = (cell.attrs & storedReverse) != 0;
            QColor fg = resolve(reverse ? cell.bg : cell.fg, true);
            QColor bg = resolve(reverse ? cell.fg : cell.bg, false);
            // line - back is the row on the live screen, the count cursorRow_ uses. Scrolled back,
            // or after the program has ended, no cursor is drawn.
            const bool isCursor = scrollOffset_ == 0 && cursorVisible_ && !exited_ &&
                                  line - back == cursorRow_ && column == cursorColumn_;
            // The order sets what wins: the selection replaces the cell's background, and the
            // caret of a focused view replaces both.
            if (selected(line, column)) bg = selection;
            if (isCursor && hasFocus()) {
                bg = colours_.caret;
                fg = colours_.background;
            }
            const QRect box(column * cellWidth_, y, cellWidth_ * span, cellHeight_);
            // The whole widget was filled at the start, so cells with the plain background need no
            // rectangle of their own.
            if (bg != colours_.background) painter.fillRect(box, bg);
            if (isCursor && !hasFocus()) {
                painter.setPen(colours_.caret);
                // drawRect() with a one-pixel pen reaches one pixel further right and down than
                // its rectangle; the adjustment keeps the outline inside the cell.
                painter.drawRect(box.adjusted(0, 0, -1, -1));
            }
            if (!isBlank(cell.ch) && cell.ch != static_cast<std::uint32_t>(-1)) {
                // The two fonts are shared by all cells, so every flag is set each time; otherwise
                // one cell's italics would carry over to the next.
                QFont& face = (cell.attrs & storedBold) ? bold : plain;
                face.setItalic((cell.attrs & storedItalic) != 0);
                face.setUnderline((cell.attrs & storedUnderline) != 0);
                face.setStrikeOut((cell.attrs & storedStrike) != 0);
                painter.setFont(face);
                painter.setPen(fg);
                painter.drawText(QPoint(box.x(), y + ascent_),
                                 QString::fromUcs4(reinterpret_cast<const char32_t*>(&cell.ch), 1));
            }
            // The wide letter's box has covered the next column; painting that one as well could
            // fill over the letter's right half.
            if (span == 2) ++column;
        }
    }
}

void TerminalView::keyPressEvent(QKeyEvent* event) {
    // Keys of the number pad carry a modifier of their own, which plays no part in the tests here
    // or in libvterm's encoding.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    const bool control = modifiers & Qt::ControlModifier;
    const bool shift = modifiers & Qt::ShiftModifier;
    // The shortcuts come before the program gets the key. Copying and scrolling also come before
    // snapToOutput(), so the view stays on the lines the user is looking at.
    if (control && shift && event->key() == Qt::Key_C) {
        copySelection();
        return;
    }
    if ((control && shift && event->key() == Qt::Key_V) || (shift && event->key() == Qt::Key_Insert)) {
        paste(QApplication::clipboard()->text());
        return;
    }
    if (shift && !control && (event->key() == Qt::Key_PageUp || event->key() == Qt::Key_PageDown)) {
        scrollBy(event->key() == Qt::Key_PageUp ? rows_ / 2 : -(rows_ / 2));
        return;
    }
    if (!pty_) return;
    snapToOutput();
    const VTermModifier mod = modifiersOf(modifiers);
    const VTermKey key = vtermKey(event->key());
    if (key != VTERM_KEY_NONE) {
        // Qt reports Shift and Tab as a key of its own, while libvterm expects Tab with Shift.
        vterm_keyboard_key(vt_, key,
                           event->key() == Qt::Key_Backtab ? static_cast<VTermModifier>(mod | VTERM_MOD_SHIFT)
                                                           : mod);
        return;
    }
    // Control with a letter or one of @[\]^_ is its control character whatever the layout typed.
    if (control && event->key() >= Qt::Key_At && event->key() <= Qt::Key_Underscore) {
        const bool letter = event->key() >= Qt::Key_A && event->key() <= Qt::Key_Z;
        // A letter's key code is its capital, so it is turned into the small letter: Key_C lies 2
        // past Key_A and becomes 'c', which libvterm sends as byte 3. Shift is taken out because
        // it would ask for a different encoding.
        const auto ch = static_cast<uint32_t>(letter ? event->key() - Qt::Key_A + 'a' : event->key());
        vterm_keyboard_unichar(vt_, ch, static_cast<VTermModifier>(mod & ~VTERM_MOD_SHIFT));
        return;
    }
    const QString text = event->text();
    if (text.isEmpty()) return;
    // The text already has Shift and the layout applied; passing those modifiers on would count
    // them twice. Alt is not part of the text and still has to be told.
    const VTermModifier textMod = static_cast<VTermModifier>(mod & VTERM_MOD_ALT);
    for (const char32_t ch : text.toUcs4()) {
        // Control characters that arrive as text are sent as the bytes they are, past libvterm's
        // encoding.
        if (ch < 0x20 || ch == 0x7f) {
            const char byte = static_cast<char>(ch);
            pendingWrite_.append(&byte, 1);
            flushWrites();
            continue;
        }
        vterm_keyboard_unichar(vt_, ch, textMod);
    }
}

void TerminalView::inputMethodEvent(QInputMethodEvent* event) {
    // Just the finished text is sent. Changes to a composition arrive with an empty commit string
    // and send nothing.
    if (!event->commitString().isEmpty()) sendText(event->commitString().toStdString());
    event->accept();
}

bool TerminalView::reportsMouse(Qt::KeyboardModifiers modifiers) const {
    // Holding Shift keeps the mouse for the widget, so text can be selected and scrolled while a
    // program tracks the mouse.
    return mouseMode_ != VTERM_PROP_MOUSE_NONE && running() && !(modifiers & Qt::ShiftModifier);
}

void TerminalView::moveMouse(const QPointF& position, Qt::KeyboardModifiers modifiers) {
    const QPoint point = position.toPoint();
    const int row = std::clamp(point.y() / cellHeight_, 0, rows_ - 1);
    // Takes the cell the pointer is in, without the rounding of cellUnder(), and stops at the last
    // column, as a program expects an existing cell.
    const int column = std::clamp(point.x() / cellWidth_, 0, columns_ - 1);
    vterm_mouse_move(vt_, row, column, modifiersOf(modifiers));
}

// Answers whether the event went to the program; on false the caller applies its own selection or
// paste.
bool TerminalView::reportButton(QMouseEvent* event, bool pressed) {
    int button = 0;
    switch (event->button()) {
    case Qt::LeftButton:
        button = 1;
        break;
    case Qt::MiddleButton:
        button = 2;
        break;
    case Qt::RightButton:
        button = 3;
        break;
    default:
        return false;
    }
    if (pressed) {
        if (!reportsMouse(event->modifiers())) return false;
        // The program's screen is the live one; a click on scrolled-back lines would land elsewhere.
        snapToOutput();
        reportedButtons_ |= event->button();
    } else {
        // A release follows its press, not the present mode or Shift: a program told of a press
        // also gets the release, even when Shift went down in between, and a press the widget kept
        // is not released to the program.
        if (!(reportedButtons_ & event->button())) return false;
        reportedButtons_ &= ~event->button();
    }
    // The button call carries no position, so libvterm has to learn the cell first.
    moveMouse(event->position(), event->modifiers());
    vterm_mouse_button(vt_, button, pressed, modifiersOf(event->modifiers()));
    return true;
}

void TerminalView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    if (reportButton(event, true)) return;
    if (event->button() == Qt::MiddleButton) {
        const QString primary = QApplication::clipboard()->text(QClipboard::Selection);
        paste(primary);
        return;
    }
    if (event->button() != Qt::LeftButton) return;
    // Both ends fall on the same place, which counts as no selection; a plain click thus clears
    // the old one, and a drag moves the end.
    selectionAnchor_ = cellUnder(event->position().toPoint());
    selectionEnd_ = selectionAnchor_;
    update();
}

void TerminalView::mouseMoveEvent(QMouseEvent* event) {
    // While a reported button is held, the drag stays with the program whatever the modifiers are.
    // Motion without a button goes there just in the mode that asks for it.
    if (reportedButtons_ != Qt::NoButton ||
        (mouseMode_ == VTERM_PROP_MOUSE_MOVE && reportsMouse(event->modifiers()))) {
        moveMouse(event->position(), event->modifiers());
        return;
    }
    if (!(event->buttons() & Qt::LeftButton) || !selectionAnchor_) return;
    selectionEnd_ = cellUnder(event->position().toPoint());
    update();
}

void TerminalView::mouseReleaseEvent(QMouseEvent* event) {
    if (reportButton(event, false)) return;
    if (event->button() != Qt::LeftButton) return;
    const QString text = selectedText();
    // The selection clipboard is the one the middle button pastes from; an empty selection leaves
    // its content alone.
    if (!text.isEmpty() && QApplication::clipboard()->supportsSelection())
        QApplication::clipboard()->setText(text, QClipboard::Selection);
}

void TerminalView::mouseDoubleClickEvent(QMouseEvent* event) {
    // The second press of a double click: the program counts the clicks itself.
    if (reportButton(event, true)) return;
    // A word: the run of non-blank cells under the pointer.
    const auto under = cellUnder(event->position().toPoint());
    if (!under) return;
    // cellUnder() may answer columns_, one past the last cell.
    int from = std::min(under->second, columns_ - 1);
    int to = from;
    // In "ls foo" with the pointer at column 4, `from` goes back to 3 and `to` runs on to 6, the
    // first column after the word.
    while (from > 0 && !isBlank(cellAt(under->first, from - 1).ch))
        --from;
    while (to < columns_ && !isBlank(cellAt(under->first, to).ch))
        ++to;
    selectionAnchor_ = std::pair{under->first, from};
    selectionEnd_ = std::pair{under->first, to};
    update();
}

void TerminalView::wheelEvent(QWheelEvent* event) {
    if (reportsMouse(event->modifiers())) {
        // Buttons 4 and 5: one press per notch of 120, up or down, the fine steps of a touchpad
        // added up into notches; a wheel has no release.
        wheelRemainder_ += event->angleDelta().y();
        // Three touchpad steps of 50 add up to 150: one notch is sent and 30 stay for the next
        // event. The division rounds towards 0, so downward steps gather in the same way.
        const int notches = wheelRemainder_ / 120;
        wheelRemainder_ -= notches * 120;
        if (notches == 0) return;
        snapToOutput();
        moveMouse(event->position(), event->modifiers());
        for (int i = 0; i < std::abs(notches); ++i)
            vterm_mouse_button(vt_, notches > 0 ? 4 : 5, true, modifiersOf(event->modifiers()));
        return;
    }
    // One notch of 120 gives 3 lines; a step smaller than 40 gives none.
    const int steps = event->angleDelta().y() / 40;
    if (steps == 0) return;
    if (altScreen_) {
        // A full-screen program has no scrollback of ours; it scrolls itself on arrow keys.
        for (int i = 0; i < std::abs(steps); ++i)
            vterm_keyboard_key(vt_, steps > 0 ? VTERM_KEY_UP : VTERM_KEY_DOWN, VTERM_MOD_NONE);
        return;
    }
    scrollBy(steps);
}

void TerminalView::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    // The caret is filled with the focus and an outline without it, so both focus events have to
    // repaint.
    update();
}

void TerminalView::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}

bool TerminalView::focusNextPrevChild(bool) {
    // Tab belongs to the shell.
    return false;
}

} // namespace morvane
