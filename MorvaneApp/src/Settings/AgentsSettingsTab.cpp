/*
 * Builds the Agents settings pane on top of the user defaults and passes the new-chat values on to
 * the app store. A changed setting reaches settingChanged(), which redraws what depends on its
 * key, pushes the defaults or starts a probe. The tools' rows come from probe(), which runs on the
 * store's main executor and hands its answer to showProviders(); a sign-in ends with another
 * probe. Probes and sign-ins can outlast the pane, so their completions hold it through a
 * QPointer.
 */
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QVBoxLayout>

#include <boost/asio/co_spawn.hpp>

#include "Composer/KnownProviders.h"
#include "Foundation/SettingsContext.h"
#include "Foundation/StoredDefaults.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/StatusIndicatorRules.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/Backends/ACPAgent.h"
#include "MorvaneCore/Credentials/ProviderAvailability.h"
#include "MorvaneCore/Models/ModelCatalog.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/ExternalAgentIntegrationSettings.h"
#include "Settings/AgentsSettingsRules.h"
#include "Settings/SettingsPaneFactories.h"
#include "Widgets/SettingsControls.h"
#include "Widgets/SymbolIcons.h"
#include "Widgets/TextColours.h"

namespace morvane {

namespace {

namespace asio = boost::asio;
namespace rules = AgentsSettingsRules;

// The length goes along because a string_view need not end in a null byte.
QString agentsText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A choice's value is the model's identifier and its display name is only the label, so the
// setting can be handed to ModelCatalog as it is stored.
BoundComboBox* agentsModelPicker(UserDefaults& defaults, std::string_view key, std::string_view fallback) {
    std::vector<BoundComboBox::Choice> choices;
    for (std::string_view model : ModelCatalog::models()) {
        QString label = QString::fromStdString(ModelCatalog::displayName(model));
        if (const auto badge = ModelCatalog::contextBadge(model))
            label += QStringLiteral(" ") + agentsText(*badge);
        choices.push_back({std::string(model), label});
    }
    // The badge follows the name in the same text: a list row draws one run of plain text.
    return new BoundComboBox(defaults, std::string(key), std::string(fallback), std::move(choices));
}

QPixmap agentsStateDot(rules::ToolState state, qreal ratio) {
    const QColor colour = state == rules::ToolState::connected         ? QColor(0x34, 0xa8, 0x53)
                          : state == rules::ToolState::unauthenticated ? QColor(0xf0, 0x8c, 0x00)
                                                                       : QColor(0xd9, 0x30, 0x25);
    // The pixmap is sized in device pixels but painted in logical ones: at a ratio of 2 it is 16
    // by 16 pixels, and the ellipse below still measures 8 by 8.
    QPixmap dot(QSize(8, 8) * ratio);
    dot.setDevicePixelRatio(ratio);
    // A new pixmap's pixels are undefined; without the fill the corners around the dot could show
    // anything.
    dot.fill(Qt::transparent);
    QPainter painter(&dot);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawEllipse(QRectF(0, 0, 8, 8));
    return dot;
}

// The pane's widgets belong to their Qt parents, so the raw pointers below own nothing. It keeps a
// reference to the context's defaults, which must therefore outlive it. Without a store the
// settings can still be edited, but nothing is pushed, probed or signed in.
class AgentsSettingsPane final : public SettingsPaneBody {
public:
    AgentsSettingsPane(SettingsContext& context, QWidget* parent)
        : SettingsPaneBody(parent), defaults_(context.defaults), store_(context.state()),
          signIns_(context.store ? &context.signIns() : nullptr),
          // Through the kept statuses when there are some, so that a tool this pane finds
          // installed is one the composers let run.
          availability_(context.knownProviders
                            ? std::static_pointer_cast<ProviderAvailability>(context.knownProviders)
                            : context.providerAvailability) {
        setObjectName(QStringLiteral("AgentsSettingsTab"));
        buildNewChats();
        buildOrchestration();
        buildIntegrations();
        buildCustomAgent();
        buildBackends();
        buildServiceStatus();

        // Connected after the sections are built, since settingChanged() goes through effort_ and
        // incident_, which are null until then.
        connect(&defaults_, &UserDefaults::changed, this,
                [this](const QString& key) { settingChanged(key); });
        // Shown: the store gets the stored values as they are. The effort is clamped only when the
        // model changes: showing the pane writes no setting.
        pushDefaults();
        // The Backend section has no rows until this answer arrives.
        probe();
    }

private:
    // The fallback must be the one the key's control was given, or the pane would reckon with
    // another value than the one shown. The model's and the effort's fallbacks are each repeated
    // in rebuildEffort() and settingChanged() for that reason.
    std::string stored(std::string_view key, std::string_view fallback) const {
        return defaults_.store().stringValue(key).value_or(std::string(fallback));
    }

    void buildNewChats() {
        auto* section = new SettingsSection(QStringLiteral("New chats"));
        section->addRow(QStringLiteral("Default model"),
                        agentsModelPicker(defaults_, ModelCatalog::defaultModelKey, "claude-opus-5"));
        // The form row keeps this holder for good, so rebuildEffort() can replace the box inside
        // it without touching the form.
        effortHolder_ = new QWidget;
        auto* holder = new QHBoxLayout(effortHolder_);
        holder->setContentsMargins(0, 0, 0, 0);
        section->addRow(QStringLiteral("Default effort"), effortHolder_);
        // The label the form made from the row's title; rebuildEffort() rewrites it to suit the
        // model. The cast gives null if the form has no such label, which is tested there.
        effortLabel_ = qobject_cast<QLabel*>(section->form()->labelForField(effortHolder_));
        rebuildEffort();
        section->addWide(new BoundCheckBox(defaults_, std::string(defaultAutoKey), false,
                                           QStringLiteral("Start new chats in Auto mode")));
        addSection(section);
    }

    void rebuildEffort() {
        const std::string model = stored(ModelCatalog::defaultModelKey, "claude-opus-5");
        // The choices depend on the model alone, so the same model keeps its box. effort_ is
        // tested as well because the first call has no box yet.
        if (model == effortModel_ && effort_) return;
        effortModel_ = model;
        std::vector<BoundComboBox::Choice> choices;
        for (std::string_view effort : ModelCatalog::efforts(model))
            choices.push_back({std::string(effort), QString::fromStdString(rules::effortRowLabel(effort))});
        // Deleting the old box also takes it out of the holder's layout, so the new one stands
        // alone there. On the first call the pointer is null and nothing happens. Only a change of
        // the model leads here after construction, not a change of the effort made in the box
        // itself.
        delete effort_;
        const QString label = QString::fromStdString(rules::effortPickerLabel(model));
        effort_ = new BoundComboBox(defaults_, std::string(ModelCatalog::defaultEffortKey), "high",
                                    std::move(choices), effortHolder_);
        effort_->setAccessibleName(label);
        effortHolder_->layout()->addWidget(effort_);
        if (effortLabel_) effortLabel_->setText(label);
    }

    void buildOrchestration() {
        auto* section = new SettingsSection(QStringLiteral("Radodedov"));
        section->addRow(QStringLiteral("Supervisor model"),
                        agentsModelPicker(defaults_, defaultSupervisorModelKey, "claude-fable-5"));
        section->addRow(QStringLiteral("Worker model"),
                        agentsModelPicker(defaults_, defaultOrchestraWorkerModelKey, "claude-sonnet-5"));
        std::vector<BoundIntegerComboBox::Choice> workers;
        for (std::int64_t n : ModelCatalog::orchestraMaxWorkerChoices())
            workers.push_back({n, QString::fromStdString(rules::maxWorkersLabel(n))});
        auto* limit = new BoundIntegerComboBox(
            defaults_, std::string(ModelCatalog::defaultOrchestraMaxConcurrentWorkersKey), 4,
            std::move(workers));
        limit->setToolTip(
            QStringLiteral("How many worker subagents the supervisor may run at once. Extra spawns "
                           "wait for a free slot. The fan-out multiplies token usage, so raise "
                           "this deliberately."));
        section->addRow(QStringLiteral("Max concurrent workers"), limit);
        addSection(section);
    }

    void buildIntegrations() {
        auto* section = new SettingsSection(QStringLiteral("External integrations"));
        integrationRow(*section, QStringLiteral("MCP servers"), ExternalAgentIntegration::mcp);
        integrationRow(*section, QStringLiteral("Skills"), ExternalAgentIntegration::skills);
        integrationRow(*section, QStringLiteral("Plugins"), ExternalAgentIntegration::plugins);
        section->addWide(makeCaption(QStringLiteral(
            "Use provider-configured integrations from your agent homes. Choose one or more models for each "
            "category. Skills retain their existing all-model behavior; MCP servers and plugins are explicit "
            "opt-ins.")));
        addSection(section);
    }

    // The button names the stored selection and its menu changes it. The selection is not cached:
    // selection() reads the setting at each use, so the title, the check marks and the toggles go
    // by what is stored at that moment. The lambdas copy the key and the fallback because they
    // live on after this call returns.
    void integrationRow(SettingsSection& section, const QString& title,
                        ExternalAgentIntegration integration) {
        const std::string key = ExternalAgentIntegrationSettings::defaultsKey(integration);
        const std::string fallback(ExternalAgentIntegrationSettings::defaultModelSelection(integration));
        auto* button = new QPushButton;
        button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        button->setAccessibleName(title);
        auto* menu = new QMenu(button);
        button->setMenu(menu);
        auto selection = [this, key, fallback] { return stored(key, fallback); };
        auto render = [button, selection] {
            button->setText(QString::fromStdString(rules::scopeLabel(selection())));
        };
        // render goes along so that the button can be put back to the stored selection, as restore
        // does for a monitor's box. The redraw after a change comes through settingChanged() and
        // renderers_.
        auto write = [this, key, button, render](const std::string& value) {
            writeSettingFor(*button, defaults_, key, value, render);
        };
        // Filled anew at each opening, so the check marks match a selection that was changed
        // elsewhere since the last one. clear() also deletes the earlier actions, which the menu
        // owns.
        connect(menu, &QMenu::aboutToShow, menu, [menu, selection, write] {
            menu->clear();
            menu->addAction(QStringLiteral("All models"), menu,
                            [write] { write(std::string(ExternalAgentIntegrationSettings::wildcard)); });
            // An empty selection is stored as a value of its own. Removing the setting instead
            // would bring the integration's fallback back.
            menu->addAction(QStringLiteral("No models"), menu,
                            [write] { write(ExternalAgentIntegrationSettings::encodedModels({})); });
            menu->addSeparator();
            const std::string current = selection();
            for (std::string_view model : ModelCatalog::models()) {
                // The click toggles the selection stored at that time, not `current`, which was
                // read when the menu opened. The identifier is copied into a string because the
                // action outlives the loop.
                QAction* item = menu->addAction(QString::fromStdString(ModelCatalog::displayName(model)),
                                                menu, [selection, write, id = std::string(model)] {
                                                    write(rules::toggledSelection(selection(), id));
                                                });
                // The mark is drawn at each opening, so it takes the text colour and pixel ratio
                // of that moment.
                if (rules::selectionIncludes(current, model))
                    item->setIcon(QIcon(SymbolIcons::tinted("checkmark", 16, TextColours::primary(),
                                                            menu->devicePixelRatioF())));
            }
        });
        // settingChanged() runs this whenever the key changes, whoever wrote it.
        renderers_.emplace_back(QString::fromStdString(key), render);
        // The first title has to be set here, as no change has been reported yet.
        render();
        section.addRow(title, button);
    }

    void buildCustomAgent() {
        auto* section = new SettingsSection(QStringLiteral("Custom ACP agent"));
        auto* executable =
            new BoundLineEdit(defaults_, std::string(ACPAgent::genericExecutableDefaultsKey), "");
        executable->setPlaceholderText(QStringLiteral("acp-agent"));
        section->addRow(QStringLiteral("Executable"), executable);
        auto* arguments =
            new BoundLineEdit(defaults_, std::string(ACPAgent::genericArgumentsDefaultsKey), "");
        arguments->setPlaceholderText(QStringLiteral("acp"));
        section->addRow(QStringLiteral("Arguments"), arguments);
        section->addWide(makeCaption(QStringLiteral(
            "Configure any command that speaks Agent Client Protocol over stdio. Arguments are split without "
            "invoking a shell; quotes and backslash escaping are supported.")));
        addSection(section);
    }

    void buildBackends() {
        auto* section = new SettingsSection(QStringLiteral("Backend"));
        // A container of its own lets showProviders() remove and refill the rows without touching
        // the rest of the section.
        backends_ = new QWidget;
        backends_->setObjectName(QStringLiteral("backendRows"));
        auto* rows = new QVBoxLayout(backends_);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(6);
        section->addWide(backends_);
        addSection(section);
    }

    void buildServiceStatus() {
        auto* section = new SettingsSection(QStringLiteral("Service status"));
        section->addRow(QStringLiteral("Show status indicator"),
                        new BoundComboBox(defaults_, std::string(StatusIndicatorSettings::visibilityKey),
                                          std::string(rules::statusVisibilityDefault),
                                          {{"everywhere", QStringLiteral("Everywhere")},
                                           {"homeOnly", QStringLiteral("Only on home view")}}));
        incident_ =
            new BoundCheckBox(defaults_, std::string(StatusIndicatorSettings::chatIncidentOverrideKey), true,
                              QStringLiteral("Show in chat during an incident on the current model's "
                                             "provider"));
        section->addWide(incident_);
        // Sets the box's first enabled state; later ones follow changes of the visibility setting.
        renderIncident();
        for (StatusProvider provider : allCases<StatusProvider>()) {
            const QString name = provider == StatusProvider::claude   ? QStringLiteral("Claude")
                                 : provider == StatusProvider::openai ? QStringLiteral("OpenAI")
                                                                      : QStringLiteral("xAI");
            // A plain check box rather than a bound one, because a click has to change the store's
            // set of providers as well as the setting. setMonitored() does both.
            auto* monitor = new QCheckBox(QStringLiteral("Monitor ") + name);
            monitor->setAccessibleName(monitor->text());
            connect(monitor, &QCheckBox::toggled, this,
                    [this, monitor, provider](bool on) { setMonitored(*monitor, provider, on); });
            monitors_.emplace_back(provider, monitor);
            section->addWide(monitor);
        }
        // The boxes are already connected here, so this first filling relies on rendering_ to
        // write nothing.
        renderMonitors();
        addSection(section);
    }

    // The exception for chats has a meaning only while the indicator is not shown everywhere:
    // "homeOnly" enables the box and "everywhere" disables it. Its stored value is left alone
    // either way.
    void renderIncident() {
        incident_->setEnabled(stored(StatusIndicatorSettings::visibilityKey,
                                     rules::statusVisibilityDefault) != rules::statusVisibilityDefault);
    }

    void renderMonitors() {
        constexpr auto every = allCases<StatusProvider>();
        // Without a store there is no set to read, and every box shows checked.
        const std::set<StatusProvider> enabled =
            store_ ? store_->enabledStatusProviders() : std::set<StatusProvider>(every.begin(), every.end());
        // setChecked() emits toggled when the state changes, just as a click does. The flag makes
        // setMonitored() return at once, so filling the boxes is not written back as the user's
        // choice.
        rendering_ = true;
        for (auto& [provider, box] : monitors_)
            box->setChecked(enabled.contains(provider));
        rendering_ = false;
    }

    void setMonitored(QCheckBox& box, StatusProvider provider, bool on) {
        if (rendering_) return;
        // The switch goes back to what it showed: the store's set is left as it was.
        const auto restore = [this, &box, on] {
            rendering_ = true;
            // toggled is emitted after the box has changed, so the opposite of `on` is what it
            // showed before the click.
            box.setChecked(!on);
            rendering_ = false;
        };
        if (!writeSettingFor(box, defaults_, StatusIndicatorSettings::providerKey(provider), on, restore))
            return;
        // Without a store the setting alone is written.
        if (!store_) return;
        // Starts from the store's whole set and changes one member, so the other providers stay as
        // they are.
        std::set<StatusProvider> enabled = store_->enabledStatusProviders();
        if (on)
            enabled.insert(provider);
        else
            enabled.erase(provider);
        store_->setEnabledStatusProviders(enabled);
    }

    // Receives the key of every changed setting the defaults report, whether this pane wrote it or
    // not. The chain picks the one group a key belongs to; a key outside the groups falls through
    // to the renderers at the end.
    void settingChanged(const QString& key) {
        const std::string changed = key.toStdString();
        if (changed == ModelCatalog::defaultModelKey) {
            // Comes before the clamping below, since this deletes the old box: effort_ must
            // already be the new one when it is handed to writeSettingFor().
            rebuildEffort();
            const std::string model = stored(ModelCatalog::defaultModelKey, "claude-opus-5");
            const std::string effort = stored(ModelCatalog::defaultEffortKey, "high");
            // An effort the new model accepts comes back unchanged and is not written again.
            const std::string clamped = ModelCatalog::clampedEffort(effort, model);
            // Writing it comes back here as a change of the effort, which pushes.
            if (clamped != effort)
                writeSettingFor(*effort_, defaults_, std::string(ModelCatalog::defaultEffortKey), clamped,
                                {});
            // Needed even when the effort stands, because the model itself has changed. After a
            // clamp the store has already been given the new values, and this push repeats them.
            pushDefaults();
        } else if (changed == ModelCatalog::defaultEffortKey || changed == defaultSupervisorModelKey ||
                   changed == defaultOrchestraWorkerModelKey ||
                   changed == ModelCatalog::defaultOrchestraMaxConcurrentWorkersKey ||
                   changed == defaultAutoKey) {
            pushDefaults();
        } else if (changed == StatusIndicatorSettings::visibilityKey) {
            renderIncident();
        } else if (changed == ACPAgent::genericExecutableDefaultsKey ||
                   changed == ACPAgent::genericArgumentsDefaultsKey) {
            // The custom agent's command line decides which program is looked for, so its row has
            // to be found out anew.
            probe();
        } else if (changed.starts_with("morvane.status.provider.")) {
            renderMonitors();
        }
        // The integration rows: each redraw belongs to one key, and the others are left alone.
        for (auto& [watched, render] : renderers_)
            if (watched == key) render();
    }

    // Reads the six new-chat defaults from the settings and sets them all, so a caller need not
    // say which one changed. Inside this method `stored` is the struct that was read and hides the
    // member function of that name.
    void pushDefaults() {
        if (!store_) return;
        const StoredDefaults stored = readStoredDefaults(defaults_.store());
        store_->setDefaultModel(stored.defaultModel);
        store_->setDefaultEffort(stored.defaultEffort);
        store_->setDefaultSupervisorModel(stored.defaultSupervisorModel);
        store_->setDefaultOrchestraWorkerModel(stored.defaultOrchestraWorkerModel);
        store_->setDefaultOrchestraMaxConcurrentWorkers(stored.defaultOrchestraMaxConcurrentWorkers);
        store_->setDefaultAuto(stored.defaultAuto);
    }

    // A probe started earlier than the last one lost its key (the custom agent's command line
    // changed): its answer is dropped.
    void probe() {
        // The store is needed too, since the probe runs on its main executor.
        if (!availability_ || !store_) return;
        // If probe 1 is still running when a changed command line starts probe 2, the counter
        // stands at 2 and the answer carrying 1 is ignored, even if it arrives last.
        const std::uint64_t generation = ++probeGeneration_;
        // Turns null when the pane is destroyed, which can happen before the probe ends.
        QPointer<AgentsSettingsPane> self(this);
        asio::co_spawn(store_->mainExecutor()->asioExecutor(), availability_->probeAll(),
                       [self, generation](std::exception_ptr error, std::vector<ProviderStatus> found) {
                           // After a failed probe the rows stay as the last accepted answer left
                           // them.
                           if (error) {
                               logDroppedError(LogCategory::settings, "The agent tools' probe failed", error);
                               return;
                           }
                           // The pointer is tested first because the counter is read through it.
                           if (self && self->probeGeneration_ == generation)
                               self->showProviders(std::move(found));
                       });
    }

    // Holding the state keeps the store, and so its sign-ins, alive until the sign-in ends.
    static asio::awaitable<void> signInTask(std::shared_ptr<AppStoreState> store, SignIns& signIns,
                                            bool codex) {
        (void)store;
        // Works from its parameters alone and never touches the pane, which may be closed while
        // the sign-in waits for the user.
        if (codex)
            co_await signIns.loginCodex();
        else
            co_await signIns.loginClaude();
    }

    // Anything but Claude Code signs in through Codex. That holds because offersLogIn() gives a
    // button to Claude Code and the two Codex backends only. Having a store also means signIns_ is
    // set, so it can be dereferenced below.
    void logIn(BackendID backend) {
        if (!store_) return;
        QPointer<AgentsSettingsPane> self(this);
        asio::co_spawn(store_->mainExecutor()->asioExecutor(),
                       signInTask(store_, *signIns_, backend != BackendID::claudeCode),
                       [self](std::exception_ptr error) {
                           if (error)
                               logDroppedError(LogCategory::settings, "The sign-in task failed", error);
                           // Whatever came of it, the rows show the tools as they are now.
                           if (self) self->probe();
                       });
    }

    // Replaces all rows instead of updating them, as a new status can add or remove a row's button
    // and note.
    void showProviders(std::vector<ProviderStatus> found) {
        providers_ = std::move(found);
        QLayout* rows = backends_->layout();
        // takeAt() gives up the layout's item but leaves its widget alive, so both are deleted,
        // the widget first because it is reached through the item. An empty layout returns null
        // and ends the loop.
        while (QLayoutItem* item = rows->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        for (const ProviderStatus& status : providers_) {
            const rules::ToolState state = rules::toolState(status);
            auto* row = new QWidget(backends_);
            row->setObjectName(QStringLiteral("provider-") + QString::fromStdString(status.id()));
            row->setToolTip(agentsText(rules::toolStateHelp(state)));
            auto* column = new QVBoxLayout(row);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(2);
            auto* line = new QHBoxLayout;
            line->setContentsMargins(0, 0, 0, 0);
            line->setSpacing(8);
            column->addLayout(line);
            auto* dot = new QLabel(row);
            dot->setPixmap(agentsStateDot(state, devicePixelRatioF()));
            line->addWidget(dot, 0, Qt::AlignVCenter);
            auto* name = new QLabel(QString::fromStdString(status.name), row);
            // Without this the label would guess the format and could read a name containing tags
            // as markup.
            name->setTextFormat(Qt::PlainText);
            line->addWidget(name, 0, Qt::AlignVCenter);
            // Takes up the free width, so the button and the state word stand at the right end.
            line->addStretch(1);
            if (rules::offersLogIn(status)) {
                auto* logInButton = new QPushButton(QStringLiteral("Log in"), row);
                logInButton->setAccessibleName(QStringLiteral("Log in to ") + name->text());
                // Copied for the click handler: `status` refers into providers_, which the next
                // answer replaces.
                const BackendID backend = status.backend;
                connect(logInButton, &QPushButton::clicked, this, [this, backend] { logIn(backend); });
                line->addWidget(logInButton, 0, Qt::AlignVCenter);
            }
            auto* word = new QLabel(agentsText(rules::toolStateWord(state)), row);
            word->setObjectName(QStringLiteral("state"));
            TextColours::followTextColour(*word, TextColours::Step::secondary);
            line->addWidget(word, 0, Qt::AlignVCenter);
            // With the line's spacing of 8 the note begins 16 pixels in, level with the name above
            // it.
            if (const std::optional<std::string_view> note = rules::toolLoginNote(status)) {
                QLabel* caption = makeCaption(agentsText(*note), row);
                caption->setObjectName(QStringLiteral("loginNote"));
                // Under the name: past the dot's 8 points and the spacing after it.
                caption->setContentsMargins(8 + line->spacing(), 0, 0, 0);
                column->addWidget(caption);
            }
            rows->addWidget(row);
        }
    }

    UserDefaults& defaults_;
    // The store's state and sign-ins; both null without a store.
    std::shared_ptr<AppStoreState> store_;
    SignIns* signIns_ = nullptr;
    // May be null when the context offers no availability; probe() then does nothing.
    std::shared_ptr<ProviderAvailability> availability_;
    QWidget* effortHolder_ = nullptr;
    QLabel* effortLabel_ = nullptr;
    BoundComboBox* effort_ = nullptr;
    // The model whose efforts effort_ lists now, compared by rebuildEffort() to skip needless
    // work.
    std::string effortModel_;
    BoundCheckBox* incident_ = nullptr;
    std::vector<std::pair<StatusProvider, QCheckBox*>> monitors_;
    // A setting's key with the redraw to run when it changes; filled by integrationRow().
    std::vector<std::pair<QString, std::function<void()>>> renderers_;
    QWidget* backends_ = nullptr;
    // The last accepted answer, from which the rows were built.
    std::vector<ProviderStatus> providers_;
    // The number of the latest probe started; only the answer carrying it is shown.
    std::uint64_t probeGeneration_ = 0;
    // True while the code itself sets a monitor's box, so that its toggled signal is not taken for
    // a click.
    bool rendering_ = false;
};

} // namespace

// A parent given here owns the pane and deletes it; without one the caller has to.
QWidget* makeAgentsSettingsTab(SettingsContext& context, QWidget* parent) {
    return new AgentsSettingsPane(context, parent);
}

} // namespace morvane
