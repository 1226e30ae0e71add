#pragma once

// Colours one text block (a line) at a time with the syntax scanner; the block's state carries
// what the line leaves open into the next. Colours nothing while the document is longer than
// its limit, and colours everything again once, when the document crosses the limit either way.

#include <QSyntaxHighlighter>
#include <QTextCharFormat>
#include <array>

#include "Editor/SyntaxTheme.h"

namespace morvane {

class SyntaxHighlighter : public QSyntaxHighlighter {
    Q_OBJECT
public:
    SyntaxHighlighter(QTextDocument* document, const LanguageSyntax& language, int limit);

    // Resolves the palette for the appearance in force and colours everything again.
    void setPalette(const SyntaxTheme::Palette& palette, bool dark);
    bool colouring() const { return colouring_; }
    // Blocks coloured since the count was last reset, for the tests and the benchmarks.
    int blocksColoured() const { return blocksColoured_; }
    void resetCount() { blocksColoured_ = 0; }

protected:
    void highlightBlock(const QString& text) override;

private:
    bool withinLimit() const;

    const LanguageSyntax& language_;
    int limit_;
    std::array<QTextCharFormat, 5> formats_;
    bool colouring_ = true;
    int blocksColoured_ = 0;
    std::vector<TokenRange> tokens_;
};

} // namespace morvane
