#pragma once

// Where a click on a link or an attachment goes: the desktop's default application in the
// program, a recorder in tests. Views decide what may be opened; this only opens.

#include <QUrl>
#include <functional>

namespace morvane {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Whether the desktop took the URL.
    virtual bool open(const QUrl& url) = 0;
    // Opens `url` and calls `failed` where the desktop could not: at once where it refused the
    // address, later where its opener started and then found no program to open it with (which
    // `open` counts as taken). For a page the user must see, such as a sign-in.
    virtual void openOrReport(const QUrl& url, std::function<void()> failed);

    // The desktop's opener, unless a test put its own in place.
    static UrlOpener& shared();

    class Override {
    public:
        explicit Override(UrlOpener& opener);
        ~Override();
        Override(const Override&) = delete;
        Override& operator=(const Override&) = delete;

    private:
        UrlOpener* previous_;
    };
};

// Only http, https and mailto links leave the application: any other scheme a text names
// (javascript:, file:, a custom handler) stays text.
bool isOpenableLink(const QUrl& url);

} // namespace morvane
