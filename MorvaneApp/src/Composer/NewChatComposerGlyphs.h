#pragma once

// The small pictures beside the composer's controls, painted here in the colour asked for.

#include <QIcon>
#include <string_view>

class QColor;

namespace morvane {

enum class ComposerGlyph {
    folder,
    folderPlus,
    globe,
    branch,
    chevronDown,
    bolt,
    boltSlash,
    box,
    boxFill,
    sparkles,
    checkmark,
    house,
    mesh,
    laptop,
    desktop,
};

QIcon composerGlyph(ComposerGlyph glyph, const QColor& colour);
// The glyph of this machine's symbol name: a laptop for a portable one, else a desktop.
ComposerGlyph machineGlyph(std::string_view symbolName);

} // namespace morvane
