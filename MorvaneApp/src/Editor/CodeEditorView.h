#pragma once

// The editor panel's source editor: plain text in the fixed-pitch font, wrapped at the view's
// edge, coloured by the syntax scanner in the palette of the user's colour vision. Colouring
// goes line by line with what a line leaves open (a block comment, a triple-quoted string)
// handed to the next, so a keystroke recolours its own line, and the lines after it only while
// what it leaves open changes. A text longer than `colourLimit` UTF-16 units is shown plain.
// Undo and redo are the text view's own. Main thread only.

#include <QPlainTextEdit>
#include <functional>

#include "MorvaneAppRules/SyntaxScanner.h"
#include "Theme/AppPalette.h"

namespace morvane {

class SyntaxHighlighter;

class CodeEditorView : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr int colourLimit = 200'000;

    // `onEdit` runs with the whole text after every change the user makes.
    CodeEditorView(const LanguageSyntax& language, ColorVisionMode colorVision, double fontSize,
                   std::function<void(const QString&)> onEdit, QWidget* parent = nullptr);
    ~CodeEditorView() override;

    // The text replaced from outside (a revert, another file): only when it differs from what
    // the view holds; the caret keeps its offset, or goes to the end of a shorter text.
    void setBoundText(const QString& text);
    void setColorVision(ColorVisionMode colorVision);
    const LanguageSyntax& language() const { return *language_; }
    ColorVisionMode colorVision() const { return colorVision_; }
    // Whether the scanner colours the text now (it is within `colourLimit`).
    bool coloured() const;
    SyntaxHighlighter* highlighter() const { return highlighter_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyLook();

    const LanguageSyntax* language_;
    ColorVisionMode colorVision_;
    double fontSize_;
    std::function<void(const QString&)> onEdit_;
    SyntaxHighlighter* highlighter_ = nullptr;
    bool replacing_ = false;
    bool restyling_ = false;
};

} // namespace morvane
