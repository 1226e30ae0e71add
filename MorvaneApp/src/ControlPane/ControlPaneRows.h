#pragma once

// The rows the control sidebar pane is made of: a generic tappable line, the container
// download bar, a usage meter, a guest VM, and the lines of the file-lock cards. They keep no
// data of their own and act only through the closures the pane hands them; what they say is
// decided by ControlPaneRules. Each row takes a newer value in place (`update`), so the pane
// keeps a row for as long as the thing it shows stays listed. Main thread only.

#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneAppRules/ControlPaneRules.h"
#include "Theme/AppPalette.h"

class QHBoxLayout;
class QLabel;
class QProgressBar;
class QToolButton;

namespace morvane {

class ElidedLineLabel;

QColor controlTintColour(const AppPalette& palette, ControlPaneRules::Tint tint);
// A filled 8-point circle in `colour`.
QWidget* makeControlDot(const QColor& colour, QWidget* parent);

// The rows of one list, kept by identity from one snapshot to the next: a row whose key is
// listed again is updated in place and moved to its new place, a new key gets a new row and a
// key no longer listed loses its row. Keys met twice are told apart by their order. The rows
// are the layout's items from `first` on (a section header may come before them).
template <class Row> class KeyedControlRows {
public:
    KeyedControlRows(QVBoxLayout* layout, int first) : layout_(layout), first_(first) {}

    // `make(i)` builds the row of `keys[i]`; `refresh(row, i)` updates a kept one.
    template <class Make, class Refresh>
    void sync(const std::vector<std::string>& keys, Make&& make, Refresh&& refresh) {
        std::map<std::string, Row*> old;
        for (auto& [key, row] : rows_)
            old.emplace(key, row);
        std::map<std::string, int> seen;
        std::vector<std::pair<std::string, Row*>> next;
        next.reserve(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            std::string key = keys[i] + '\x1f' + std::to_string(seen[keys[i]]++);
            Row* row = nullptr;
            if (const auto found = old.find(key); found != old.end()) {
                row = found->second;
                old.erase(found);
                refresh(*row, i);
            } else {
                row = make(i);
            }
            next.emplace_back(std::move(key), row);
        }
        for (auto& [key, row] : old)
            retire(row);
        for (std::size_t i = 0; i < next.size(); ++i) {
            Row* row = next[i].second;
            const int at = first_ + static_cast<int>(i);
            if (layout_->indexOf(row) == at) continue;
            layout_->removeWidget(row);
            layout_->insertWidget(at, row);
        }
        rows_ = std::move(next);
    }
    std::vector<Row*> rows() const {
        std::vector<Row*> out;
        for (const auto& [key, row] : rows_)
            out.push_back(row);
        return out;
    }

private:
    // Deleted later: the row may be the sender of the click that led here.
    void retire(Row* row) {
        layout_->removeWidget(row);
        row->hide();
        row->setParent(nullptr);
        row->deleteLater();
    }

    QVBoxLayout* layout_;
    int first_;
    std::vector<std::pair<std::string, Row*>> rows_;
};

// The title over its optional second line, both replaceable in place.
struct ControlTitleBlock {
    QWidget* block = nullptr;
    ElidedLineLabel* title = nullptr;
    ElidedLineLabel* subtitle = nullptr;
    void set(const std::string& title, const std::optional<std::string>& subtitle);
};

// Symbol, title over an optional second line, an optional trailing note; a tap opens.
class ControlInfoRow final : public QWidget {
    Q_OBJECT
public:
    ControlInfoRow(const AppPalette& palette, const ControlPaneRules::InfoRow& row,
                   std::function<void()> onOpen, QWidget* parent = nullptr);
    void update(const AppPalette& palette, const ControlPaneRules::InfoRow& row,
                std::function<void()> onOpen);
    const ControlPaneRules::InfoRow& row() const { return row_; }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void present(const AppPalette& palette);

    ControlPaneRules::InfoRow row_;
    std::function<void()> onOpen_;
    QLabel* symbol_;
    ControlTitleBlock text_;
    QLabel* trailing_;
};

class DownloadBar final : public QWidget {
    Q_OBJECT
public:
    DownloadBar(const AppPalette& palette, QWidget* parent = nullptr);
    void setProgress(const ContainerDownloadProgress& progress);
    void setAppPalette(const AppPalette& palette);
    QString phaseText() const;
    // Empty while the total is unknown.
    QString percentText() const;
    bool isIndeterminate() const;
    QString byteText() const;

private:
    QLabel* symbol_;
    QLabel* phase_;
    QLabel* percent_;
    QProgressBar* bar_;
    QLabel* bytes_;
};

// A labelled bar in the meter's state colour, with its rounded percent.
class ResourceMeter final : public QWidget {
    Q_OBJECT
public:
    ResourceMeter(const AppPalette& palette, std::string label, double percent,
                  std::optional<std::string> detail, QWidget* parent = nullptr);
    void update(const AppPalette& palette, double percent, std::optional<std::string> detail);
    QColor tint() const;
    QString valueText() const;
    // The fill's width in points at the bar's current width.
    int fillWidth() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect barRect() const;

    AppPalette palette_;
    std::string label_;
    double percent_;
};

class MacVMRow final : public QWidget {
    Q_OBJECT
public:
    MacVMRow(const AppPalette& palette, const ControlVMEntry& vm, std::function<void()> onObserve,
             std::function<void()> onStop, QWidget* parent = nullptr);
    // A guest that changed is drawn again in the same row, which keeps its stopping state.
    void update(const AppPalette& palette, const ControlVMEntry& vm, std::function<void()> onObserve,
                std::function<void()> onStop);
    const ControlVMEntry& vm() const { return vm_; }
    QToolButton* observeButton() const { return observe_; }
    QToolButton* stopButton() const { return stop_; }
    QString subtitle() const;
    bool stopping() const { return stopping_; }

private:
    void build();
    void stop();

    AppPalette palette_;
    ControlVMEntry vm_;
    std::function<void()> onObserve_;
    std::function<void()> onStop_;
    QVBoxLayout* column_;
    QToolButton* observe_ = nullptr;
    QToolButton* stop_ = nullptr;
    ElidedLineLabel* subtitle_ = nullptr;
    bool stopping_ = false;
};

// One line of a lock card: symbol, title over an optional second line, an optional Release
// button; a tap or the context menu's "Open Chat" opens the session.
class LockEntryRow final : public QWidget {
    Q_OBJECT
public:
    LockEntryRow(const AppPalette& palette, const ControlPaneRules::LockLine& line,
                 std::function<void()> onOpen, std::function<void()> onRelease, QWidget* parent = nullptr);
    void update(const AppPalette& palette, const ControlPaneRules::LockLine& line,
                std::function<void()> onOpen, std::function<void()> onRelease);
    const ControlPaneRules::LockLine& line() const { return line_; }
    // Null when the line has no Release button.
    QToolButton* releaseButton() const { return onRelease_ ? release_ : nullptr; }
    void openChat();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void present(const AppPalette& palette);

    ControlPaneRules::LockLine line_;
    std::function<void()> onOpen_;
    std::function<void()> onRelease_;
    QHBoxLayout* row_;
    QLabel* symbol_;
    ControlTitleBlock text_;
    QToolButton* release_;
};

// One locked file: a line per holder, then an indented line per waiter.
class FileLockCard final : public QWidget {
    Q_OBJECT
public:
    FileLockCard(const AppPalette& palette, const FileLock& lock,
                 std::function<void(const SessionID&)> onOpen,
                 std::function<void(const SessionID&)> onRelease, QWidget* parent = nullptr);
    // The lines of the holders and waiters still listed stay; the others come and go.
    void update(const AppPalette& palette, const FileLock& lock, std::function<void(const SessionID&)> onOpen,
                std::function<void(const SessionID&)> onRelease);
    std::vector<LockEntryRow*> lines() const { return lines_.rows(); }

private:
    QVBoxLayout* column_;
    KeyedControlRows<LockEntryRow> lines_;
};

// One session queued for locks without a specific file.
class WaiterCard final : public QWidget {
    Q_OBJECT
public:
    WaiterCard(const AppPalette& palette, const WaitingSession& waiter,
               std::function<void(const SessionID&)> onOpen, QWidget* parent = nullptr);
    void update(const AppPalette& palette, const WaitingSession& waiter,
                std::function<void(const SessionID&)> onOpen);

private:
    LockEntryRow* line_;
};

} // namespace morvane
