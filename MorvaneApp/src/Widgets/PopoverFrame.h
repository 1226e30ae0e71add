#pragma once

// The frames that toolbar indicators pop over their anchor: a popup that the press dismissing it
// does not reopen, and that goes away with the filter its anchor put on it.

#include <QFrame>
#include <QString>

namespace morvane {

QFrame* makePopoverFrame(const QString& objectName);
// Hides and deletes `popover`, if any, and leaves it null.
void closePopoverFrame(QFrame*& popover, QObject* filter);

} // namespace morvane
