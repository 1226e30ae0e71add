#pragma once

// Ctrl+W in a sheet does what Escape does there: an ordinary sheet is cancelled, one that must be
// answered stays. One filter on the application serves every sheet, whichever view opened it.
// Main thread only.

#include <QObject>

class QApplication;

namespace morvane {

class SheetCloseKey : public QObject {
    Q_OBJECT
public:
    explicit SheetCloseKey(QApplication& application, QObject* parent = nullptr);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

} // namespace morvane
