/*
 * Shows the Smart Sleep setting and the power helper's state, and writes the switch back to the
 * defaults. The stored value is the reference: renderSetting copies it into the box, and the
 * toggled handler compares against it, which keeps the two from calling each other in a circle.
 * Helper state and errors come from the sleep blocker, whose change signal leads to renderHelper.
 * The signals are connected before the first render and the refresh, so nothing reported in
 * between is missed.
 */
#include "Views/SettingsView.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

#include "Foundation/QtText.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneCore/Platform/Log.h"
#include "Power/SleepBlocker.h"
#include "Views/SettingsWording.h"

namespace morvane {

SettingsView::SettingsView(std::shared_ptr<AppStore> store, UserDefaults& defaults, AppUpdater*,
                           SleepBlocker& sleepBlocker, std::string secretsDescription, QWidget* parent)
    : QWidget(parent), store_(std::move(store)), defaults_(defaults), sleepBlocker_(sleepBlocker) {
    auto* layout = new QVBoxLayout(this);
    auto* general = new QGroupBox(qs(generalGroupTitle), this);
    auto* generalLayout = new QVBoxLayout(general);
    secrets_ = new QLabel(QString::fromStdString(secretsDescription), general);
    secrets_->setTextFormat(Qt::PlainText);
    secrets_->setWordWrap(true);
    // A file path is worth copying.
    secrets_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    generalLayout->addWidget(secrets_);
    layout->addWidget(general);
    auto* power = new QGroupBox(QStringLiteral("Power"), this);
    auto* powerLayout = new QVBoxLayout(power);
    smartSleep_ = new QCheckBox(qs(smartSleepTitle), power);
    smartSleep_->setAccessibleName(qs(smartSleepTitle));
    auto* explanation = new QLabel(qs(smartSleepExplanation), power);
    explanation->setTextFormat(Qt::PlainText);
    explanation->setWordWrap(true);
    helperState_ = new QLabel(power);
    helperState_->setTextFormat(Qt::PlainText);
    helperError_ = new QLabel(power);
    helperError_->setTextFormat(Qt::PlainText);
    helperError_->setWordWrap(true);
    helperError_->setStyleSheet(QStringLiteral("color: #c0392b;"));
    powerLayout->addWidget(smartSleep_);
    powerLayout->addWidget(explanation);
    powerLayout->addWidget(helperState_);
    powerLayout->addWidget(helperError_);
    layout->addWidget(power);
    layout->addStretch(1);

    connect(smartSleep_, &QCheckBox::toggled, this, [this](bool on) {
        // A box set by renderSetting already equals the stored value and stops here; only a flip
        // against it goes on. A missing value counts as off, as in renderSetting.
        if (defaults_.store().boolValue(SleepBlocker::settingKey).value_or(false) == on) return;
        try {
            defaults_.set(SleepBlocker::settingKey, on);
        } catch (...) {
            // The blocker still follows the switch for this run.
            logDroppedError(LogCategory::settings, "Could not keep the Smart Sleep setting");
        }
        // Runs after the write, whether or not that succeeded.
        sleepBlocker_.setEnabled(on);
    });
    connect(&defaults_, &UserDefaults::changed, this, [this](const QString& key) {
        // The signal covers every key of the defaults, so others are filtered out.
        if (key == qs(SleepBlocker::settingKey)) renderSetting();
    });
    connect(&sleepBlocker_, &SleepBlocker::changed, this, &SettingsView::renderHelper);
    renderSetting();
    renderHelper();
    // What the helper's socket says now, not what the last lease attempt found.
    sleepBlocker_.refreshHelperState();
}

void SettingsView::renderSetting() {
    const bool on = defaults_.store().boolValue(SleepBlocker::settingKey).value_or(false);
    // After a user's click the box already matches, so the write's own change signal ends here.
    // After a write from elsewhere the box is flipped.
    if (smartSleep_->isChecked() != on) smartSleep_->setChecked(on);
}

void SettingsView::renderHelper() {
    helperState_->setText(qs(powerHelperStateText(sleepBlocker_.helperState())));
    const auto& error = sleepBlocker_.lastError();
    // Without an error the label is hidden and gives up its space in the layout.
    helperError_->setVisible(error.has_value());
    helperError_->setText(error ? QString::fromStdString(*error) : QString());
}

} // namespace morvane
