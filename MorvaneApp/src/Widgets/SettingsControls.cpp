/*
 * Binds settings widgets to values kept in UserDefaults and supplies the plain parts that settings
 * panes are built from. A bound control shows the stored value, or its fallback while the key
 * holds none, and writes a user's edit at once. A write that succeeds is announced with
 * userChanged. One that fails is logged, the control is rendered from the store again, and a
 * tooltip beside it gives the reason. The controls also follow changes of their key, so two
 * windows showing one setting stay in step. They keep a reference to the UserDefaults object,
 * which must outlive them.
 */
#include "Widgets/SettingsControls.h"

#include <QApplication>
#include <QButtonGroup>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>

#include "Foundation/QtText.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneCore/Platform/Log.h"
#include "Theme/ThemeQt.h"
#include "Widgets/BusySpinner.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"
#include "Widgets/TextStyles.h"
#include "Widgets/UrlOpener.h"

namespace morvane {

namespace {

// Runs a write of the setting `what`, logging rather than raising when the store could not keep
// it; the reason it was not kept, none when it was.
std::optional<std::string> runLogged(const std::string& what, const std::function<void()>& write) {
    try {
        write();
        return std::nullopt;
    } catch (const std::exception& error) {
        logDroppedError(LogCategory::settings, "Could not keep the setting " + what,
                        std::current_exception());
        // The text is copied out because the exception may be gone once this handler ends.
        return std::string(error.what());
    } catch (...) {
        // An exception that is not a std::exception carries no readable text. It still needs a
        // reason here, since returning nullopt would read as success.
        logDroppedError(LogCategory::settings, "Could not keep the setting " + what,
                        std::current_exception());
        return std::string("unknown error");
    }
}

// The key doubles as the setting's name in the log. The value is moved into the store, which is
// sound because runLogged calls the write exactly once.
template <typename T>
std::optional<std::string> writeLogged(UserDefaults& defaults, const std::string& key, T value) {
    return runLogged(key, [&] { defaults.set(key, std::move(value)); });
}

// The on-screen counterpart of writeLogged: a failure also puts the control back through `restore`
// and shows the reason beside it.
template <typename T>
bool writeShown(QWidget& control, UserDefaults& defaults, const std::string& key, T value,
                const std::function<void()>& restore) {
    return keepSettingFor(
        control, key, [&] { defaults.set(key, std::move(value)); }, restore);
}

// Renders `receiver` again after any window wrote `key`, this control's own writes included:
// a render that finds the value already shown changes nothing.
void followKey(QObject* receiver, UserDefaults& defaults, const std::string& key,
               std::function<void()> render) {
    // With `receiver` as the context object the connection ends when the control is destroyed, so
    // a `this` captured in `render` is not used after that.
    QObject::connect(
        &defaults, &UserDefaults::changed, receiver,
        [watched = QString::fromStdString(key), render = std::move(render)](const QString& changed) {
            if (changed == watched) render();
        });
}

// The picker's row of a stored value, or -1 (no selection) for a value no choice has.
template <typename Choices, typename Raw> int indexOfRaw(const Choices& choices, const Raw& raw) {
    for (std::size_t i = 0; i < choices.size(); ++i)
        if (choices[i].raw == raw) return static_cast<int>(i);
    return -1;
}

} // namespace

// The overloads that return the reason leave showing it to the caller; nullopt means the value was
// kept.
std::optional<std::string> writeSetting(UserDefaults& defaults, const std::string& key, bool value) {
    return writeLogged(defaults, key, value);
}

std::optional<std::string> writeSetting(UserDefaults& defaults, const std::string& key, std::int64_t value) {
    return writeLogged(defaults, key, value);
}

std::optional<std::string> writeSetting(UserDefaults& defaults, const std::string& key,
                                        const std::string& value) {
    return writeLogged(defaults, key, value);
}

// The reason is put in by a single arg() call, so a percent sign within it is left as it is.
QString settingNotKeptText(const std::string& reason) {
    return QStringLiteral("Could not save this setting (%1). It keeps its earlier value.")
        .arg(QString::fromStdString(reason));
}

// The control is back on the stored value; the failure shows where the user is looking.
void showSettingNotKept(QWidget& control, const std::string& reason) {
    const QString text = settingNotKeptText(reason);
    // The property keeps the message readable on the control after the tooltip has closed.
    control.setProperty("settingNotKept", text);
    // QToolTip expects global coordinates; this point is the control's lower left corner, so the
    // tip appears below the value it concerns.
    QToolTip::showText(control.mapToGlobal(QPoint(0, control.height())), text, &control);
}

// True when the write went through. On failure `restore` runs before the message, because the text
// says that the earlier value still holds. An empty `restore` is allowed, for a control that has
// nothing to put back.
bool keepSettingFor(QWidget& control, const std::string& what, const std::function<void()>& write,
                    const std::function<void()>& restore) {
    const std::optional<std::string> failure = runLogged(what, write);
    if (!failure) return true;
    if (restore) restore();
    showSettingNotKept(control, *failure);
    return false;
}

bool writeSettingFor(QWidget& control, UserDefaults& defaults, const std::string& key, bool value,
                     const std::function<void()>& restore) {
    return writeShown(control, defaults, key, value, restore);
}

bool writeSettingFor(QWidget& control, UserDefaults& defaults, const std::string& key, std::int64_t value,
                     const std::function<void()>& restore) {
    return writeShown(control, defaults, key, value, restore);
}

bool writeSettingFor(QWidget& control, UserDefaults& defaults, const std::string& key,
                     const std::string& value, const std::function<void()>& restore) {
    return writeShown(control, defaults, key, value, restore);
}

BoundCheckBox::BoundCheckBox(UserDefaults& defaults, std::string key, bool fallback, const QString& title,
                             QWidget* parent)
    : QCheckBox(title, parent), defaults_(defaults), key_(std::move(key)), fallback_(fallback) {
    setAccessibleName(title);
    render();
    connect(this, &QCheckBox::toggled, this, [this](bool on) {
        // render() also sets off this signal through setChecked. By then the store already holds
        // `on`, so the handler stops here and nothing is written or announced. With false stored
        // and a failed write of true, render() unchecks the box, toggled(false) arrives, and it
        // matches the store.
        if (storedValue() == on) return;
        if (std::optional<std::string> failure = writeSetting(defaults_, key_, on)) {
            render();
            return showSettingNotKept(*this, *failure);
        }
        Q_EMIT userChanged(on);
    });
    followKey(this, defaults_, key_, [this] { render(); });
}

// Read from the store on each call rather than cached, so a write from another window is seen. The
// fallback is only shown, not stored.
bool BoundCheckBox::storedValue() const {
    return defaults_.store().boolValue(key_).value_or(fallback_);
}

void BoundCheckBox::render() {
    const bool on = storedValue();
    if (isChecked() != on) setChecked(on);
}

BoundComboBox::BoundComboBox(UserDefaults& defaults, std::string key, std::string fallback,
                             std::vector<Choice> choices, QWidget* parent)
    : QComboBox(parent), defaults_(defaults), key_(std::move(key)), fallback_(std::move(fallback)),
      choices_(std::move(choices)) {
    // Rows are added in the order of choices_, so a row number is also an index into it. Adding
    // the first item to an empty combo box selects it; the render() that follows replaces that
    // with the stored choice.
    for (const auto& choice : choices_)
        addItem(choice.label, QString::fromStdString(choice.raw));
    render();
    // activated is sent for a user's pick, even of the row already shown, and not for
    // setCurrentIndex, so rendering does not write.
    connect(this, &QComboBox::activated, this, [this](int index) {
        if (rendering_ || index < 0 || index >= static_cast<int>(choices_.size())) return;
        const std::string& raw = choices_[static_cast<std::size_t>(index)].raw;
        // A pick equal to the stored value is skipped only if the key really holds a string.
        // Picking the fallback while nothing is stored writes it, which makes the default an
        // explicit choice.
        if (storedValue() == raw && defaults_.store().stringValue(key_)) return;
        if (std::optional<std::string> failure = writeSetting(defaults_, key_, raw)) {
            render();
            return showSettingNotKept(*this, *failure);
        }
        Q_EMIT userChanged(QString::fromStdString(raw));
    });
    followKey(this, defaults_, key_, [this] { render(); });
}

std::string BoundComboBox::storedValue() const {
    return defaults_.store().stringValue(key_).value_or(fallback_);
}

void BoundComboBox::render() {
    const std::string stored = storedValue();
    rendering_ = true;
    // A stored value that no choice has gives -1, which clears the selection and leaves the store
    // untouched.
    if (const int index = indexOfRaw(choices_, stored); currentIndex() != index) setCurrentIndex(index);
    rendering_ = false;
}

BoundIntegerComboBox::BoundIntegerComboBox(UserDefaults& defaults, std::string key, std::int64_t fallback,
                                           std::vector<Choice> choices, QWidget* parent)
    : QComboBox(parent), defaults_(defaults), key_(std::move(key)), fallback_(fallback),
      choices_(std::move(choices)) {
    // The item data is fixed as qlonglong because std::int64_t is a different type from it on some
    // platforms, and QVariant tells the two apart.
    for (const auto& choice : choices_)
        addItem(choice.label, QVariant::fromValue<qlonglong>(choice.raw));
    render();
    connect(this, &QComboBox::activated, this, [this](int index) {
        if (rendering_ || index < 0 || index >= static_cast<int>(choices_.size())) return;
        const std::int64_t raw = choices_[static_cast<std::size_t>(index)].raw;
        // As with the text choices, picking the fallback shown for a missing key still stores it.
        if (storedValue() == raw && defaults_.store().integerValue(key_)) return;
        if (std::optional<std::string> failure = writeSetting(defaults_, key_, raw)) {
            render();
            return showSettingNotKept(*this, *failure);
        }
        Q_EMIT userChanged(raw);
    });
    followKey(this, defaults_, key_, [this] { render(); });
}

std::int64_t BoundIntegerComboBox::storedValue() const {
    return defaults_.store().integerValue(key_).value_or(fallback_);
}

void BoundIntegerComboBox::render() {
    const std::int64_t stored = storedValue();
    rendering_ = true;
    if (const int index = indexOfRaw(choices_, stored); currentIndex() != index) setCurrentIndex(index);
    rendering_ = false;
}

BoundSpinBox::BoundSpinBox(UserDefaults& defaults, std::string key, std::int64_t fallback, int minimum,
                           int maximum, QWidget* parent)
    : QSpinBox(parent), defaults_(defaults), key_(std::move(key)), fallback_(fallback) {
    // The range comes before render(), which clamps to it, and before the connection, so a value
    // moved by the new range is not taken for an edit.
    setRange(minimum, maximum);
    render();
    connect(this, &QSpinBox::valueChanged, this, [this](int value) {
        if (rendering_ || storedValue() == value) return;
        // The cast selects the 64-bit overload; a plain int converts equally well to bool and to
        // std::int64_t.
        if (std::optional<std::string> failure =
                writeSetting(defaults_, key_, static_cast<std::int64_t>(value))) {
            render();
            return showSettingNotKept(*this, *failure);
        }
        Q_EMIT userChanged(value);
    });
    followKey(this, defaults_, key_, [this] { render(); });
}

std::int64_t BoundSpinBox::storedValue() const {
    return defaults_.store().integerValue(key_).value_or(fallback_);
}

// Shows the nearest value in range without correcting the store. With a range of 1 to 100 and 500
// stored, the box shows 100. The handler would see 100 differ from 500 and write it, so rendering_
// stops it and 500 stays until the user changes the value.
void BoundSpinBox::render() {
    const auto stored = storedValue();
    const int shown = static_cast<int>(std::clamp<std::int64_t>(stored, minimum(), maximum()));
    rendering_ = true;
    if (value() != shown) setValue(shown);
    rendering_ = false;
}

BoundLineEdit::BoundLineEdit(UserDefaults& defaults, std::string key, std::string fallback, QWidget* parent)
    : QLineEdit(parent), defaults_(defaults), key_(std::move(key)), fallback_(std::move(fallback)) {
    render();
    // textEdited is sent for the user's typing and not for setText, so a render does not write.
    // Each edit is stored at once, without waiting for Return or loss of focus.
    connect(this, &QLineEdit::textEdited, this, [this](const QString& text) {
        const std::string value = text.toStdString();
        if (storedValue() == value && defaults_.store().stringValue(key_)) return;
        if (std::optional<std::string> failure = writeSetting(defaults_, key_, value)) {
            // The refused edit is replaced by the text last stored.
            render();
            return showSettingNotKept(*this, *failure);
        }
        Q_EMIT userChanged(text);
    });
    followKey(this, defaults_, key_, [this] { render(); });
}

std::string BoundLineEdit::storedValue() const {
    return defaults_.store().stringValue(key_).value_or(fallback_);
}

void BoundLineEdit::render() {
    const QString stored = QString::fromStdString(storedValue());
    // After the control's own write the text already matches, and returning here spares the field
    // a setText that would move the caret.
    if (text() == stored) return;
    rendering_ = true;
    // Keeps the caret where the user is typing when the write comes back as a change.
    const int caret = cursorPosition();
    setText(stored);
    // setText puts the caret at the end, so it is moved back, but no further than the new text
    // reaches: a caret at 7 with "abc" stored lands at 3.
    setCursorPosition(std::min(caret, static_cast<int>(stored.size())));
    rendering_ = false;
}

// Call it again after the checked button or the application palette changes. Each button starts
// from a fresh application palette, so the one chosen before loses its highlight.
void markChosenSegment(const QButtonGroup& group) {
    for (QAbstractButton* button : group.buttons()) {
        QPalette palette = QApplication::palette();
        if (button->isChecked()) palette.setColor(QPalette::Button, palette.color(QPalette::Highlight));
        button->setPalette(palette);
    }
}

SettingsSection::SettingsSection(const QString& title, QWidget* parent) : QGroupBox(title, parent) {
    form_ = new QFormLayout(this);
    form_->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    form_->setRowWrapPolicy(QFormLayout::DontWrapRows);
}

// The widget spans both the label and the field column, and the section becomes its owner.
void SettingsSection::addWide(QWidget* widget) {
    widget->setParent(this);
    form_->addRow(widget);
}

void SettingsSection::addRow(const QString& label, QWidget* field) {
    field->setParent(this);
    // A name set beforehand wins: a BoundCheckBox keeps its title, while the other bound controls,
    // which set none, take the row's label.
    if (field->accessibleName().isEmpty()) field->setAccessibleName(label);
    form_->addRow(label, field);
}

QLabel* makeCaption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Plain text keeps angle brackets in a message from being read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(TextStyles::font(TextStyle::caption));
    TextColours::followTextColour(*label, TextColours::Step::secondary);
    return label;
}

StatusCaption::StatusCaption(Kind kind, QWidget* parent) : QWidget(parent), kind_(kind) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    label_ = new QLabel(this);
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(true);
    label_->setFont(TextStyles::font(TextStyle::caption));
    const int side = TextStyles::pixels(TextStyle::caption);
    if (kind_ == Kind::warning) {
        icon_ = new QLabel(this);
        // The pixmap is made once, for the screen scale at construction.
        icon_->setPixmap(SymbolIcons::tinted("exclamationmark.triangle.fill", side, QColor(0xf0, 0x8c, 0x00),
                                             devicePixelRatioF()));
        icon_->setAlignment(Qt::AlignTop);
        row->addWidget(icon_, 0, Qt::AlignTop);
    } else {
        TextColours::setTextColour(*label_, QColor(0xc0, 0x39, 0x2b));
    }
    row->addWidget(label_, 1);
    // Hidden explicitly, so that showing the parent does not reveal an empty caption; setText
    // shows it once there are words.
    setVisible(false);
}

void StatusCaption::setText(const QString& text) {
    label_->setText(text);
    setAccessibleName(text);
    setVisible(!text.isEmpty());
}

QString StatusCaption::text() const {
    return label_->text();
}

LearnMoreLink::LearnMoreLink(const QString& label, QUrl url, QWidget* parent)
    : QLabel(parent), url_(std::move(url)) {
    // The arrow is the text's own: a link label draws one run of rich text.
    setTextFormat(Qt::RichText);
    // Both values go into one arg() call, which fills the places together. Chained calls could
    // take part of an encoded address, such as the %2 of "%2F", for a placeholder. Escaping keeps
    // quotes and ampersands from breaking the markup.
    setText(QStringLiteral("<a href=\"%1\">%2&nbsp;\u2197</a>")
                .arg(url_.toString(QUrl::FullyEncoded).toHtmlEscaped(), label.toHtmlEscaped()));
    setFont(TextStyles::font(TextStyle::caption));
    setAccessibleName(label);
    setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // Qt must not open the link itself, or linkActivated would not be sent and the isOpenableLink
    // check would be passed by.
    setOpenExternalLinks(false);
    connect(this, &QLabel::linkActivated, this, [this](const QString&) {
        if (isOpenableLink(url_)) UrlOpener::shared().open(url_);
    });
}

// The busy title is the title with an ellipsis: "Save" becomes "Save…".
BusyButton::BusyButton(const QString& title, QWidget* parent)
    : BusyButton(title, title + QStringLiteral("\u2026"), parent) {}

BusyButton::BusyButton(const QString& title, const QString& busyTitle, QWidget* parent)
    : QWidget(parent), title_(title), busyTitle_(busyTitle) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    button_ = new QPushButton(title_, this);
    // The accessible name stays the plain title while setBusy swaps the visible text.
    button_->setAccessibleName(title_);
    spinner_ = new BusySpinner(14, {}, this);
    spinner_->setVisible(false);
    row->addWidget(button_);
    row->addWidget(spinner_);
    row->addStretch(1);
    connect(button_, &QPushButton::clicked, this, [this] {
        if (!busy_) Q_EMIT clicked();
    });
}

// A click does not start the busy state: the owner calls this with true when work begins and with
// false when it ends, failures included, or the button stays disabled.
void BusyButton::setBusy(bool busy) {
    busy_ = busy;
    button_->setText(busy ? busyTitle_ : title_);
    button_->setEnabled(!busy);
    spinner_->setVisible(busy);
}

SettingsPaneBody::SettingsPaneBody(QWidget* parent) : QWidget(parent) {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(20, 16, 20, 16);
    column_->setSpacing(14);
    column_->addStretch(1);
}

// Sections appear in the order they are added. The first call finds only the stretch (count 1) and
// inserts at 0, the second finds 2 items and inserts at 1. The pane becomes the section's owner.
void SettingsPaneBody::addSection(QWidget* section) {
    section->setParent(this);
    // Before the stretch that keeps the sections at the top.
    column_->insertWidget(column_->count() - 1, section);
}

} // namespace morvane
