#pragma once

// The controls every settings pane is made of. Each bound control reads one key of the user's
// defaults, with the pane's default while the key is unset, writes it the moment the user changes
// it (there is no save step), and follows a change any other window makes to the same key. A
// change the store could not keep is undone on the control, and the failure shows beside it.

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QButtonGroup;
class QFormLayout;
class QHBoxLayout;
class QVBoxLayout;

namespace morvane {

class BusySpinner;
class UserDefaults;

// Writes one value, logging rather than raising when the store on disk could not keep it; the
// reason it was not kept, none when it was.
std::optional<std::string> writeSetting(UserDefaults& defaults, const std::string& key, bool value);
std::optional<std::string> writeSetting(UserDefaults& defaults, const std::string& key, std::int64_t value);
std::optional<std::string> writeSetting(UserDefaults& defaults, const std::string& key,
                                        const std::string& value);

// What a bound control tells, beside itself, when its change was not kept: it shows the value
// kept again, so that what it shows is what the next start will use.
QString settingNotKeptText(const std::string& reason);

// Shows that text beside `control` (a tip under it, and its "settingNotKept" property).
void showSettingNotKept(QWidget& control, const std::string& reason);

// A pane's own write for one of its controls, for a control that is not a bound one: when the
// store could not keep it, `restore` puts the control back on the value kept and the failure shows
// beside `control`, as it does for a bound control. Whether the change was kept.
bool writeSettingFor(QWidget& control, UserDefaults& defaults, const std::string& key, bool value,
                     const std::function<void()>& restore);
bool writeSettingFor(QWidget& control, UserDefaults& defaults, const std::string& key, std::int64_t value,
                     const std::function<void()>& restore);
bool writeSettingFor(QWidget& control, UserDefaults& defaults, const std::string& key,
                     const std::string& value, const std::function<void()>& restore);
// The same for a write that goes another way than one key (a store setter, a removal, several
// keys): `write` raises when the store could not keep it.
bool keepSettingFor(QWidget& control, const std::string& what, const std::function<void()>& write,
                    const std::function<void()>& restore);

class BoundCheckBox : public QCheckBox {
    Q_OBJECT
public:
    BoundCheckBox(UserDefaults& defaults, std::string key, bool fallback, const QString& title,
                  QWidget* parent = nullptr);
    const std::string& key() const { return key_; }
    // What the key holds now, the default while it is unset.
    bool storedValue() const;

Q_SIGNALS:
    // After the user's change was written.
    void userChanged(bool on);

private:
    void render();

    UserDefaults& defaults_;
    std::string key_;
    bool fallback_;
};

// A picker whose choices are tagged with the text that is stored. A stored value that matches no
// choice leaves the picker without a selection and stays as stored.
class BoundComboBox : public QComboBox {
    Q_OBJECT
public:
    struct Choice {
        std::string raw;
        QString label;
    };
    BoundComboBox(UserDefaults& defaults, std::string key, std::string fallback, std::vector<Choice> choices,
                  QWidget* parent = nullptr);
    const std::string& key() const { return key_; }
    std::string storedValue() const;

Q_SIGNALS:
    void userChanged(const QString& raw);

private:
    void render();

    UserDefaults& defaults_;
    std::string key_;
    std::string fallback_;
    std::vector<Choice> choices_;
    bool rendering_ = false;
};

// An integer picker tagged with stored numbers (durations, sizes), with the same rule as the
// text picker for a number that matches no choice.
class BoundIntegerComboBox : public QComboBox {
    Q_OBJECT
public:
    struct Choice {
        std::int64_t raw;
        QString label;
    };
    BoundIntegerComboBox(UserDefaults& defaults, std::string key, std::int64_t fallback,
                         std::vector<Choice> choices, QWidget* parent = nullptr);
    const std::string& key() const { return key_; }
    std::int64_t storedValue() const;

Q_SIGNALS:
    void userChanged(std::int64_t raw);

private:
    void render();

    UserDefaults& defaults_;
    std::string key_;
    std::int64_t fallback_;
    std::vector<Choice> choices_;
    bool rendering_ = false;
};

// A stepper or slider-like number field; a stored number outside the range shows clamped but is
// written only when the user changes it.
class BoundSpinBox : public QSpinBox {
    Q_OBJECT
public:
    BoundSpinBox(UserDefaults& defaults, std::string key, std::int64_t fallback, int minimum, int maximum,
                 QWidget* parent = nullptr);
    const std::string& key() const { return key_; }
    std::int64_t storedValue() const;

Q_SIGNALS:
    void userChanged(std::int64_t value);

private:
    void render();

    UserDefaults& defaults_;
    std::string key_;
    std::int64_t fallback_;
    bool rendering_ = false;
};

// A text field for a plain (never secret) setting, written on every edit.
class BoundLineEdit : public QLineEdit {
    Q_OBJECT
public:
    BoundLineEdit(UserDefaults& defaults, std::string key, std::string fallback, QWidget* parent = nullptr);
    const std::string& key() const { return key_; }
    std::string storedValue() const;

Q_SIGNALS:
    void userChanged(const QString& text);

private:
    void render();

    UserDefaults& defaults_;
    std::string key_;
    std::string fallback_;
    bool rendering_ = false;
};

// A titled group of a pane's form: a header and a form layout for its rows.
class SettingsSection : public QGroupBox {
    Q_OBJECT
public:
    explicit SettingsSection(const QString& title, QWidget* parent = nullptr);
    QFormLayout* form() const { return form_; }
    // A row that spans the form's width (a switch, a caption, a row of buttons).
    void addWide(QWidget* widget);
    void addRow(const QString& label, QWidget* field);

private:
    QFormLayout* form_;
};

// A row of checkable buttons picks one choice, but the style's sunken look of a pressed button
// is faint in the dark palette: the chosen one takes the selection colour, the others the
// application's button colour. Call it after every change of which one is checked.
void markChosenSegment(const QButtonGroup& group);

// An explanation under a control: caption font, secondary colour, wrapped plain text.
QLabel* makeCaption(const QString& text, QWidget* parent = nullptr);

// A pane's own failure or warning beside a control: an orange warning triangle and the text, or
// red caption text for an error. Hidden while its text is empty.
class StatusCaption : public QWidget {
    Q_OBJECT
public:
    enum class Kind { warning, error };
    explicit StatusCaption(Kind kind, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const;

private:
    Kind kind_;
    QLabel* icon_ = nullptr;
    QLabel* label_ = nullptr;
};

// The caption-sized link a section ends with: the label and an arrow, opening `url` through the
// application's URL opener.
class LearnMoreLink : public QLabel {
    Q_OBJECT
public:
    LearnMoreLink(const QString& label, QUrl url, QWidget* parent = nullptr);
    const QUrl& url() const { return url_; }

private:
    QUrl url_;
};

// A button that starts a long store operation: while busy it shows a small turning wheel, its
// title ends in an ellipsis and it cannot be pressed again.
class BusyButton : public QWidget {
    Q_OBJECT
public:
    explicit BusyButton(const QString& title, QWidget* parent = nullptr);
    // A button whose busy title is a word of its own ("Checking…" for "Check for updates").
    BusyButton(const QString& title, const QString& busyTitle, QWidget* parent = nullptr);
    QPushButton* button() const { return button_; }
    void setBusy(bool busy);
    bool busy() const { return busy_; }

Q_SIGNALS:
    void clicked();

private:
    QString title_;
    QString busyTitle_;
    QPushButton* button_;
    BusySpinner* spinner_;
    bool busy_ = false;
};

// A pane's scrolling form: sections top to bottom, a stretch below.
class SettingsPaneBody : public QWidget {
    Q_OBJECT
public:
    explicit SettingsPaneBody(QWidget* parent = nullptr);
    QVBoxLayout* column() const { return column_; }
    void addSection(QWidget* section);

private:
    QVBoxLayout* column_;
};

} // namespace morvane
