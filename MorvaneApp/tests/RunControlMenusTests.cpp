#include <gtest/gtest.h>

#include <QAction>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QMenu>
#include <QTimer>
#include <QToolTip>
#include <QWidget>
#include <QtTest/QTest>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/StoreOwned.h"
#include "Indicators/OrchestraGlow.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "SessionDetailView/PillLook.h"
#include "SessionDetailView/RunControlMenus.h"
#include "Theme/AppPalette.h"
#include "Widgets/TextColours.h"

namespace morvane {
namespace {

using namespace RunControlMenuRules;

struct RecordingRunControlActions final : RunControlActions {
    void setOpenSessionModel(std::string model) override { calls.push_back("model " + model); }
    void setOpenSessionEffort(std::string effort) override { calls.push_back("effort " + effort); }
    void setOpenSessionAuto(bool enabled) override { calls.push_back(enabled ? "auto on" : "auto off"); }
    std::vector<std::string> calls;
};

// The three pills in a row, as the composer's bottom row places them.
struct RunControlsHost {
    RunControlsHost() {
        row.setObjectName("RunControls");
        auto* layout = new QHBoxLayout(&row);
        layout->setContentsMargins(10, 10, 10, 10);
        layout->addWidget(menus.autoToggle());
        layout->addWidget(menus.modelMenu());
        layout->addWidget(menus.effortMenu());
        layout->addStretch();
    }

    void render(const RunControlInputs& in) {
        menus.render(in, palette);
        row.resize(row.sizeHint().expandedTo(QSize(460, 0)));
    }

    // Saves the row and, beside it, the menu of `button` as it opens.
    void save(const std::string& state, PillButton* button = nullptr) {
        testing::saveViewPNG(row, "RunControlMenus." + state);
        if (!button) return;
        QMenu* menu = button->menu();
        menu->popup(QPoint(0, 0));
        testing::saveViewPNG(*menu, "RunControlMenus." + state + ".menu");
        menu->hide();
    }

    // Before the first widget.
    bool application = (testing::ensureQtApplication(), true);
    std::shared_ptr<RecordingRunControlActions> actions = std::make_shared<RecordingRunControlActions>();
    QWidget row;
    RunControlMenus menus{actions, &row};
    AppPalette palette = AppPalette::make(ColorVisionMode::standard, false);
};

struct ShownRow {
    std::string text;
    bool hasIcon;
    bool enabled;
    bool operator==(const ShownRow&) const = default;
};

void PrintTo(const ShownRow& row, std::ostream* out) {
    *out << "{" << row.text << ", icon " << row.hasIcon << ", enabled " << row.enabled << "}";
}

// The menu's rows, a divider as "---".
std::vector<ShownRow> menuRows(const QMenu& menu) {
    std::vector<ShownRow> out;
    for (const QAction* action : menu.actions())
        out.push_back(action->isSeparator() ? ShownRow{"---", false, true}
                                            : ShownRow{action->text().toStdString(), !action->icon().isNull(),
                                                       action->isEnabled()});
    return out;
}

QAction* actionTitled(const QMenu& menu, const QString& text) {
    for (QAction* action : menu.actions())
        if (action->text() == text) return action;
    return nullptr;
}

RunControlInputs chatInputs(std::string model, std::string effort,
                            BackendID backend = BackendID::claudeCode) {
    RunControlInputs in;
    in.chat = OpenChatFields{.backend = backend};
    in.effectiveModel = std::move(model);
    in.effectiveEffort = std::move(effort);
    return in;
}

TEST(RunControlMenus, NoOpenChatOffersClaudeModelsAndEveryChoiceCallsItsOperation) {
    RunControlsHost host;
    host.render(RunControlInputs{});
    host.save("noChat", host.menus.modelMenu());
    host.save("noChat.effort", host.menus.effortMenu());

    PillButton& model = *host.menus.modelMenu();
    EXPECT_EQ(model.title(), "Model: Opus 5");
    EXPECT_EQ(model.badge(), QString("1M"));
    EXPECT_EQ(model.accessibleName(), "Model: Opus 5 1M");
    EXPECT_EQ(model.toolTip(), "Model for the next turn");
    const std::vector<ShownRow> models = menuRows(*model.menu());
    ASSERT_EQ(models.size(), 7u);
    EXPECT_EQ(models[0], (ShownRow{"Opus 5 1M  (default)", true, true}));
    EXPECT_EQ(models[3], (ShownRow{"Opus 4.8 256K", false, true}));

    PillButton& effort = *host.menus.effortMenu();
    EXPECT_EQ(effort.title(), "Effort: high");
    EXPECT_EQ(effort.toolTip(), "Reasoning effort for the next turn");
    EXPECT_EQ(effort.borderColour(), PillLook::defaultBorder(effort));
    EXPECT_EQ(menuRows(*effort.menu()), (std::vector<ShownRow>{
                                            {"low", false, true},
                                            {"medium", false, true},
                                            {"high  (default)", true, true},
                                            {"xhigh", false, true},
                                            {"max", false, true},
                                            {"---", false, true},
                                            {"Radodedov  \u2014 Requires Morvane Control", true, false},
                                        }));
    EXPECT_EQ(
        actionTitled(*effort.menu(), "Radodedov  \u2014 Requires Morvane Control")->toolTip().toStdString(),
        orchestraNeedsControlHelp);

    PillButton& toggle = *host.menus.autoToggle();
    EXPECT_EQ(toggle.title(), "Auto");
    EXPECT_TRUE(toggle.isEnabled());
    EXPECT_EQ(toggle.titleColour(), TextColours::secondary(toggle));
    EXPECT_EQ(toggle.toolTip().toStdString(), autoOffHelp);

    actionTitled(*model.menu(), "Sonnet 5")->trigger();
    actionTitled(*effort.menu(), "xhigh")->trigger();
    QTest::mouseClick(&toggle, Qt::LeftButton);
    EXPECT_EQ(host.actions->calls,
              (std::vector<std::string>{"model claude-sonnet-5", "effort xhigh", "auto on"}));
}

TEST(RunControlMenus, APillOpensItsMenuOnAClick) {
    RunControlsHost host;
    host.render(chatInputs("gpt-5.5", "high", BackendID::codex));
    host.row.show();
    bool opened = false;
    // The menu runs its own loop while open; the check closes it from inside.
    QTimer::singleShot(0, [&] {
        QMenu* menu = host.menus.modelMenu()->menu();
        opened = menu->isVisible();
        menu->close();
    });
    QTest::mouseClick(host.menus.modelMenu(), Qt::LeftButton);
    EXPECT_TRUE(opened);
    EXPECT_TRUE(host.actions->calls.empty()) << "opening chooses nothing";
}

TEST(RunControlMenus, CodexChatReadsReasoningAndMarksTheStoredDefault) {
    RunControlsHost host;
    RunControlInputs in = chatInputs("gpt-5.4", "high", BackendID::codex);
    in.defaultModel = "gpt-5.5";
    in.defaultEffort = "high";
    in.chat->autoApprove = true;
    host.render(in);
    host.save("codexChat", host.menus.modelMenu());

    EXPECT_EQ(host.menus.modelMenu()->title(), "Model: GPT-5.4");
    EXPECT_FALSE(host.menus.modelMenu()->badge());
    EXPECT_EQ(host.menus.effortMenu()->title(), "Reasoning: high");
    const std::vector<ShownRow> models = menuRows(*host.menus.modelMenu()->menu());
    ASSERT_EQ(models.size(), 6u);
    EXPECT_EQ(models[3], (ShownRow{"GPT-5.5  (default)", true, true})); // the house
    EXPECT_EQ(models[4], (ShownRow{"GPT-5.4", true, true}));            // the check mark
    EXPECT_EQ(menuRows(*host.menus.effortMenu()->menu())[2], (ShownRow{"high  (default)", true, true}));

    const PillButton& toggle = *host.menus.autoToggle();
    EXPECT_EQ(toggle.titleColour(), TextColours::resolved(host.palette.accent));
    EXPECT_EQ(toggle.toolTip().toStdString(), autoOnHelp);
    QTest::mouseClick(host.menus.autoToggle(), Qt::LeftButton);
    EXPECT_EQ(host.actions->calls, std::vector<std::string>{"auto off"});
}

TEST(RunControlMenus, OrchestratedControlChatLocksEffortsAndTakesTheOrchestraColour) {
    RunControlsHost host;
    RunControlInputs in = chatInputs("claude-opus-5", "orchestra");
    in.isControlProject = true;
    host.render(in);
    host.row.show();
    host.save("orchestraControl", host.menus.effortMenu());

    const QColor orchestra = TextColours::resolved(AppTheme::orchestra());
    PillButton& effort = *host.menus.effortMenu();
    EXPECT_EQ(effort.title(), "Radodedov");
    EXPECT_EQ(effort.toolTip().toStdString(), orchestraEffortHelp);
    EXPECT_EQ(effort.borderColour(), TextColours::withOpacity(orchestra, 0.6));
    // The animated label stands in the title's place, and the pill leaves room for it.
    const OrchestraEffortLabel* label = host.menus.effortMenu()->orchestraLabel();
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->isVisible());
    EXPECT_TRUE(effort.rect().contains(label->geometry())) << "the label fits inside the pill";
    EXPECT_GE(effort.width(), label->sizeHint().width() + 2 * PillLook::horizontalPadding);
    const std::vector<ShownRow> rows = menuRows(*effort.menu());
    ASSERT_EQ(rows.size(), 7u);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_FALSE(rows[i].enabled) << rows[i].text;
    EXPECT_EQ(rows[6], (ShownRow{"Radodedov", true, true}));
    EXPECT_EQ(host.menus.composerAccent(), orchestra);
    EXPECT_TRUE(host.menus.showsOrchestraGlow());

    // On and locked whatever the chat's own flag says; its help still shows while disabled.
    PillButton& toggle = *host.menus.autoToggle();
    EXPECT_FALSE(toggle.isEnabled());
    EXPECT_EQ(toggle.titleColour(), orchestra);
    QHelpEvent hover(QEvent::ToolTip, toggle.rect().center(), toggle.mapToGlobal(toggle.rect().center()));
    QApplication::sendEvent(&toggle, &hover);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text().toStdString(), autoControlHelp);
    QToolTip::hideText();
    QTest::mouseClick(&toggle, Qt::LeftButton);

    actionTitled(*effort.menu(), "Radodedov")->trigger();
    EXPECT_EQ(host.actions->calls, std::vector<std::string>{"effort orchestra"})
        << "the locked toggle asks nothing";

    {
        testing::ScopedAppearance dark(true);
        RunControlsHost darkHost; // widgets take the palette in force when they are made
        darkHost.render(in);
        darkHost.save("orchestraControl.dark", darkHost.menus.effortMenu());
        EXPECT_EQ(darkHost.menus.composerAccent(), TextColours::resolved(AppTheme::orchestra()));
    }

    // Archived, the chat loses the orchestra colour and the glow.
    in.chat->archived = true;
    host.render(in);
    host.save("orchestraArchived");
    EXPECT_EQ(host.menus.composerAccent(), TextColours::resolved(host.palette.accent));
    EXPECT_EQ(toggle.titleColour(), TextColours::resolved(host.palette.accent));
    EXPECT_FALSE(host.menus.showsOrchestraGlow());

    // A plain effort puts the title back.
    host.render(chatInputs("claude-opus-5", "high"));
    EXPECT_EQ(host.menus.effortMenu()->orchestraLabel(), nullptr);
    EXPECT_EQ(effort.title(), "Effort: high");
}

TEST(RunControlMenus, ARenderWithTheSameRowsKeepsAnOpenMenusItems) {
    RunControlsHost host;
    RunControlInputs in = chatInputs("claude-opus-5", "high");
    host.render(in);
    const QList<QAction*> before = host.menus.effortMenu()->menu()->actions();
    in.chat->autoApprove = true; // a store change the menu does not show
    host.render(in);
    EXPECT_EQ(host.menus.effortMenu()->menu()->actions(), before);

    in.effectiveEffort = "low";
    host.render(in);
    EXPECT_EQ(host.menus.effortMenu()->title(), "Effort: low");
    EXPECT_EQ(menuRows(*host.menus.effortMenu()->menu())[0], (ShownRow{"low", true, true}));
    // The rebuilt rows still reach the operation once each.
    actionTitled(*host.menus.effortMenu()->menu(), "medium")->trigger();
    EXPECT_EQ(host.actions->calls, std::vector<std::string>{"effort medium"});
}

TEST(RunControlMenus, TheStoresActionsChangeTheOpenChat) {
    testing::ShellTestRig rig;
    const Project project = rig.storeProject("project-1", "parser");
    const Session stored = rig.storeChat("chat-1", project, "Why the parser test fails", {});
    rig.build();
    rig.load();
    rig.openStoredChat(stored.id);
    ASSERT_TRUE(testing::processEventsUntil([&] { return rig.store().openSession().has_value(); }));

    StoreRunControlActions actions(storeOwned(rig.sharedStore(), rig.store().chats()),
                                   rig.store().mainExecutor());
    actions.setOpenSessionModel("claude-sonnet-5");
    actions.setOpenSessionEffort("low");
    actions.setOpenSessionAuto(true);
    ASSERT_TRUE(testing::processEventsUntil([&] {
        const auto& open = rig.store().openSession();
        return open && open->model == "claude-sonnet-5" && open->effort == "low" && open->auto_;
    }));
}

} // namespace
} // namespace morvane
