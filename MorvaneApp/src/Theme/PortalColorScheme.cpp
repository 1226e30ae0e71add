#include "Theme/PortalColorScheme.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QMetaType>
#include <QVariant>

#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");
constexpr int readTimeoutMilliseconds = 500;

// The portal's Read wraps the value in one variant more than its signature says; the newer
// portals and the change signal do not. Either way the number sits at the bottom.
std::optional<DesktopColorScheme> schemeOf(QVariant value) {
    while (value.metaType() == QMetaType::fromType<QDBusVariant>())
        value = qvariant_cast<QDBusVariant>(value).variant();
    switch (value.metaType().id()) {
    case QMetaType::UInt:
    case QMetaType::Int:
    case QMetaType::UChar:
    case QMetaType::UShort:
    case QMetaType::Short:
    case QMetaType::ULongLong:
    case QMetaType::LongLong:
        break;
    default:
        return std::nullopt;
    }
    bool ok = false;
    const qlonglong number = value.toLongLong(&ok);
    if (!ok || number < 0 || number > 0xFFFFFFFFLL) return DesktopColorScheme::noPreference;
    return desktopColorSchemeFromPortal(static_cast<std::uint32_t>(number));
}

} // namespace

PortalColorScheme::PortalColorScheme(QObject* parent)
    : PortalColorScheme(QDBusConnection::sessionBus(), parent) {}

PortalColorScheme::PortalColorScheme(const QDBusConnection& bus, QObject* parent) : QObject(parent) {
    if (!bus.isConnected()) return;
    QDBusConnection connection = bus;
    // The slot is found by its parameter types' names, which only registered types have.
    qRegisterMetaType<QDBusVariant>();
    // Only the portal itself may change the scheme: the signal is matched on its bus name.
    const bool subscribed =
        connection.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"),
                           this, SLOT(settingChanged(QString, QString, QDBusVariant)));
    if (!subscribed)
        logMessage(LogLevel::error, LogCategory::platform,
                   "Could not follow the desktop's colour scheme: " +
                       connection.lastError().message().toStdString());
    QDBusMessage read =
        QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, QStringLiteral("Read"));
    read << appearanceNamespace << colorSchemeKey;
    const QDBusMessage reply = connection.call(read, QDBus::Block, readTimeoutMilliseconds);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
    scheme_ = schemeOf(reply.arguments().constFirst());
}

void PortalColorScheme::settingChanged(const QString& settingsNamespace, const QString& key,
                                       const QDBusVariant& value) {
    if (settingsNamespace != appearanceNamespace || key != colorSchemeKey) return;
    const std::optional<DesktopColorScheme> next = schemeOf(value.variant());
    if (next == scheme_) return;
    scheme_ = next;
    Q_EMIT schemeChanged();
}

} // namespace morvane
