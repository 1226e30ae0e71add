#pragma once

// What the benchmarks that paint widgets share: the offscreen application they run in (Fusion,
// the test font), turning the loop over what it has queued, and painting a widget's frame.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFont>
#include <QImage>
#include <QStyleFactory>
#include <QWidget>
#include <cstdlib>

namespace morvane {

// Makes the offscreen application once, named `name`; later calls do nothing.
inline void ensureOffscreenWidgetApplication(const char* name) {
    if (QApplication::instance()) return;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char* argv[] = {const_cast<char*>(name), nullptr};
    new QApplication(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
}

// Runs what the loop has queued, without waiting for anything to arrive.
inline void drainLoop() {
    for (int turn = 0; turn < 4; ++turn)
        QCoreApplication::processEvents();
}

// The frame a widget paints now, into an image kept from frame to frame.
struct Frame {
    QImage image;
    void paint(QWidget& widget) {
        if (image.size() != widget.size()) image = QImage(widget.size(), QImage::Format_ARGB32_Premultiplied);
        widget.render(&image);
        benchmark::DoNotOptimize(image.constBits());
    }
};

} // namespace morvane
