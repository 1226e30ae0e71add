#pragma once

#include <QUrl>
#include <vector>

#include "Widgets/UrlOpener.h"

namespace morvane::testing {

// Keeps what the views asked to open, in place of the desktop's opener while it lives.
class RecordingUrlOpener final : public UrlOpener {
public:
    RecordingUrlOpener() : override_(*this) {}
    bool open(const QUrl& url) override {
        opened.push_back(url);
        return true;
    }
    std::vector<QUrl> opened;

private:
    Override override_;
};

} // namespace morvane::testing
