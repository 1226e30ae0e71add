/*
 * Turns the scanner's tokens into text formats, one line at a time, inside Qt's incremental
 * highlighting. setPalette() fills the format table that highlightBlock() indexes by token, while
 * the contentsChange handler keeps colouring_ in step with the document's length. highlightBlock()
 * reads that flag and does not count for itself, so a whole pass follows one decision.
 */
#include "Editor/SyntaxHighlighter.h"

#include <QTextDocument>

#include "Theme/ThemeQt.h"

namespace morvane {

SyntaxHighlighter::SyntaxHighlighter(QTextDocument* document, const LanguageSyntax& language, int limit)
    : QSyntaxHighlighter(static_cast<QObject*>(nullptr)), language_(language), limit_(limit) {
    // The formats and colouring_ must be ready before setDocument(), which makes Qt schedule the
    // first pass. No document is attached yet, so this call only fills the table.
    setPalette(SyntaxTheme::standard(), isDarkAppearance());
    colouring_ = document->characterCount() - 1 <= limit_;
    setDocument(document);
    // Crossing the limit changes every line's colours, not only the edited one's.
    connect(document, &QTextDocument::contentsChange, this, [this](int, int, int) {
        if (withinLimit() != colouring_) {
            colouring_ = !colouring_;
            rehighlight();
        }
    });
}

bool SyntaxHighlighter::withinLimit() const {
    // The document counts one paragraph separator more than the text holds.
    return document() && document()->characterCount() - 1 <= limit_;
}

void SyntaxHighlighter::setPalette(const SyntaxTheme::Palette& palette, bool dark) {
    for (const SyntaxToken token : {SyntaxToken::keyword, SyntaxToken::string, SyntaxToken::comment,
                                    SyntaxToken::number, SyntaxToken::type}) {
        QTextCharFormat format;
        format.setForeground(qColor(palette.colour(token).resolved(dark)));
        formats_[static_cast<std::size_t>(token)] = format;
    }
    if (document()) rehighlight();
}

void SyntaxHighlighter::highlightBlock(const QString& text) {
    ++blocksColoured_;
    if (!colouring_) {
        setCurrentBlockState(0);
        return;
    }
    tokens_.clear();
    const std::u16string_view line(reinterpret_cast<const char16_t*>(text.utf16()),
                                   static_cast<std::size_t>(text.size()));
    // previousBlockState() is -1 on the first line, so decoded() is handed that value too.
    const ScanState end =
        SyntaxScanner::scanLine(line, language_, ScanState::decoded(previousBlockState()), tokens_);
    for (const TokenRange& token : tokens_)
        setFormat(static_cast<int>(token.start), static_cast<int>(token.length),
                  formats_[static_cast<std::size_t>(token.token)]);
    // Qt goes on to the next line when this state differs from the stored one, so a construct left
    // open here recolours the lines below.
    setCurrentBlockState(end.encoded());
}

} // namespace morvane
