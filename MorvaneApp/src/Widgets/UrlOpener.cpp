#include "Widgets/UrlOpener.h"

#include <QDesktopServices>

namespace morvane {

namespace {

class DesktopUrlOpener final : public UrlOpener {
public:
    bool open(const QUrl& url) override { return QDesktopServices::openUrl(url); }
};

UrlOpener*& current() {
    static DesktopUrlOpener desktop;
    static UrlOpener* opener = &desktop;
    return opener;
}

} // namespace

UrlOpener& UrlOpener::shared() {
    return *current();
}

UrlOpener::Override::Override(UrlOpener& opener) : previous_(current()) {
    current() = &opener;
}

UrlOpener::Override::~Override() {
    current() = previous_;
}

bool isOpenableLink(const QUrl& url) {
    if (!url.isValid()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("mailto")) return !url.path().isEmpty();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

} // namespace morvane
