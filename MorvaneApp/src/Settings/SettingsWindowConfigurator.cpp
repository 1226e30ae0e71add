#include "Settings/SettingsWindowConfigurator.h"

#include <QMetaObject>

#include "Foundation/QtText.h"
#include "Settings/SettingsWindowRules.h"

namespace morvane {

SettingsWindowConfigurator::SettingsWindowConfigurator(QWidget* parent) : QWidget(parent) {
    setFixedSize(0, 0);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
}

void SettingsWindowConfigurator::update(int reapplyToken) {
    // Queued on this object: a configurator gone by then takes its set-up with it.
    QMetaObject::invokeMethod(
        this, [this, reapplyToken] { configureWindow(reapplyToken); }, Qt::QueuedConnection);
}

void SettingsWindowConfigurator::configureWindow(int reapplyToken) {
    QWidget* window = this->window();
    if (!window || window == this) return;
    window->setWindowTitle(qs(SettingsWindowRules::windowTitle));
    const Qt::WindowFlags floating = Qt::Tool | Qt::WindowStaysOnTopHint;
    if ((window->windowFlags() & floating) != floating) {
        // Qt hides a window whose flags change; it comes back where it was.
        const bool shown = window->isVisible();
        window->setWindowFlags(window->windowFlags() | floating);
        if (shown) window->show();
    }
    window->setMinimumSize(SettingsWindowRules::windowWidth, SettingsWindowRules::minimumWindowHeight);
    window->setMaximumSize(SettingsWindowRules::windowWidth, QWIDGETSIZE_MAX);
    Q_EMIT configured(reapplyToken);
}

} // namespace morvane
