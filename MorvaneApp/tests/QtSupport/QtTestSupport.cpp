/*
 * Drives Qt from plain test code that never enters an event loop of its own: the application, its
 * palette and its font are process-wide state, and the waiting functions turn the loop by hand.
 * The application has to exist before anything else here touches Qt, so the appearance scope and
 * the executor make it themselves. Palette and font scopes each put back what they found, so
 * nested ones must end in reverse order.
 */
#include "QtSupport/QtTestSupport.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFont>
#include <QPalette>
#include <QPixmap>
#include <QTest>
#include <QThread>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "Foundation/QtMainExecutor.h"
#include "QtSupport/BuildFolders.h"
#include "Theme/ThemeQt.h"

namespace morvane::testing {

void ensureQtApplication() {
    if (QApplication::instance()) return;
    ::setenv("QT_QPA_PLATFORM", std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "offscreen",
             1);
    // QApplication keeps references to argc and argv, so they are static and live as long as it
    // does.
    static int argc = 1;
    static char name[] = "MorvaneAppTests";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    (void)application;
}

ScopedAppearance::ScopedAppearance(bool dark) {
    ensureQtApplication();
    previous_ = std::make_unique<QPalette>(QApplication::palette());
    QApplication::setPalette(themePalette(dark));
}

ScopedAppearance::~ScopedAppearance() {
    QApplication::setPalette(*previous_);
}

// Copies the whole font and changes just the point size, so family and weight carry over.
ScopedTextSize::ScopedTextSize(AppTextSize size) : previous_(std::make_unique<QFont>(QApplication::font())) {
    QFont font = *previous_;
    font.setPointSize(pointSize(size));
    QApplication::setFont(font);
}

ScopedTextSize::~ScopedTextSize() {
    QApplication::setFont(*previous_);
}

std::shared_ptr<MainExecutor> qtMainExecutor() {
    ensureQtApplication();
    static std::shared_ptr<MainExecutor> executor = makeQtMainExecutor(QApplication::instance());
    return executor;
}

bool processEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // Past the timeout the condition gets one last look, since the final turn of the loop may
        // have met it.
        if (timer.elapsed() > timeout.count()) return done();
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

void drainEvents() {
    // Handlers may queue further events, which a later turn picks up; the fixed count ends the
    // drain even when events keep queueing new ones.
    for (int turn = 0; turn < 8; ++turn)
        QCoreApplication::processEvents();
}

void processEventsFor(std::chrono::milliseconds duration) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < duration.count()) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
}

std::filesystem::path saveViewPNG(QWidget& widget, const std::string& name) {
    // A name may hold folders: "<test>/<kind>".
    const std::filesystem::path file = testOutputDirectory() / (name + ".png");
    std::filesystem::create_directories(file.parent_path());
    widget.grab().save(QString::fromStdString(file.string()), "PNG");
    return file;
}

void saveViewPNGsInBothAppearances(const std::function<void()>& close, const std::function<QWidget&()>& open,
                                   const std::string& name) {
    for (bool dark : {false, true}) {
        // The old view goes before the palette changes, so it never sees the new one. The dark
        // view is still open on return, with the earlier palette back.
        close();
        ScopedAppearance appearance(dark);
        saveViewPNG(open(), name + (dark ? "-dark" : "-light"));
    }
}

void closeWindowAsUser(QWidget* window) {
    if (window) window->close();
    // Turning the loop by hand leaves deferred deletes queued when no event loop is running, so
    // they are sent explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    drainEvents();
}

} // namespace morvane::testing

namespace morvane::testing {

std::vector<QWidget*> tabWalk(int presses, bool forward) {
    std::vector<QWidget*> walk{QApplication::focusWidget()};
    // A lost focus ends the walk with a null entry, so the result can hold fewer than presses + 1
    // widgets.
    for (int pressed = 0; pressed < presses && walk.back(); ++pressed) {
        QTest::keyClick(walk.back(), Qt::Key_Tab, forward ? Qt::NoModifier : Qt::ShiftModifier);
        walk.push_back(QApplication::focusWidget());
    }
    return walk;
}

std::string widgetName(const QWidget* widget) {
    if (!widget) return "(none)";
    return widget->objectName().isEmpty() ? widget->metaObject()->className()
                                          : widget->objectName().toStdString();
}

std::string visualOrderFault(const std::vector<QWidget*>& walk) {
    for (std::size_t i = 1; i < walk.size(); ++i) {
        if (!walk[i - 1] || !walk[i]) return "the focus went nowhere";
        const QRect a(walk[i - 1]->mapToGlobal(QPoint(0, 0)), walk[i - 1]->size());
        const QRect b(walk[i]->mapToGlobal(QPoint(0, 0)), walk[i]->size());
        // Negative when the two share no height. With tops 10 and 18 and heights of 20, the
        // overlap is 29 - 18 = 11, and 22 >= 20 makes one row; with the second top at 20 it is 9,
        // and 18 < 20 makes two.
        const int overlap = std::min(a.bottom(), b.bottom()) - std::max(a.top(), b.top());
        const bool sameRow = overlap * 2 >= std::min(a.height(), b.height());
        // Strict comparisons, so a walk that wraps round to its first widget counts as out of
        // order.
        const bool inOrder = sameRow ? b.left() > a.left() : b.top() > a.top();
        if (!inOrder)
            return widgetName(walk[i - 1]) + " comes before " + widgetName(walk[i]) +
                   ", which the eye reads first";
    }
    return {};
}

} // namespace morvane::testing
