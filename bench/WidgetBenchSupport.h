#pragma once

// What the benchmarks that show widgets share: the program's one offscreen application and the
// look each benchmark was written against (its style, the test font), turning the loop over what
// it has queued, painting a widget's frame, and durations as seconds.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFont>
#include <QImage>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>
#include <chrono>
#include <cstdlib>

namespace morvane {

// The style a benchmark's widgets are measured in: the one the platform gives a new
// application, or Fusion.
enum class WidgetStyle { platform, fusion };

// Makes the offscreen application once; every call then sets the style, the palette and the
// font again. The program's benchmarks share the application, and one that ran before (the
// application's own theme above all) may have changed them.
inline void ensureOffscreenWidgetApplication(WidgetStyle style) {
    static const QString platformStyle = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "morvane-bench";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
        return QApplication::style()->name();
    }();
    const QString wanted = style == WidgetStyle::fusion ? QStringLiteral("fusion") : platformStyle;
    if (QApplication::style()->name().compare(wanted, Qt::CaseInsensitive) != 0)
        QApplication::setStyle(QStyleFactory::create(wanted));
    // A palette set by the application, not the one its style and platform give it.
    if (QApplication::palette().resolveMask() != 0) QApplication::setPalette(QPalette());
    const QFont font(QStringLiteral("DejaVu Sans"), 10);
    if (QApplication::font() != font) QApplication::setFont(font);
}

// Runs what the loop has queued, without waiting for anything to arrive.
inline void drainLoop() {
    for (int turn = 0; turn < 4; ++turn) {
        QCoreApplication::processEvents();
        // The application's loop deletes what was left to it; outside a running loop nothing
        // would, and the widgets it let go would pile up under the views measured.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Runs the loop until a turn delivers no event at all: work queued by work queued by the change
// measured (the widgets that follow a list's rows, the paints they ask for) belongs to it.
inline void drainUntilIdle() {
    struct Counter : QObject {
        long events = 0;
        bool eventFilter(QObject*, QEvent*) override {
            ++events;
            return false;
        }
    };
    static Counter counter;
    static const bool installed = (QCoreApplication::instance()->installEventFilter(&counter), true);
    (void)installed;
    for (int turn = 0; turn < 64; ++turn) {
        const long before = counter.events;
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (turn >= 3 && counter.events == before) return;
    }
}

// Runs the loop until `done` holds, asleep between events as the application's own loop is: the
// form of processEvents with a time limit drops WaitForMoreEvents and would poll the loop without
// pause, and that polling would count as the work measured and take a core from the threads whose
// answers the loop waits for. What `done` waits on must arrive as an event of the loop.
template <class F> void runQtUntil(F done) {
    while (!done())
        QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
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

namespace bench {

inline double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace bench

} // namespace morvane
