#pragma once

// The desktop's colour scheme as the desktop portal publishes it ("color-scheme" under
// "org.freedesktop.appearance"), read once when made and followed afterwards.

#include <QDBusConnection>
#include <QObject>
#include <optional>

#include "Theme/ThemePreferences.h"

class QDBusVariant;

namespace morvane {

class PortalColorScheme : public QObject {
    Q_OBJECT
public:
    // Asks the portal on the session bus.
    explicit PortalColorScheme(QObject* parent = nullptr);
    // Asks the portal on `bus`. The first read waits for the portal's answer, at most half a
    // second, so that the first window already draws in the desktop's scheme.
    explicit PortalColorScheme(const QDBusConnection& bus, QObject* parent = nullptr);

    // None while no portal has answered with a number: no bus, no portal, or no such setting.
    std::optional<DesktopColorScheme> scheme() const { return scheme_; }

Q_SIGNALS:
    // The portal announced a new value.
    void schemeChanged();

private Q_SLOTS:
    void settingChanged(const QString& settingsNamespace, const QString& key, const QDBusVariant& value);

private:
    std::optional<DesktopColorScheme> scheme_;
};

} // namespace morvane
