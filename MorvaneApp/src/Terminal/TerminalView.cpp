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

enum : std::uint16_t {
    storedBold = 1 << 0,
    storedUnderline = 1 << 1,
    storedItalic = 1 << 2,
    storedReverse = 1 << 3,
    storedStrike = 1 << 4,
};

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
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
        return static_cast<VTermKey>(VTERM_KEY_FUNCTION(key - Qt::Key_F1 + 1));
    return VTERM_KEY_NONE;
}

bool isBlank(std::uint32_t ch) {
    return ch == 0 || ch == ' ';
}

} // namespace

// libvterm's callbacks, with the widget as their user data.
struct TerminalViewCallbacks {
    static int damage(VTermRect, void* user) {
        static_cast<TerminalView*>(user)->scheduleFrame();
        return 1;
    }
    static int moveCursor(VTermPos pos, VTermPos, int visible, void* user) {
        auto* view = static_cast<TerminalView*>(user);
        view->cursorRow_ = pos.row;
        view->cursorColumn_ = pos.col;
        view->cursorVisible_ = visible != 0;
        view->scheduleFrame();
        return 1;
    }
    static int termProp(VTermProp prop, VTermValue* value, void* user) {
        auto* view = static_cast<TerminalView*>(user);
        if (prop == VTERM_PROP_ALTSCREEN) view->altScreen_ = value->boolean != 0;
        if (prop == VTERM_PROP_CURSORVISIBLE) view->cursorVisible_ = value->boolean != 0;
        view->scheduleFrame();
        return 1;
    }
    static int pushLine(int cols, const VTermScreenCell* cells, void* user) {
        auto* view = static_cast<TerminalView*>(user);
        int used = cols;
        while (used > 0 && isBlank(cells[used - 1].chars[0]) &&
               VTERM_COLOR_IS_DEFAULT_BG(&cells[used - 1].bg) && !cells[used - 1].attrs.reverse)
            --used;
        TerminalView::StoredLine line(static_cast<std::size_t>(used));
        for (int i = 0; i < used; ++i) {
            const VTermScreenCell& cell = cells[i];
            TerminalView::StoredCell& stored = line[static_cast<std::size_t>(i)];
            stored.ch = cell.chars[0];
            stored.fg = packColour(cell.fg);
            stored.bg = packColour(cell.bg);
            stored.width = static_cast<std::uint8_t>(cell.width);
            stored.attrs = static_cast<std::uint16_t>(
                (cell.attrs.bold ? storedBold : 0) | (cell.attrs.underline ? storedUnderline : 0) |
                (cell.attrs.italic ? storedItalic : 0) | (cell.attrs.reverse ? storedReverse : 0) |
                (cell.attrs.strike ? storedStrike : 0));
        }
        if (view->scrollback_.size() >= TerminalView::scrollbackLimit) {
            // Reuse the oldest line's storage: this runs once per line of a flood.
            view->scrollback_.pop_front();
        } else if (view->scrollOffset_ > 0) {
            // Someone reading the scrollback keeps looking at the same lines.
            ++view->scrollOffset_;
        }
        view->scrollback_.push_back(std::move(line));
        return 1;
    }
    static int popLine(int cols, VTermScreenCell* cells, void* user) {
        auto* view = static_cast<TerminalView*>(user);
        if (view->scrollback_.empty()) return 0;
        const TerminalView::StoredLine line = std::move(view->scrollback_.back());
        view->scrollback_.pop_back();
        view->scrollOffset_ = std::min<int>(view->scrollOffset_, static_cast<int>(view->scrollback_.size()));
        VTermColor fg, bg;
        vterm_state_get_default_colors(vterm_obtain_state(view->vt_), &fg, &bg);
        for (int i = 0; i < cols; ++i) {
            VTermScreenCell& cell = cells[i];
            std::memset(&cell, 0, sizeof cell);
            cell.width = 1;
            cell.fg = fg;
            cell.bg = bg;
            if (static_cast<std::size_t>(i) >= line.size()) continue;
            const TerminalView::StoredCell& stored = line[static_cast<std::size_t>(i)];
            cell.chars[0] = stored.ch;
            cell.width = static_cast<char>(stored.width);
            cell.fg = unpackColour(stored.fg);
            cell.bg = unpackColour(stored.bg);
            cell.attrs.bold = (stored.attrs & storedBold) != 0;
            cell.attrs.underline = (stored.attrs & storedUnderline) ? 1 : 0;
            cell.attrs.italic = (stored.attrs & storedItalic) != 0;
            cell.attrs.reverse = (stored.attrs & storedReverse) != 0;
            cell.attrs.strike = (stored.attrs & storedStrike) != 0;
        }
        return 1;
    }
    static void output(const char* bytes, size_t length, void* user) {
        auto* view = static_cast<TerminalView*>(user);
        view->pendingWrite_.append(bytes, length);
        view->flushWrites();
    }
};

namespace {
const VTermScreenCallbacks screenCallbacks = {
    TerminalViewCallbacks::damage,
    nullptr,
    TerminalViewCallbacks::moveCursor,
    TerminalViewCallbacks::termProp,
    nullptr,
    nullptr,
    TerminalViewCallbacks::pushLine,
    TerminalViewCallbacks::popLine,
};
} // namespace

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
    setAttribute(Qt::WA_OpaquePaintEvent);
    setCursor(Qt::IBeamCursor);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(12);
    font.setStyleHint(QFont::Monospace);
    setFont(font);
    const QFontMetrics metrics(font);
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
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_set_callbacks(screen_, &screenCallbacks, this);
    // Damage is gathered over a whole read and reported once, at the flush after it.
    vterm_screen_set_damage_merge(screen_, VTERM_DAMAGE_SCREEN);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
    setColours(colours_);
}

TerminalView::~TerminalView() {
    hangUp();
    vterm_free(vt_);
}

void TerminalView::hangUp() {
    delete reader_;
    reader_ = nullptr;
    delete writer_;
    writer_ = nullptr;
    pty_.reset();
}

bool TerminalView::start(TerminalLaunch launch) {
    if (pty_) return false;
    // The size it was given, even before it is first shown.
    applySize();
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
    writer_->setEnabled(false);
    connect(writer_, &QSocketNotifier::activated, this, [this] { flushWrites(); });
    return true;
}

void TerminalView::readOutput() {
    if (!pty_) return;
    char buffer[65536];
    std::size_t taken = 0;
    bool ended = false;
    while (taken < readBudget) {
        const ssize_t got = ::read(pty_->masterFD(), buffer, sizeof buffer);
        if (got > 0) {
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
    vterm_screen_flush_damage(screen_);
    if (!ended) return;
    // The last screen stays; nothing more comes.
    reader_->setEnabled(false);
    writer_->setEnabled(false);
    pty_->reap();
    exited_ = true;
    scheduleFrame();
    Q_EMIT finished();
}

void TerminalView::flushWrites() {
    if (!pty_ || exited_) {
        // Typed after the program ended: lost.
        pendingWrite_.clear();
        return;
    }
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
    if (!frame_->isActive()) frame_->start();
}

void TerminalView::setColours(const Colours& colours) {
    colours_ = colours;
    const VTermColor fg = vtermColour(colours.foreground);
    const VTermColor bg = vtermColour(colours.background);
    vterm_state_set_default_colors(vterm_obtain_state(vt_), &fg, &bg);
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
    pendingWrite_ += text;
    flushWrites();
}

void TerminalView::paste(const QString& text) {
    if (!pty_ || text.isEmpty()) return;
    snapToOutput();
    // Line ends as Return sends them; libvterm adds the brackets only in bracketed-paste mode.
    QString normalised = text;
    normalised.replace(QStringLiteral("\r\n"), QStringLiteral("\r"))
        .replace(QLatin1Char('\n'), QLatin1Char('\r'));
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

TerminalView::StoredCell TerminalView::cellAt(int line, int column) const {
    StoredCell stored;
    const int back = static_cast<int>(scrollback_.size());
    if (line < back) {
        const StoredLine& row = scrollback_[static_cast<std::size_t>(line)];
        if (column >= 0 && static_cast<std::size_t>(column) < row.size())
            return row[static_cast<std::size_t>(column)];
        VTermColor fg, bg;
        vterm_state_get_default_colors(vterm_obtain_state(vt_), &fg, &bg);
        stored.fg = packColour(fg);
        stored.bg = packColour(bg);
        return stored;
    }
    VTermScreenCell cell;
    vterm_screen_get_cell(screen_, VTermPos{line - back, column}, &cell);
    stored.ch = cell.chars[0];
    stored.fg = packColour(cell.fg);
    stored.bg = packColour(cell.bg);
    stored.width = static_cast<std::uint8_t>(cell.width);
    stored.attrs = static_cast<std::uint16_t>(
        (cell.attrs.bold ? storedBold : 0) | (cell.attrs.underline ? storedUnderline : 0) |
        (cell.attrs.italic ? storedItalic : 0) | (cell.attrs.reverse ? storedReverse : 0) |
        (cell.attrs.strike ? storedStrike : 0));
    return stored;
}

QColor TerminalView::resolve(std::uint32_t packed, bool) const {
    VTermColor colour = unpackColour(packed);
    // Defaults follow the appearance now, not the one the line was written in.
    if (VTERM_COLOR_IS_DEFAULT_FG(&colour)) return colours_.foreground;
    if (VTERM_COLOR_IS_DEFAULT_BG(&colour)) return colours_.background;
    if (VTERM_COLOR_IS_INDEXED(&colour)) vterm_screen_convert_color_to_rgb(screen_, &colour);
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
        if (cell.width == 2) ++column;
    }
    while (text.endsWith(QLatin1Char(' ')))
        text.chop(1);
    return text;
}

QString TerminalView::screenLine(int row) const {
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
    const int columns = std::max(2, width() / cellWidth_);
    const int rows = std::max(1, height() / cellHeight_);
    if (columns == columns_ && rows == rows_) return;
    columns_ = columns;
    rows_ = rows;
    vterm_set_size(vt_, rows_, columns_);
    vterm_screen_flush_damage(screen_);
    if (pty_) pty_->resize(rows_, columns_);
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
            const bool isCursor = scrollOffset_ == 0 && cursorVisible_ && !exited_ &&
                                  line - back == cursorRow_ && column == cursorColumn_;
            if (selected(line, column)) bg = selection;
            if (isCursor && hasFocus()) {
                bg = colours_.caret;
                fg = colours_.background;
            }
            const QRect box(column * cellWidth_, y, cellWidth_ * span, cellHeight_);
            if (bg != colours_.background) painter.fillRect(box, bg);
            if (isCursor && !hasFocus()) {
                painter.setPen(colours_.caret);
                painter.drawRect(box.adjusted(0, 0, -1, -1));
            }
            if (!isBlank(cell.ch) && cell.ch != static_cast<std::uint32_t>(-1)) {
                QFont& face = (cell.attrs & storedBold) ? bold : plain;
                face.setItalic((cell.attrs & storedItalic) != 0);
                face.setUnderline((cell.attrs & storedUnderline) != 0);
                face.setStrikeOut((cell.attrs & storedStrike) != 0);
                painter.setFont(face);
                painter.setPen(fg);
                painter.drawText(QPoint(box.x(), y + ascent_),
                                 QString::fromUcs4(reinterpret_cast<const char32_t*>(&cell.ch), 1));
            }
            if (span == 2) ++column;
        }
    }
}

void TerminalView::keyPressEvent(QKeyEvent* event) {
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    const bool control = modifiers & Qt::ControlModifier;
    const bool shift = modifiers & Qt::ShiftModifier;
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
        vterm_keyboard_key(vt_, key,
                           event->key() == Qt::Key_Backtab ? static_cast<VTermModifier>(mod | VTERM_MOD_SHIFT)
                                                           : mod);
        return;
    }
    // Control with a letter or one of @[\]^_ is its control character whatever the layout typed.
    if (control && event->key() >= Qt::Key_At && event->key() <= Qt::Key_Underscore) {
        const bool letter = event->key() >= Qt::Key_A && event->key() <= Qt::Key_Z;
        const auto ch = static_cast<uint32_t>(letter ? event->key() - Qt::Key_A + 'a' : event->key());
        vterm_keyboard_unichar(vt_, ch, static_cast<VTermModifier>(mod & ~VTERM_MOD_SHIFT));
        return;
    }
    const QString text = event->text();
    if (text.isEmpty()) return;
    const VTermModifier textMod = static_cast<VTermModifier>(mod & VTERM_MOD_ALT);
    for (const char32_t ch : text.toUcs4()) {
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
    if (!event->commitString().isEmpty()) sendText(event->commitString().toStdString());
    event->accept();
}

void TerminalView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    if (event->button() == Qt::MiddleButton) {
        const QString primary = QApplication::clipboard()->text(QClipboard::Selection);
        paste(primary);
        return;
    }
    if (event->button() != Qt::LeftButton) return;
    selectionAnchor_ = cellUnder(event->position().toPoint());
    selectionEnd_ = selectionAnchor_;
    update();
}

void TerminalView::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton) || !selectionAnchor_) return;
    selectionEnd_ = cellUnder(event->position().toPoint());
    update();
}

void TerminalView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const QString text = selectedText();
    if (!text.isEmpty() && QApplication::clipboard()->supportsSelection())
        QApplication::clipboard()->setText(text, QClipboard::Selection);
}

void TerminalView::mouseDoubleClickEvent(QMouseEvent* event) {
    // A word: the run of non-blank cells under the pointer.
    const auto under = cellUnder(event->position().toPoint());
    if (!under) return;
    int from = std::min(under->second, columns_ - 1);
    int to = from;
    while (from > 0 && !isBlank(cellAt(under->first, from - 1).ch))
        --from;
    while (to < columns_ && !isBlank(cellAt(under->first, to).ch))
        ++to;
    selectionAnchor_ = std::pair{under->first, from};
    selectionEnd_ = std::pair{under->first, to};
    update();
}

void TerminalView::wheelEvent(QWheelEvent* event) {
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
