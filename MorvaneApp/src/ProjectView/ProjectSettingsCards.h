#pragma once

// The pieces the project settings sheet's cards are made of: a card on the raised surface, its
// captions, dividers, titled toggles and labelled fields, and the small badge beside a heading.
// Captions are marked so that the sheet can recolour them when the appearance changes.

#include <QString>
#include <cstdint>
#include <functional>
#include <string_view>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QSpinBox;
class QVBoxLayout;
class QWidget;

namespace morvane::ProjectSettingsCards {

// The property a caption drawn in the secondary colour carries.
inline constexpr char captionProperty[] = "settingsCaption";

QLabel* caption(const QString& text, QWidget* parent);
// A caption in the warning colour, left alone by appearance changes.
QLabel* warningCaption(const QString& text, QWidget* parent);
QFrame* divider(QWidget* parent);
// A card added to `column`, answering the layout of its rows (`spacing` points apart).
QVBoxLayout* card(QVBoxLayout* column, QWidget* parent, int spacing = 10, QWidget** made = nullptr);
// A toggle whose label is a title above a wrapping caption.
QCheckBox* captionedToggle(QVBoxLayout* rows, const QString& title, const QString& captionText,
                           QWidget* parent);
QLineEdit* labelledField(QVBoxLayout* rows, const QString& label, QWidget* parent, QWidget** row = nullptr);
// A capsule on the hairline colour holding `text` in the small caption font, bold or not, after
// the symbol `symbol` when one is named.
QWidget* badge(const QString& text, bool bold, int horizontalPadding, QWidget* parent,
               std::string_view symbol = {});
// A stepper within `lo` to `hi`. A seeded value outside that range is shown as it is until the
// user steps it; the first step lands inside the range. `changed` hears every value the user
// sets.
QSpinBox* boundedStepper(int lo, int hi, std::int64_t seeded, std::function<void(int)> changed,
                         QWidget* parent);
// Recolours every marked caption below `root` with the secondary colour of `root`'s palette.
void recolourCaptions(QWidget& root);

} // namespace morvane::ProjectSettingsCards
