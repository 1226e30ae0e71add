#pragma once

// The control pane's container block without its title, download bar and meters: one row per
// shared control container (a dot in its state's colour, its agent family over
// its name, whether it runs), or one row for the control container as a whole when none is
// listed, and the note asking for the container service while it is off. It draws
// `ControlContainerRows::content`; the usage is the pane's meters' to show.

#include <QWidget>

#include "MorvaneAppRules/ControlContainerRows.h"
#include "Theme/AppPalette.h"

class QVBoxLayout;

namespace morvane {

class ControlContainersList final : public QWidget {
    Q_OBJECT
public:
    explicit ControlContainersList(const AppPalette& palette, QWidget* parent = nullptr);

    void setInfo(const ControlContainerInfo& info);
    const ControlContainerRows::Content& content() const { return content_; }

private:
    void rebuild();

    AppPalette palette_;
    QVBoxLayout* layout_;
    ControlContainerRows::Content content_;
    bool built_ = false;
};

} // namespace morvane
