#pragma once

// One panel of the chat workspace: a header that names the panel and closes it, a divider, and
// the panel's content. The header is also the handle that drags the panel elsewhere: pressed
// and moved anywhere on it, it starts a drag that names this panel, so a drop moves it rather
// than adding another. Where the drop lands and what it changes is up to the drop targets; the
// container keeps no state and changes no layout itself. Main thread only.

#include <QPixmap>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "MorvaneAppRules/PanelContent.h"

class QAbstractButton;
class QLabel;
class QMimeData;

namespace morvane {

class ElidedLineLabel;
class PanelHost;
class PanelEnvironment;
class TerminalCommandBus;
class UserDefaults;
struct Session;

inline constexpr const char* panelHeaderHelp = "Drag to move this panel";
inline constexpr const char* removePanelHelp = "Remove panel";

class PanelContainer : public QWidget {
    Q_OBJECT
public:
    // Runs a drag with the data and preview given; the application's runs QDrag.
    using DragRunner = std::function<void(std::unique_ptr<QMimeData> data, const QPixmap& preview)>;

    // `headerAccessory` (may be null) is taken over and shown in the prominent header only, as
    // is `headerSubtitle`. `onClose` runs once per press of the close button.
    PanelContainer(PanelInstance instance, const Session* session, PanelHeaderStyle headerStyle,
                   std::optional<std::string> headerSubtitle, QWidget* headerAccessory,
                   std::function<void()> onClose, UserDefaults& defaults, QWidget* parent = nullptr,
                   TerminalCommandBus* terminalCommands = nullptr, PanelEnvironment* environment = nullptr);
    ~PanelContainer() override;

    const PanelInstance& instance() const { return instance_; }
    PanelHeaderStyle headerStyle() const { return headerStyle_; }
    void setSession(const Session* session);

    QWidget* header() const { return header_; }
    QAbstractButton* closeButton() const { return closeButton_; }
    QLabel* titleLabel() const { return title_; }
    // The prominent header's second line; null in the compact header.
    ElidedLineLabel* subtitleLabel() const { return subtitle_; }
    QWidget* headerAccessory() const { return accessory_; }
    PanelHost* host() const { return host_; }

    // What a drag of this panel carries, and the label that follows the pointer.
    std::unique_ptr<QMimeData> dragData() const;
    QPixmap dragPreview() const;
    void setDragRunner(DragRunner runner) { dragRunner_ = std::move(runner); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void buildCompactHeader();
    void buildProminentHeader(const std::optional<std::string>& subtitle, QWidget* accessory);
    QAbstractButton* makeCloseButton(QWidget* parent, const QFont& font);
    void restyle();
    void startDrag();

    PanelInstance instance_;
    PanelHeaderStyle headerStyle_;
    std::function<void()> onClose_;
    UserDefaults& defaults_;
    QWidget* header_ = nullptr;
    QLabel* symbol_ = nullptr;
    QLabel* title_ = nullptr;
    ElidedLineLabel* subtitle_ = nullptr;
    QWidget* accessory_ = nullptr;
    QAbstractButton* closeButton_ = nullptr;
    QWidget* divider_ = nullptr;
    PanelHost* host_ = nullptr;
    DragRunner dragRunner_;
    std::optional<QPoint> pressedAt_;
    bool restyling_ = false;
};

} // namespace morvane
