#pragma once

// Rows of plain text: a line of the chat, wrapped to the list's width, in the list's font.
// Measured and drawn by the same text layout, so a row is exactly as tall as its lines. The
// least transcript of the first window shows every item this way.

#include <QFont>
#include <QString>
#include <string>

#include "TranscriptList/TranscriptRowKind.h"

class QTextLayout;

namespace morvane {

struct PlainTextRow {
    // Secondary text is for what happened around the conversation: tool lines and events.
    enum class Tone { primary, secondary };
    QString text; // shown as it is, never as markup; "\n" breaks a line
    Tone tone = Tone::primary;
    friend bool operator==(const PlainTextRow&, const PlainTextRow&) = default;
};

class PlainTextRowKind : public TranscriptRowKind {
public:
    static constexpr const char* name = "plainText";
    static TranscriptListRow row(std::string id, PlainTextRow value) {
        return TranscriptListRow::of(std::move(id), name, std::move(value));
    }

    // In the list's font once registered; `font` is for measuring without a list.
    explicit PlainTextRowKind(QFont font = {}) : font_(std::move(font)) {}

    int measure(const TranscriptListRow& row, int width, const TranscriptRowState& state) override;
    QWidget* createWidget(QWidget* parent) override;
    void bind(QWidget& widget, const TranscriptListRow& row, TranscriptRowState state) override;
    void unbind(QWidget& widget) override;
    void listFontChanged(const QFont& font) override { font_ = font; }

    // Lays `text` out in `layout` at `width`; answers the height of its lines.
    static int layOut(QTextLayout& layout, const QString& text, const QFont& font, int width);

private:
    QFont font_;
};

} // namespace morvane
