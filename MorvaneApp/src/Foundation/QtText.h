#pragma once

// The engine's text is UTF-8 in standard strings; the views show it as Qt's strings.

#include <QString>
#include <string_view>

namespace morvane {

inline QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

} // namespace morvane
