/*
 * Builds the Appearance pane and the segmented button row it uses for the theme. The row keeps no
 * choice of its own: a click writes the key, and both construction and a change notice for that
 * key lead to the drawing step, which presses the button whose raw text is stored. A button's id
 * in the group is its index in the choices, which ties clicks and drawing together.
 */
#include "Settings/AppearanceSettingsTab.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPushButton>

#include "Foundation/SettingsContext.h"
#include "Foundation/UserDefaults.h"
#include "Settings/SettingsPaneFactories.h"
#include "Theme/ThemePreferences.h"

namespace morvane {

BoundSegmentedPicker::BoundSegmentedPicker(UserDefaults& defaults, std::string key, std::string fallback,
                                           std::vector<BoundComboBox::Choice> choices, QWidget* parent)
    : QWidget(parent), defaults_(defaults), key_(std::move(key)), fallback_(std::move(fallback)),
      choices_(std::move(choices)), group_(new QButtonGroup(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    group_->setExclusive(true);
    for (std::size_t i = 0; i < choices_.size(); ++i) {
        auto* button = new QPushButton(choices_[i].label, this);
        button->setCheckable(true);
        button->setAutoDefault(false);
        button->setAccessibleName(choices_[i].label);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The explicit id is the index into choices_, so the theme row gives Dark id 2, and
        // checkedId() is -1 when none is pressed.
        group_->addButton(button, static_cast<int>(i));
        row->addWidget(button);
    }
    // Drawing before connecting is harmless either way: idClicked comes from clicks, not from
    // setChecked, so showing a value never writes it back.
    render();
    connect(group_, &QButtonGroup::idClicked, this, [this](int index) {
        if (index < 0 || index >= static_cast<int>(choices_.size())) return;
        const std::string& raw = choices_[static_cast<std::size_t>(index)].raw;
        // Compares with what is really stored, not with the fallback. With no stored theme Dark is
        // shown pressed, yet clicking it still writes "dark" and makes the choice explicit.
        if (defaults_.store().stringValue(key_) == raw) return;
        // Qt has already pressed the clicked button by now, so render is passed along to bring the
        // row back to the stored value. A false result ends here without userChanged.
        if (!writeSettingFor(*this, defaults_, key_, raw, [this] { render(); })) return;
        Q_EMIT userChanged(QString::fromStdString(raw));
    });
    const QString watched = QString::fromStdString(key_);
    connect(&defaults_, &UserDefaults::changed, this, [this, watched](const QString& changed) {
        if (changed == watched) render();
    });
}

// The fallback stands in for a missing value only; a stored text that matches no choice is
// returned unchanged.
std::string BoundSegmentedPicker::storedValue() const {
    return defaults_.store().stringValue(key_).value_or(fallback_);
}

void BoundSegmentedPicker::render() {
    const std::string stored = storedValue();
    int index = -1;
    // Without a break, the last of two choices with the same raw text would win.
    for (std::size_t i = 0; i < choices_.size(); ++i)
        if (choices_[i].raw == stored) index = static_cast<int>(i);
    if (index >= 0) {
        group_->button(index)->setChecked(true);
    } else {
        // An exclusive group keeps one button pressed; unpressing the last needs it let go for a
        // moment.
        group_->setExclusive(false);
        for (QAbstractButton* button : group_->buttons())
            button->setChecked(false);
        // Must be restored, or later clicks could leave several buttons pressed at once.
        group_->setExclusive(true);
    }
    // Runs after both branches, when the checked states are final.
    markChosenSegment(*group_);
}

AppearanceSettingsTab::AppearanceSettingsTab(SettingsContext& context, QWidget* parent)
    : SettingsPaneBody(parent) {
    UserDefaults& defaults = context.defaults;
    auto* appearance = new SettingsSection(QStringLiteral("Appearance"), this);
    // The fallback is the third choice, not the first, so a missing key shows Dark rather than
    // System.
    theme_ = new BoundSegmentedPicker(defaults, std::string(ThemeKeys::appearance), "dark",
                                      {{"system", QStringLiteral("System")},
                                       {"light", QStringLiteral("Light")},
                                       {"dark", QStringLiteral("Dark")}});
    theme_->setAccessibleName(QStringLiteral("Theme"));
    appearance->addRow(QStringLiteral("Theme"), theme_);
    // The first text of each pair is stored and the second is shown: "medium" appears as Default.
    // Changing a raw text would orphan values already saved under it.
    textSize_ = new BoundComboBox(defaults, std::string(ThemeKeys::textSize), "medium",
                                  {{"small", QStringLiteral("Small")},
                                   {"medium", QStringLiteral("Default")},
                                   {"large", QStringLiteral("Large")},
                                   {"xLarge", QStringLiteral("Larger")},
                                   {"xxLarge", QStringLiteral("Largest")}});
    appearance->addRow(QStringLiteral("Text size"), textSize_);
    colorVision_ = new BoundComboBox(defaults, std::string(ThemeKeys::colorVision), "standard",
                                     {{"standard", QStringLiteral("Standard")},
                                      {"deuteranopia", QStringLiteral("Deuteranopia (red\u2013green)")},
                                      {"protanopia", QStringLiteral("Protanopia (red\u2013green)")},
                                      {"tritanopia", QStringLiteral("Tritanopia (blue\u2013yellow)")}});
    appearance->addRow(QStringLiteral("Color vision"), colorVision_);
    addSection(appearance);

    auto* materials = new SettingsSection(QStringLiteral("Materials"), this);
    fullGlass_ =
        new BoundCheckBox(defaults, std::string(ThemeKeys::ultraGlass), false, QStringLiteral("Full Glass"));
    materials->addWide(fullGlass_);
    materials->addWide(makeCaption(
        QStringLiteral("Full Glass mode replaces most opaque surfaces with the system glass material.")));
    addSection(materials);
}

QWidget* makeAppearanceSettingsTab(SettingsContext& context, QWidget* parent) {
    return new AppearanceSettingsTab(context, parent);
}

} // namespace morvane
