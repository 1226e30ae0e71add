#pragma once

// What the widget tests share: one QApplication on the offscreen platform for the whole test
// program, the main executor over its loop, and the PNGs a person looks at.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Theme/ThemePreferences.h"

class QFont;
class QPalette;
class QWidget;

namespace morvane {
class MainExecutor;
}

namespace morvane::testing {

// The program's QApplication, made on first use on the offscreen platform (unless
// QT_QPA_PLATFORM names another) with a fixed font, so that pictures look the same everywhere.
void ensureQtApplication();

// The main executor over the Qt loop of the test thread.
std::shared_ptr<MainExecutor> qtMainExecutor();

// Runs the Qt loop until `done` holds or `timeout` passes; answers whether it held. The default
// only stops a hang: a loaded two-core machine can take seconds for what is instant here.
bool processEventsUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));
// Runs the Qt loop for `duration`.
void processEventsFor(std::chrono::milliseconds duration);

// Runs what the loop has queued now, without waiting for anything to arrive.
void drainEvents();

// Draws the application in the theme's light or dark palette while it lives, for the pictures
// of both appearances.
class ScopedAppearance {
public:
    explicit ScopedAppearance(bool dark);
    ~ScopedAppearance();
    ScopedAppearance(const ScopedAppearance&) = delete;
    ScopedAppearance& operator=(const ScopedAppearance&) = delete;

private:
    std::unique_ptr<QPalette> previous_;
};

// Sets the application's font to the user's text size `size` while it lives, as the settings
// do, for the pictures of each text size; the font before comes back after.
class ScopedTextSize {
public:
    explicit ScopedTextSize(AppTextSize size);
    ~ScopedTextSize();
    ScopedTextSize(const ScopedTextSize&) = delete;
    ScopedTextSize& operator=(const ScopedTextSize&) = delete;

private:
    std::unique_ptr<QFont> previous_;
};

// Saves what `widget` shows as <build>/test-output/<name>.png (a name may hold folders) and
// answers the file's path.
std::filesystem::path saveViewPNG(QWidget& widget, const std::string& name);

// Saves `<name>-light` and `<name>-dark`: before each, `close` ends the view and `open` makes it
// afresh in that appearance.
void saveViewPNGsInBothAppearances(const std::function<void()>& close, const std::function<QWidget&()>& open,
                                   const std::string& name);

// The widgets that take the focus, one after another, as Tab (or Shift+Tab when `forward` is
// false) is pressed `presses` times on whatever has the focus; the first is where it starts.
std::vector<QWidget*> tabWalk(int presses, bool forward = true);
// Why `walk` is not in the order the eye reads its widgets on the screen (rows from the top, in
// a row from the left); empty when it is. A widget counts as on the row of the one before it when
// their heights overlap by half the smaller.
std::string visualOrderFault(const std::vector<QWidget*>& walk);
// A widget's object name, or its class's name when it has none; for failure messages.
std::string widgetName(const QWidget* widget);

// Closes `window`, if any, as the user does; a window that deletes itself on close is gone after.
void closeWindowAsUser(QWidget* window);

} // namespace morvane::testing
