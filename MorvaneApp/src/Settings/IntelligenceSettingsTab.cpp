/*
 * Builds a settings pane of four sections whose controls are tied to user defaults and redrawn
 * from them: a change signal names a key, and the render method for that key reads the store
 * again. Changes to the summary settings are also pushed into the app store state when there is
 * one. Model availability is asked for while the pane is built and again when it is shown, whereas
 * the power state is a snapshot given to the constructor. The build methods have to run before the
 * change handler is connected, because the render methods use the widgets they create.
 */
#include "Settings/IntelligenceSettingsTab.h"

#include <QButtonGroup>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QVBoxLayout>
#include <cstdlib>

#include "Foundation/SettingsContext.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/TranscriptDisplay.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Intelligence/LanguageModelAvailability.h"
#include "MorvaneCore/Intelligence/LocalModelSettings.h"
#include "Settings/LocalServerAddress.h"
#include "Settings/SettingsPaneFactories.h"
#include "Widgets/SettingsControls.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

// A view of a whole literal, so data() ends in a NUL. The change handler relies on that when it
// gives data() to QString::fromUtf8 without a length.
constexpr std::string_view intelligenceModelKey = "morvane.intelligenceModel";

// `raw` is the value kept in the defaults, so altering one would orphan choices already stored;
// `label` is only shown. The order of the rows matters too, as renderChoice pairs them with the
// buttons by index.
struct IntelligenceRow {
    const char* raw;
    const char* label;
};

// The local model is a server the user runs on this computer (OpenAI-compatible, on loopback).
constexpr IntelligenceRow intelligenceRows[] = {{"onDevice", "On-Device (local model server)"},
                                                {"privateCloudCompute", "Private Cloud Compute"},
                                                {"energyAware", "Energy Aware"},
                                                {"off", "Off (local summary)"}};

void pushSummarySettings(AppStoreState& store, const SettingsStore& settings) {
    store.setSummarizeToolCalls(TranscriptDisplay::storedSummarizeToolCalls(settings));
    store.setToolSummaryScope(TranscriptDisplay::storedToolSummaryScope(settings));
}

// Has no Q_OBJECT because it declares no signals or slots. Its connections are lambdas with the
// pane as context object, so Qt drops them when the pane is destroyed.
class IntelligenceSettingsPane final : public SettingsPaneBody {
public:
    // A context without a model service gets the none() object, which lets the rest of the class
    // use models_ without a null test. store_ may stay null and is tested before each use.
    IntelligenceSettingsPane(SettingsContext& context, QWidget* parent, PowerSource::State power)
        : SettingsPaneBody(parent), defaults_(context.defaults), store_(context.state()),
          models_(context.languageModels ? context.languageModels : LanguageModelAvailability::none()),
          power_(power) {
        setObjectName(QStringLiteral("IntelligenceSettingsTab"));
        buildModel();
        buildServer();
        buildSummaries();
        buildStatus();
        // Connected after the four build calls, since a change arriving earlier would reach
        // widgets that do not exist yet.
        connect(&defaults_, &UserDefaults::changed, this, [this](const QString& key) {
            if (key == QString::fromUtf8(intelligenceModelKey.data())) renderChoice();
            // The warning, the button and the note depend on both the address and the confirmed
            // address, so a change to either redraws them all.
            if (key == QString::fromUtf8(LocalModelSettings::urlKey.data()) ||
                key == QString::fromUtf8(LocalModelSettings::confirmedRemoteURLKey.data()))
                renderAddress();
            if (key == QString::fromUtf8(TranscriptDisplay::summarizeToolCallsKey.data()) ||
                key == QString::fromUtf8(TranscriptDisplay::toolSummaryScopeKey.data())) {
                renderScopeRow();
                if (store_) pushSummarySettings(*store_, defaults_.store());
            }
        });
        // The signal reports only later changes, so the values already stored are handed over once
        // here.
        if (store_) pushSummarySettings(*store_, defaults_.store());
    }

protected:
    // The status is read again each time the pane comes on screen; it is not observed.
    void showEvent(QShowEvent* event) override {
        SettingsPaneBody::showEvent(event);
        renderStatus();
    }

private:
    void buildModel() {
        auto* section = new SettingsSection(QStringLiteral("Model"));
        auto* column = new QWidget;
        column->setAccessibleName(QStringLiteral("Model"));
        auto* rows = new QVBoxLayout(column);
        rows->setContentsMargins(0, 0, 0, 0);
        // Makes the radio buttons exclusive and keeps them in the order they were added, which
        // renderChoice counts on.
        choices_ = new QButtonGroup(this);
        for (const IntelligenceRow& row : intelligenceRows) {
            auto* button = new QRadioButton(QString::fromUtf8(row.label), column);
            button->setAccessibleName(button->text());
            if (std::string_view(row.raw) == "energyAware") {
                // power_ does not change during the life of the pane, so this is settled once,
                // unlike the cloud row, which is looked at again on each showing.
                button->setEnabled(power_.internalBattery);
                if (!power_.internalBattery) button->setToolTip(noBatteryNote());
            }
            // Kept because renderCloudChoice changes this button later; it must be set before the
            // call below the loop.
            if (std::string_view(row.raw) == "privateCloudCompute") cloudChoice_ = button;
            choices_->addButton(button);
            rows->addWidget(button);
            // Uses clicked, which setChecked does not emit, so renderChoice can move the mark
            // without writing a setting.
            connect(button, &QRadioButton::clicked, this, [this, button, raw = std::string(row.raw)] {
                // An absent value differs from every string: with nothing stored, On-Device is
                // already marked, yet clicking it still writes "onDevice". Clicking the row that
                // is already stored writes nothing.
                if (defaults_.store().stringValue(intelligenceModelKey) != raw)
                    writeSettingFor(*button, defaults_, std::string(intelligenceModelKey), raw,
                                    [this] { renderChoice(); });
            });
        }
        section->addRow(QStringLiteral("Model"), column);
        // A greyed choice says why it cannot be taken.
        if (!power_.internalBattery) section->addWide(makeCaption(noBatteryNote()));
        renderCloudChoice();
        renderChoice();
        addSection(section);
    }

    static QString noBatteryNote() {
        return QStringLiteral("Energy Aware picks the model by whether the computer runs on its battery, and "
                              "this computer has none.");
    }

    // A service that cannot answer here is not offered. A stored choice of it stays as stored
    // and shown, so that the user sees why no model answers (its requests get no answer, and
    // titles and summaries are made without a model) and can move to another row.
    void renderCloudChoice() {
        // Disabling a radio button does not uncheck it, so a stored choice of this row keeps its
        // mark while it is greyed.
        const bool available = models_->privateCloudComputeAvailable();
        cloudChoice_->setEnabled(available);
        cloudChoice_->setText(available ? QStringLiteral("Private Cloud Compute")
                                        : QStringLiteral("Private Cloud Compute \u2014 Unavailable"));
        cloudChoice_->setToolTip(
            available ? QString() : QStringLiteral("Private Cloud Compute is not available on Linux."));
    }

    // A stored value that is none of the four selects no row; it stays as stored.
    void renderChoice() {
        // With nothing stored, the On-Device row is marked.
        const std::string stored = defaults_.store().stringValue(intelligenceModelKey).value_or("onDevice");
        // An exclusive group refuses to uncheck its checked button, so exclusivity is lifted while
        // the marks are set. With "off" stored, the first three buttons are cleared and the fourth
        // is checked; with an unknown value all four end up clear, which an exclusive group would
        // not allow.
        choices_->setExclusive(false);
        const QList<QAbstractButton*> buttons = choices_->buttons();
        for (int i = 0; i < buttons.size(); ++i)
            buttons[i]->setChecked(stored == intelligenceRows[i].raw);
        choices_->setExclusive(true);
    }

    void buildServer() {
        auto* section = new SettingsSection(QStringLiteral("Local model server"));
        // Kept as a member because the address is later read back through storedValue(), which
        // makes the captions speak of the stored address and not of text still being typed.
        url_ = new BoundLineEdit(defaults_, std::string(LocalModelSettings::urlKey),
                                 std::string(LocalModelSettings::defaultURL));
        url_->setPlaceholderText(QString::fromUtf8(LocalModelSettings::defaultURL.data()));
        section->addRow(QStringLiteral("Server URL"), url_);
        auto* model = new BoundLineEdit(defaults_, std::string(LocalModelSettings::modelKey),
                                        std::string(LocalModelSettings::defaultModel));
        model->setPlaceholderText(QStringLiteral("The first model the server lists"));
        section->addRow(QStringLiteral("Model name"), model);
        addressError_ = new StatusCaption(StatusCaption::Kind::error);
        section->addWide(addressError_);
        addressWarning_ = new StatusCaption(StatusCaption::Kind::warning);
        section->addWide(addressWarning_);
        confirm_ = new QPushButton(QStringLiteral("Use This Server"));
        confirm_->setAccessibleName(confirm_->text());
        confirm_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        section->addWide(confirm_);
        connect(confirm_, &QPushButton::clicked, this, [this] {
            // The confirmation is for the address the user reads beside the button, as stored.
            const LocalServerAddress address = LocalServerAddress::classify(url_->storedValue());
            // Classified afresh at the click, and only a remote address is recorded. What is saved
            // is address.text, the value renderAddress later passes to needsConfirmation and
            // usable. No callback is given; the change handler listens for this key and does the
            // redraw.
            if (address.kind == LocalServerAddress::Kind::remote)
                writeSettingFor(*confirm_, defaults_, std::string(LocalModelSettings::confirmedRemoteURLKey),
                                address.text, {});
        });
        remoteNote_ = makeCaption(QString());
        section->addWide(remoteNote_);
        // Read once, when the pane is built. A variable that is set but empty counts as not set
        // and adds no caption.
        if (const char* overriding = std::getenv(LocalModelSettings::urlEnvironmentVariable.data());
            overriding != nullptr && *overriding != '\0')
            section->addWide(
                makeCaption(QStringLiteral("%1 is set: the server at %2 is used instead.")
                                .arg(QString::fromUtf8(LocalModelSettings::urlEnvironmentVariable.data()),
                                     QString::fromUtf8(overriding))));
        section->addWide(makeCaption(QStringLiteral(
            "A server with the OpenAI-compatible chat completions API, such as llama.cpp's server or Ollama. "
            "While it does not answer, titles and summaries are made without a model.")));
        // Has to follow the creation of both captions, the button and the note, all of which it
        // fills or hides.
        renderAddress();
        addSection(section);
    }

    // Sets every output on each call, so nothing from an earlier address lingers. Going from an
    // invalid address to a remote one that needs confirming, for example, clears the error, fills
    // the warning with the host and shows the button.
    void renderAddress() {
        const LocalServerAddress address = LocalServerAddress::classify(url_->storedValue());
        const std::string confirmed =
            defaults_.store().stringValue(LocalModelSettings::confirmedRemoteURLKey).value_or("");
        const QString host = QString::fromStdString(address.host);
        switch (address.kind) {
        case LocalServerAddress::Kind::invalid:
            addressError_->setText(QStringLiteral("Enter an address that begins with http:// or https://."));
            break;
        case LocalServerAddress::Kind::remotePlainHTTP:
            addressError_->setText(
                QStringLiteral("A server on another computer must use https; %1 is not used.").arg(host));
            break;
        // Clears an error left by the previous address.
        default:
            addressError_->setText(QString());
        }
        const bool asking = address.needsConfirmation(confirmed);
        addressWarning_->setText(asking
                                     ? QStringLiteral("%1 is another computer: chat text and commands will "
                                                      "be sent to it. It is not used until you confirm it.")
                                           .arg(host)
                                     : QString());
        // Button and warning follow the same flag, so the button never appears without the text
        // that says what is being agreed to.
        confirm_->setVisible(asking);
        // The kind is tested as well as usable(), which keeps the note to remote servers: it
        // speaks of text being sent to the host.
        const bool allowed = address.kind == LocalServerAddress::Kind::remote && address.usable(confirmed);
        remoteNote_->setText(allowed
                                 ? QStringLiteral("You allowed this server: chat text and commands are sent "
                                                  "to %1.")
                                       .arg(host)
                                 : QString());
        remoteNote_->setVisible(allowed);
    }

    void buildSummaries() {
        auto* section = new SettingsSection(QStringLiteral("Tool call summaries"));
        section->addWide(new BoundCheckBox(defaults_, std::string(TranscriptDisplay::summarizeToolCallsKey),
                                           true, QStringLiteral("Summarize tool calls with AI")));
        scope_ = new BoundComboBox(
            defaults_, std::string(TranscriptDisplay::toolSummaryScopeKey), "bashOnly",
            {{"bashOnly", QStringLiteral("Bash commands only")}, {"all", QStringLiteral("All tool calls")}});
        section->addRow(QStringLiteral("AI summarizes"), scope_);
        // summaries_ and scope_ must both be set, and the scope row added, before renderScopeRow
        // looks the row up by its widget.
        summaries_ = section;
        renderScopeRow();
        addSection(section);
    }

    void renderScopeRow() {
        // Hides the label together with the combo box. The stored scope is left alone, so the row
        // returns with the earlier choice when summaries are turned on again.
        summaries_->form()->setRowVisible(scope_,
                                          TranscriptDisplay::storedSummarizeToolCalls(defaults_.store()));
    }

    void buildStatus() {
        auto* section = new SettingsSection(QStringLiteral("Status"));
        auto value = [](const QString& text) {
            auto* label = new QLabel(text);
            // Keeps QLabel from guessing that a text is rich text.
            label->setTextFormat(Qt::PlainText);
            label->setFont(TextStyles::font(TextStyle::callout));
            label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            return label;
        };
        onDevice_ = value(QString());
        section->addRow(QStringLiteral("On-device model"), onDevice_);
        cloud_ = value(QString());
        section->addRow(QStringLiteral("Private Cloud Compute"), cloud_);
        cloudNote_ = makeCaption(QStringLiteral("Private Cloud Compute is not available on Linux."));
        section->addWide(cloudNote_);
        // Without a battery the row is not made and energy_ stays null, which renderStatus tests
        // for.
        if (power_.internalBattery) {
            energy_ = value(QString());
            section->addRow(QStringLiteral("Energy Aware"), energy_);
        }
        renderStatus();
        // The row labels were passed as text, so their widgets can be reached only through the
        // form. Rows that span both columns have no item in the label role and are skipped.
        for (int row = 0; row < section->form()->rowCount(); ++row)
            if (QLayoutItem* label = section->form()->itemAt(row, QFormLayout::LabelRole))
                if (label->widget()) label->widget()->setFont(TextStyles::font(TextStyle::callout));
        addSection(section);
    }

    void renderStatus() {
        // Does nothing until buildStatus has made the labels; one of them is tested on behalf of
        // the cloud label and note.
        if (!onDevice_) return;
        auto available = [](bool yes) {
            return yes ? QStringLiteral("Available") : QStringLiteral("Unavailable");
        };
        onDevice_->setText(available(models_->onDeviceModelAvailable()));
        const bool cloud = models_->privateCloudComputeAvailable();
        cloud_->setText(available(cloud));
        cloudNote_->setVisible(!cloud);
        // On battery the requests go where the cloud answers, else to the local model as on power.
        if (energy_)
            energy_->setText(power_.onACPower ? QStringLiteral("On power \u2014 using on-device")
                             : cloud ? QStringLiteral("On battery \u2014 using Private Cloud Compute")
                                     : QStringLiteral("On battery \u2014 using on-device"));
        // Brings the radio row in line with the availability just shown, so the two sections agree
        // after each showing.
        renderCloudChoice();
    }

    // Held by reference, so the defaults must outlive the pane.
    UserDefaults& defaults_;
    std::shared_ptr<AppStoreState> store_;
    std::shared_ptr<LanguageModelAvailability> models_;
    PowerSource::State power_;
    // This and the widget pointers below are not deleted here; Qt's parent tree owns the objects.
    QButtonGroup* choices_ = nullptr;
    QRadioButton* cloudChoice_ = nullptr;
    SettingsSection* summaries_ = nullptr;
    BoundComboBox* scope_ = nullptr;
    BoundLineEdit* url_ = nullptr;
    StatusCaption* addressError_ = nullptr;
    StatusCaption* addressWarning_ = nullptr;
    QPushButton* confirm_ = nullptr;
    QLabel* remoteNote_ = nullptr;
    QLabel* onDevice_ = nullptr;
    QLabel* cloud_ = nullptr;
    QLabel* cloudNote_ = nullptr;
    QLabel* energy_ = nullptr;
};

} // namespace

// Takes the power state from the caller, which allows a pane with or without the battery rows
// whatever the computer has. The result belongs to `parent`, or to the caller when that is null.
QWidget* makeIntelligenceSettingsTab(SettingsContext& context, QWidget* parent, PowerSource::State power) {
    return new IntelligenceSettingsPane(context, parent, power);
}

// Reads the power state once, at the call; a new pane is needed to pick up a later one.
QWidget* makeIntelligenceSettingsTab(SettingsContext& context, QWidget* parent) {
    return makeIntelligenceSettingsTab(context, parent, PowerSource::current());
}

} // namespace morvane
