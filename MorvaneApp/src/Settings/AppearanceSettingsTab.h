#pragma once

// The Appearance pane: the theme, the text size, the colour-vision palette and Full Glass. It
// only writes the keys; the theme applies them to every window, this one included.

#include <QButtonGroup>
#include <string>
#include <string_view>
#include <vector>

#include "Widgets/SettingsControls.h"

namespace morvane {

struct SettingsContext;

// A row of exclusive buttons bound to one text key, each tagged with the text it stores. A
// stored value that matches no button leaves none pressed and stays as stored.
class BoundSegmentedPicker : public QWidget {
    Q_OBJECT
public:
    BoundSegmentedPicker(UserDefaults& defaults, std::string key, std::string fallback,
                         std::vector<BoundComboBox::Choice> choices, QWidget* parent = nullptr);
    const std::string& key() const { return key_; }
    std::string storedValue() const;
    QAbstractButton* button(int index) const { return group_->button(index); }
    // The pressed button's index, or -1.
    int checkedIndex() const { return group_->checkedId(); }

Q_SIGNALS:
    void userChanged(const QString& raw);

private:
    void render();

    UserDefaults& defaults_;
    std::string key_;
    std::string fallback_;
    std::vector<BoundComboBox::Choice> choices_;
    QButtonGroup* group_;
};

class AppearanceSettingsTab : public SettingsPaneBody {
    Q_OBJECT
public:
    AppearanceSettingsTab(SettingsContext& context, QWidget* parent = nullptr);

    BoundSegmentedPicker* theme() const { return theme_; }
    BoundComboBox* textSize() const { return textSize_; }
    BoundComboBox* colorVision() const { return colorVision_; }
    BoundCheckBox* fullGlass() const { return fullGlass_; }

private:
    BoundSegmentedPicker* theme_ = nullptr;
    BoundComboBox* textSize_ = nullptr;
    BoundComboBox* colorVision_ = nullptr;
    BoundCheckBox* fullGlass_ = nullptr;
};

} // namespace morvane
