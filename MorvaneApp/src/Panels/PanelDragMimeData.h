#pragma once

// A dragged panel as Qt's drag and drop carries it: one format, "com.morvane.panel", holding
// the drag's JSON object. Drop targets accept nothing else, and read the data only through
// readPanelDrop, which refuses more than 64 KiB.

#include <memory>
#include <vector>

#include "MorvaneAppRules/PanelLayout.h"

class QMimeData;

namespace morvane {

// The data a drag source hands to QDrag; none when the drag has no JSON form.
std::unique_ptr<QMimeData> panelDragMimeData(const PanelDrag& drag);

// Whether a drag entering a target carries a panel, to accept or refuse it before the drop.
bool carriesPanelDrag(const QMimeData* data);

// The panels a drop brings, in order; none for any other format, data past the limit, or
// data that does not read.
std::vector<PanelDrag> droppedPanels(const QMimeData* data);

} // namespace morvane
