#include "Widgets/UrlOpener.h"

#include <QDesktopServices>

namespace morvane {

namespace {

class DesktopUrlOpener final : public UrlOpener {
public:
    bool open(const QUrl& url) override { return QDesktopServices::openUrl(url); }
};

UrlOpener*& currentOpener() {
    static DesktopUrlOpener desktop;
    static UrlOpener* opener = &desktop;
    return opener;
}

} // namespace

UrlOpener& UrlOpener::shared() {
    return *currentOpener();
}

UrlOpener::Override::Override(UrlOpener& opener) : previous_(currentOpener()) {
    currentOpener() = &opener;
}

UrlOpener::Override::~Override() {
    currentOpener() = previous_;
}

bool isOpenableLink(const QUrl& url) {
    if (!url.isValid()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("mailto")) return !url.path().isEmpty();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

} // namespace morvane
