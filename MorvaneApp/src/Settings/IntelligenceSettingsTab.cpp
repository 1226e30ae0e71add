#include "Settings/IntelligenceSettingsTab.h"

#include <QButtonGroup>
#include <QFormLayout>
#include <QLabel>
#include <QRadioButton>
#include <QVBoxLayout>

#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/TranscriptDisplay.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Intelligence/LanguageModelAvailability.h"
#include "Settings/SettingsContext.h"
#include "Settings/SettingsControls.h"
#include "Settings/SettingsPaneFactories.h"
#include "Widgets/TextStyles.h"

namespace morvane {

namespace {

constexpr std::string_view intelligenceModelKey = "morvane.intelligenceModel";

struct IntelligenceRow {
    const char* raw;
    const char* label;
};

// The local model is a server the user runs on this computer (OpenAI-compatible, on loopback).
constexpr IntelligenceRow intelligenceRows[] = {{"onDevice", "On-Device (local model server)"},
                                                {"privateCloudCompute", "Private Cloud Compute"},
                                                {"energyAware", "Energy Aware"},
                                                {"off", "Off (local summary)"}};

void pushSummarySettings(AppStore& store, const SettingsStore& settings) {
    store.setSummarizeToolCalls(TranscriptDisplay::storedSummarizeToolCalls(settings));
    store.setToolSummaryScope(TranscriptDisplay::storedToolSummaryScope(settings));
}

class IntelligenceSettingsPane final : public SettingsPaneBody {
public:
    IntelligenceSettingsPane(SettingsContext& context, QWidget* parent, PowerSource::State power)
        : SettingsPaneBody(parent), defaults_(context.defaults), store_(context.store),
          models_(context.languageModels ? context.languageModels : LanguageModelAvailability::none()),
          power_(power) {
        setObjectName(QStringLiteral("IntelligenceSettingsTab"));
        buildModel();
        buildSummaries();
        buildStatus();
        connect(&defaults_, &UserDefaults::changed, this, [this](const QString& key) {
            if (key == QString::fromUtf8(intelligenceModelKey.data())) renderChoice();
            if (key == QString::fromUtf8(TranscriptDisplay::summarizeToolCallsKey.data()) ||
                key == QString::fromUtf8(TranscriptDisplay::toolSummaryScopeKey.data())) {
                renderScopeRow();
                if (store_) pushSummarySettings(*store_, defaults_.store());
            }
        });
        if (store_) pushSummarySettings(*store_, defaults_.store());
    }

private:
    void buildModel() {
        auto* section = new SettingsSection(QStringLiteral("Model"));
        auto* column = new QWidget;
        column->setAccessibleName(QStringLiteral("Model"));
        auto* rows = new QVBoxLayout(column);
        rows->setContentsMargins(0, 0, 0, 0);
        choices_ = new QButtonGroup(this);
        for (const IntelligenceRow& row : intelligenceRows) {
            auto* button = new QRadioButton(QString::fromUtf8(row.label), column);
            button->setAccessibleName(button->text());
            if (std::string_view(row.raw) == "energyAware") button->setEnabled(power_.internalBattery);
            choices_->addButton(button);
            rows->addWidget(button);
            connect(button, &QRadioButton::clicked, this, [this, raw = std::string(row.raw)] {
                if (defaults_.store().stringValue(intelligenceModelKey) != raw)
                    writeSetting(defaults_, std::string(intelligenceModelKey), raw);
            });
        }
        section->addRow(QStringLiteral("Model"), column);
        renderChoice();
        addSection(section);
    }

    // A stored value that is none of the four selects no row; it stays as stored.
    void renderChoice() {
        const std::string stored = defaults_.store().stringValue(intelligenceModelKey).value_or("onDevice");
        choices_->setExclusive(false);
        const QList<QAbstractButton*> buttons = choices_->buttons();
        for (int i = 0; i < buttons.size(); ++i)
            buttons[i]->setChecked(stored == intelligenceRows[i].raw);
        choices_->setExclusive(true);
    }

    void buildSummaries() {
        auto* section = new SettingsSection(QStringLiteral("Tool call summaries"));
        section->addWide(new BoundCheckBox(defaults_, std::string(TranscriptDisplay::summarizeToolCallsKey),
                                           true, QStringLiteral("Summarize tool calls with AI")));
        scope_ = new BoundComboBox(
            defaults_, std::string(TranscriptDisplay::toolSummaryScopeKey), "bashOnly",
            {{"bashOnly", QStringLiteral("Bash commands only")}, {"all", QStringLiteral("All tool calls")}});
        section->addRow(QStringLiteral("AI summarizes"), scope_);
        summaries_ = section;
        renderScopeRow();
        addSection(section);
    }

    void renderScopeRow() {
        summaries_->form()->setRowVisible(scope_,
                                          TranscriptDisplay::storedSummarizeToolCalls(defaults_.store()));
    }

    void buildStatus() {
        auto* section = new SettingsSection(QStringLiteral("Status"));
        auto value = [](const QString& text) {
            auto* label = new QLabel(text);
            label->setTextFormat(Qt::PlainText);
            label->setFont(TextStyles::font(TextStyle::callout));
            label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            return label;
        };
        auto available = [](bool yes) {
            return yes ? QStringLiteral("Available") : QStringLiteral("Unavailable");
        };
        section->addRow(QStringLiteral("On-device model"),
                        value(available(models_->onDeviceModelAvailable())));
        section->addRow(QStringLiteral("Private Cloud Compute"),
                        value(available(models_->privateCloudComputeAvailable())));
        if (!models_->privateCloudComputeAvailable())
            section->addWide(makeCaption(QStringLiteral("Private Cloud Compute is not available on Linux.")));
        if (power_.internalBattery)
            section->addRow(QStringLiteral("Energy Aware"),
                            value(power_.onACPower
                                      ? QStringLiteral("On power \u2014 using on-device")
                                      : QStringLiteral("On battery \u2014 using Private Cloud Compute")));
        for (int row = 0; row < section->form()->rowCount(); ++row)
            if (QLayoutItem* label = section->form()->itemAt(row, QFormLayout::LabelRole))
                if (label->widget()) label->widget()->setFont(TextStyles::font(TextStyle::callout));
        addSection(section);
    }

    UserDefaults& defaults_;
    std::shared_ptr<AppStore> store_;
    std::shared_ptr<LanguageModelAvailability> models_;
    PowerSource::State power_;
    QButtonGroup* choices_ = nullptr;
    SettingsSection* summaries_ = nullptr;
    BoundComboBox* scope_ = nullptr;
};

} // namespace

QWidget* makeIntelligenceSettingsTab(SettingsContext& context, QWidget* parent, PowerSource::State power) {
    return new IntelligenceSettingsPane(context, parent, power);
}

QWidget* makeIntelligenceSettingsTab(SettingsContext& context, QWidget* parent) {
    return makeIntelligenceSettingsTab(context, parent, PowerSource::current());
}

} // namespace morvane
