#pragma once

// The control pane's list of the shared control containers: a heading, one row per container
// (its agent family, its name, whether it runs) and, when nothing is listed, why. It draws
// `ControlContainerRows::content` but for its usage, which the pane's meters under the list
// show; the owner hands it the store's state.

#include <QWidget>

#include "MorvaneAppRules/ControlContainerRows.h"

class QVBoxLayout;

namespace morvane {

class ControlContainersList final : public QWidget {
    Q_OBJECT
public:
    explicit ControlContainersList(QWidget* parent = nullptr);

    void setInfo(const ControlContainerInfo& info);
    const ControlContainerRows::Content& content() const { return content_; }

private:
    void rebuild();

    QVBoxLayout* layout_;
    ControlContainerRows::Content content_;
    bool built_ = false;
};

} // namespace morvane
