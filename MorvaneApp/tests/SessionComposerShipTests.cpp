// The open chat's composer over the real store: the ship control in its bottom row, the branch
// and Skerrow labels of its first row, the model menu's marks for tools that cannot run here,
// and how it looks idle, running and with a queue, light and dark, at the default and the
// largest text size.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QVBoxLayout>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "Composer/KnownProviders.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "SessionDetailView/PillLook.h"
#include "SessionDetailView/RunControlMenus.h"
#include "SessionDetailView/SessionComposer.h"
#include "SessionDetailView/ShipControl.h"
#include "Support/ScopedHome.h"
#include "Theme/ThemePreferences.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/SlideFadeReveal.h"

namespace morvane {
namespace {

using testing::ShellTestRig;

// Checks what KnownProviders keeps from a canned probe, then drives a SessionComposer over the
// rig's store. The fixture writes the project and chat records to the database, builds and loads
// the store, makes the composer and then opens the chat. From there a test edits the open session
// through the store, clicks a control or feeds provider statuses, pumps events until the composer
// has caught up, and reads its widgets. Slides stand still until a test advances the manual clock,
// so they can be checked half way as well as at rest.
struct AnsweringProbe final : ProviderAvailability {
    boost::asio::awaitable<std::vector<ProviderStatus>> probeAll() override {
        ++probes;
        co_return answer;
    }
    std::vector<ProviderStatus> answer;
    int probes = 0;
};

// The start-up probe's answer is kept as it is passed on; nothing is known before it, and a
// missing probe makes nothing known.
TEST(KnownProviders, KeepsWhatTheProbeAnswersAndReadsItAsReadiness) {
    using RunControlMenuRules::BackendReadiness;
    auto probe = std::make_shared<AnsweringProbe>();
    // The flags cover the three outcomes expected below: installed and signed in reads as ready,
    // installed alone as notSignedIn, and neither as notInstalled.
    probe->answer = {
        ProviderStatus{.backend = BackendID::claudeCode, .installed = true, .authenticated = true},
        ProviderStatus{.backend = BackendID::codex, .installed = true, .authenticated = false},
        ProviderStatus{.backend = BackendID::grok, .installed = false, .authenticated = false}};
    KnownProviders known(probe);
    EXPECT_FALSE(known.statuses());
    EXPECT_TRUE(known.readiness().empty());

    boost::asio::io_context context;
    std::vector<ProviderStatus> passedOn;
    // co_spawn takes the lambda itself, not the awaitable it returns, and so keeps the closure
    // alive while the coroutine uses its captures. Nothing has run until context.run() below,
    // which returns once the coroutine is done.
    boost::asio::co_spawn(
        context, [&]() -> boost::asio::awaitable<void> { passedOn = co_await known.probeAll(); },
        boost::asio::detached);
    context.run();
    EXPECT_EQ(probe->probes, 1);
    EXPECT_EQ(passedOn, probe->answer);
    ASSERT_TRUE(known.statuses());
    EXPECT_EQ(*known.statuses(), probe->answer);
    EXPECT_EQ(known.readiness(),
              (std::map<BackendID, BackendReadiness>{{BackendID::claudeCode, BackendReadiness::ready},
                                                     {BackendID::codex, BackendReadiness::notSignedIn},
                                                     {BackendID::grok, BackendReadiness::notInstalled}}));

    // A null probe is a valid argument: probeAll can still be awaited and yields an empty list.
    KnownProviders none(nullptr);
    boost::asio::co_spawn(
        context, [&]() -> boost::asio::awaitable<void> { passedOn = co_await none.probeAll(); },
        boost::asio::detached);
    // The first run() ended because the work ran out, which leaves the context stopped. Without
    // restart() the second run() would return at once and passedOn would still hold the first
    // probe's three entries.
    context.restart();
    context.run();
    // passedOn was full before this run, so finding it empty proves the coroutine ran and
    // assigned. statuses() staying unset keeps "never probed" apart from a probe that found
    // nothing.
    EXPECT_TRUE(passedOn.empty());
    EXPECT_FALSE(none.statuses());
}

// Fixture for a composer over a stored chat. Most tests call openChat once and then work through
// change(), ship() and save(); a test that needs several chats stores them itself and calls
// makeComposer directly.
class SessionComposerShipTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The widgets go first, because the composer was handed parts of the rig's store. Deleting
        // host deletes the composer as its child, so the composer pointer must not be used after
        // this.
        host.reset();
        rig.tearDown();
    }

    // Stores the chat as `edit` leaves it and opens it under a fresh composer.
    void openChat(const std::function<void(Session&)>& edit = {}, bool controlled = false,
                  std::shared_ptr<KnownProviders> providers = nullptr,
                  const std::function<void(Project&)>& editProject = {}) {
        Project project = rig.storeProject("project-1", "parser");
        chat = rig.storeChat("chat-1", project, "Why the parser test fails",
                             testing::finishedTurn(SessionID("chat-1")));
        if (controlled) {
            // The project as if it lay under Morvane Control; nothing is made on disk there.
            project.rootPath = ProjectCloner::controlBase() + "/parser-composer-test";
            // editProject is applied only to a controlled project; with controlled false it is
            // ignored and the project stays as storeProject left it.
            if (editProject) editProject(project);
            SQLiteMetadataStore::open(rig.support() / "morvane.sqlite")->saveProject(project);
        }
        // Branch and worktree are set before edit runs, so a test may clear or replace them. The
        // result is saved before the store is built and loaded, so what the store reads is the
        // edited record.
        chat.branch = std::string("morvane/parser-fix");
        chat.worktreePath = std::string("/work/trees/parser-fix");
        if (edit) edit(chat);
        SQLiteMetadataStore::open(rig.support() / "morvane.sqlite")->saveSession(chat);
        rig.build();
        rig.load();
        defaults = std::make_unique<UserDefaults>(rig.settings);
        makeComposer(std::move(providers));
        rig.openStoredChat(chat.id);
        // Waits for both sides, the store's open session and the composer's own view of it. A
        // failed ASSERT in this helper, as in makeComposer and change, leaves only the helper: the
        // test is marked failed but its body goes on.
        ASSERT_TRUE(testing::processEventsUntil(
            [&] { return rig.store().openSession() && composer->situation().hasOpenChat; }));
        testing::drainEvents();
    }
    // A composer made afresh takes the appearance and the text size in force.
    void makeComposer(std::shared_ptr<KnownProviders> providers) {
        // The former host, and with it the former composer, is gone before the new one is made, so
        // a widget pointer or reference taken earlier dangles after this call. defaults must
        // already be set, since it is dereferenced below.
        host.reset();
        host = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(host.get());
        layout->addStretch(1);
        composer = new SessionComposer(SessionComposerParts{rig.sharedStore(), rig.store().openChat(),
                                                            rig.store().chats(), rig.store().composerTyping(),
                                                            rig.store().dashboards()},
                                       *defaults, nullptr, {.providers = std::move(providers)}, host.get());
        layout->addWidget(composer);
        host->resize(720, 260);
        host->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
        testing::drainEvents();
    }
    // Needs an open chat: the optional is dereferenced unchecked.
    const Session& open() { return *rig.store().openSession(); }
    // Reads the row through a database handle of its own, so it shows what was saved, not what the
    // store holds in memory.
    std::optional<Session> storedChat() {
        return SQLiteMetadataStore::open(rig.support() / "morvane.sqlite")->loadSession(chat.id);
    }
    // Edits a copy of the open chat and sets the whole record, not just the edited fields. The
    // edit runs once; what repeats is setting the same copy until the store holds exactly that.
    void change(const std::function<void(Session&)>& edit) {
        Session record = open();
        edit(record);
        // The store may still bring in the chat as it was loaded, late on a busy machine; the
        // edit wins in the end, and holds once the store has had time to answer.
        for (int pass = 0; pass < 2; ++pass) {
            ASSERT_TRUE(testing::processEventsUntil([&] {
                if (rig.store().openSession() != record) rig.store().setOpenSession(record);
                testing::drainEvents();
                return rig.store().openSession() == record;
            }));
            // The pause comes between the passes: the first makes the edit hold, the 100 ms let a
            // late load overwrite it, and the second puts it back if that happened.
            if (pass == 0) testing::processEventsFor(std::chrono::milliseconds(100));
        }
    }
    ShipControl& ship() { return *composer->shipControl(); }
    void save(QWidget& widget, const std::string& name) {
        // Brings running slides to rest before the picture is taken. The slide tests below find
        // them finished after 412 ms in all, so 500 ms is enough.
        clock.advance(std::chrono::milliseconds(500));
        testing::saveViewPNG(widget, "SessionComposer/" + name);
    }

    // Declared ahead of the override that refers to it and of the rig and the widgets. Members are
    // destroyed in reverse order, so the clock outlives whatever still animates on it.
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    // A Control project's folder lies under the home folder: the test's own, not the user's.
    testing::ScopedHome home;
    // Declared after home, so the rig is constructed with the test's own home folder already in
    // place and destroyed before that folder is given up.
    ShellTestRig rig;
    std::unique_ptr<UserDefaults> defaults;
    Session chat;
    std::unique_ptr<QWidget> host;
    // Owned by host as a Qt child; makeComposer points it at a new object each time.
    SessionComposer* composer = nullptr;
};

TEST_F(SessionComposerShipTest, ShippingShowsOnlyForChatsThatRunOnTheirOwn) {
    openChat();
    EXPECT_FALSE(ship().isVisibleTo(composer)) << "approvals asked, outside Control: no shipping";
    ASSERT_TRUE(composer->branchLabel()->isVisibleTo(composer));
    EXPECT_FALSE(composer->skerrowLabel()->isVisibleTo(composer));
    EXPECT_EQ(composer->branchText()->text().toStdString(), "morvane/parser-fix");
    EXPECT_EQ(composer->branchLabel()->toolTip().toStdString(), "<p>Worktree: /work/trees/parser-fix</p>");

    // auto_ is what brings the control in. Clearing the branch and the worktree in the same edit
    // shows what the label falls back to: a dash for the name and a general sentence for the
    // tooltip.
    change([](Session& record) {
        record.auto_ = true;
        record.branch.reset();
        record.worktreePath.reset();
    });
    ASSERT_TRUE(testing::processEventsUntil([&] { return ship().isVisibleTo(composer); }));
    EXPECT_EQ(composer->branchText()->text().toStdString(), "\u2014");
    EXPECT_EQ(composer->branchLabel()->toolTip().toStdString(), "<p>Branch for this chat</p>");
    // Outside Control and off, the switch cannot come on; its cover explains why.
    EXPECT_FALSE(ship().toggle()->isEnabled());
    ASSERT_TRUE(ship().unavailableOverlay()->isVisibleTo(composer));
    // The cover has to lie exactly over the switch, so that its tooltip is the one found wherever
    // the pointer meets the disabled toggle.
    EXPECT_EQ(ship().unavailableOverlay()->geometry(), ship().toggle()->geometry());
    EXPECT_EQ(ship().unavailableOverlay()->toolTip().toStdString(),
              "Autoship/automerge is only available for Morvane Control projects \u2014 clone or move this "
              "project under Morvane Control to enable it.");
    EXPECT_FALSE(ship().destination()->isVisibleTo(composer));
}

// Turning auto-ship on slides the destination in from the switch, and auto-approve brings the
// whole control in the same way; each is there (or gone) for clicks at once, its picture sliding.
TEST_F(SessionComposerShipTest, TheDestinationAndTheControlSlideInAndOutWithTheirSwitches) {
    openChat([](Session& record) { record.auto_ = true; });
    // Two reveals are nested here: the ship control sits in one as its direct child, and holds the
    // destination's own. The cast depends on that parentage, hence the null check before use.
    SlideFadeReveal* control = qobject_cast<SlideFadeReveal*>(ship().parentWidget());
    SlideFadeReveal* destination = ship().destinationReveal();
    ASSERT_NE(control, nullptr);
    ASSERT_NE(destination, nullptr);
    ASSERT_TRUE(ship().isVisibleTo(composer));
    EXPECT_EQ(control->revealed(), 1) << "what a chat opens with is there at once";
    EXPECT_EQ(destination->revealed(), 0);
    // The width with no destination is the baseline: the row must grow from it as the destination
    // slides in and come back to exactly this value once it has slid out.
    const int offWidth = ship().sizeHint().width();

    change([](Session& record) { record.autoShip = true; });
    // The clock has not moved since the change, so this shows the destination is placed at once,
    // ahead of its picture.
    EXPECT_TRUE(ship().destination()->isVisibleTo(composer));
    clock.advance(std::chrono::milliseconds(112));
    testing::drainEvents();
    // 112 ms lands in the middle of the slide. The bounds are wide, so the test does not depend on
    // the exact easing curve.
    EXPECT_GT(destination->revealed(), 0.2);
    EXPECT_LT(destination->revealed(), 0.8);
    EXPECT_GT(ship().sizeHint().width(), offWidth);
    for (const bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        testing::drainEvents();
        testing::saveViewPNG(*host, std::string("SessionComposer/ship-destination-sliding-in-") +
                                        (dark ? "dark" : "light"));
    }
    clock.advance(std::chrono::milliseconds(300));
    testing::drainEvents();
    EXPECT_EQ(destination->revealed(), 1);
    const int onWidth = ship().sizeHint().width();
    EXPECT_GT(onWidth, offWidth);

    change([](Session& record) { record.autoShip = false; });
    EXPECT_FALSE(ship().destination()->isVisibleTo(composer)) << "gone for clicks at once";
    clock.advance(std::chrono::milliseconds(112));
    testing::drainEvents();
    // On the way out, visibility and picture part company: the destination already counts as
    // hidden while its reveal still draws something and the control's width is still shrinking.
    EXPECT_GT(destination->revealed(), 0);
    EXPECT_LT(ship().sizeHint().width(), onWidth);
    clock.advance(std::chrono::milliseconds(300));
    testing::drainEvents();
    EXPECT_EQ(destination->revealed(), 0);
    EXPECT_EQ(ship().sizeHint().width(), offWidth);

    // Approvals on again: the control itself slides out of the row.
    change([](Session& record) { record.auto_ = false; });
    // The same split one level up: ship() is hidden at once, while the reveal around it stays
    // visible until its slide is over.
    EXPECT_FALSE(ship().isVisibleTo(composer));
    clock.advance(std::chrono::milliseconds(112));
    testing::drainEvents();
    EXPECT_GT(control->revealed(), 0);
    EXPECT_LT(control->revealed(), 1);
    EXPECT_TRUE(control->isVisibleTo(composer)) << "its picture is still sliding";
    clock.advance(std::chrono::milliseconds(300));
    testing::drainEvents();
    EXPECT_FALSE(control->isVisibleTo(composer));

    // With reduced motion it comes back at once.
    AnimationTimer::setReducesMotion(true);
    change([](Session& record) { record.auto_ = true; });
    // The setting is static and would carry over into later tests, so it goes back as soon as the
    // change is through. The clock is not advanced after it, so a revealed value of 1 below can
    // only come from the jump.
    AnimationTimer::setReducesMotion(false);
    EXPECT_TRUE(ship().isVisibleTo(composer));
    EXPECT_EQ(control->revealed(), 1);
}

// The row slides on the values it is keyed on, however they change: opening a chat whose
// shipping differs from the one shown slides what comes and goes, as the chat's own switches
// do, and a chat that shows the same moves nothing.
TEST_F(SessionComposerShipTest, OpeningAnotherChatSlidesWhatItsSettingsBringOrTakeAway) {
    // The two switches of a chat that decide what its row shows: auto_ brings the ship control,
    // and autoShip on top of it brings the destination.
    struct Settings {
        bool auto_;
        bool autoShip;
    };
    // One move between two chats. The slide flags say which reveal must be in motion after the
    // second chat opens; the other must already rest at what "to" calls for. In the second case
    // auto_ stays true, so the control holds at 1 while the destination alone slides out.
    struct Case {
        const char* what;
        Settings from, to;
        bool controlSlides, destinationSlides;
    };
    const std::vector<Case> cases = {
        {"from approvals asked to a shipping chat", {false, false}, {true, true}, true, true},
        {"from a shipping chat to one that waits for a merge", {true, true}, {true, false}, false, true},
        {"from a chat on its own to one that asks for approvals", {true, false}, {false, false}, true, false},
        {"between two shipping chats", {true, true}, {true, true}, false, false},
    };
    const Project project = rig.storeProject("project-1", "parser");
    const auto store = [&](const std::string& id, Settings settings) {
        Session record = rig.storeChat(id, project, id, testing::finishedTurn(SessionID(id)));
        record.auto_ = settings.auto_;
        record.autoShip = settings.autoShip;
        SQLiteMetadataStore::open(rig.support() / "morvane.sqlite")->saveSession(record);
        return record.id;
    };
    // All eight chats, two for each case, are in the database before the store is built and
    // loaded, so the loop below only has to open them.
    std::vector<std::pair<SessionID, SessionID>> pairs;
    for (std::size_t i = 0; i < cases.size(); ++i)
        pairs.emplace_back(store("from-" + std::to_string(i), cases[i].from),
                           store("to-" + std::to_string(i), cases[i].to));
    rig.build();
    rig.load();
    defaults = std::make_unique<UserDefaults>(rig.settings);
    // One composer serves every case, made with no chat open. Making another inside the loop would
    // delete the two reveals whose pointers are taken below.
    makeComposer(nullptr);
    SlideFadeReveal* control = qobject_cast<SlideFadeReveal*>(ship().parentWidget());
    ASSERT_NE(control, nullptr);
    SlideFadeReveal* destination = ship().destinationReveal();
    const auto opened = [&](const SessionID& id) {
        rig.openStoredChat(id);
        return testing::processEventsUntil([&] {
            testing::drainEvents();
            // The id is part of the condition because the previous chat is still open at first and
            // would satisfy the other two by itself.
            return rig.store().openSession() && open().id == id && composer->situation().hasOpenChat;
        });
    };
    // Mid-slide, or at rest where `shown` says.
    const auto at = [](const SlideFadeReveal& reveal, bool slides, bool shown) {
        // A sliding reveal must be clear of both ends, while one at rest must be exactly 0 or 1.
        // Comparing doubles for equality works because a finished slide lands on those values.
        return slides ? reveal.revealed() > 0.05 && reveal.revealed() < 0.95
                      : reveal.revealed() == double(shown);
    };

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(opened(pairs[i].first));
        // Opening the "from" chat may itself start a slide. Letting that finish first means any
        // motion seen later belongs to the move to the "to" chat.
        clock.advance(std::chrono::milliseconds(500));
        testing::drainEvents();
        ASSERT_EQ(control->revealed(), double(c.from.auto_));
        // The destination needs both switches on. The first case starts from 0 and 0, the second
        // from 1 and 1.
        ASSERT_EQ(destination->revealed(), double(c.from.auto_ && c.from.autoShip));

        ASSERT_TRUE(opened(pairs[i].second));
        clock.advance(std::chrono::milliseconds(112));
        testing::drainEvents();
        // For the last case both flags are false, so control and destination must still read
        // exactly 1 after 112 ms: opening a chat with the same settings restarts nothing.
        EXPECT_TRUE(at(*control, c.controlSlides, c.to.auto_)) << control->revealed();
        EXPECT_TRUE(at(*destination, c.destinationSlides, c.to.auto_ && c.to.autoShip))
            << destination->revealed();
        if (i == 0)
            for (const bool dark : {false, true}) {
                testing::ScopedAppearance appearance(dark);
                testing::drainEvents();
                testing::saveViewPNG(*host, std::string("SessionComposer/ship-sliding-in-on-opening-") +
                                                (dark ? "dark" : "light"));
            }
        // Controls that arrive take clicks at once; the ones that leave are gone for them.
        EXPECT_EQ(ship().isVisibleTo(composer), c.to.auto_);
        // Clickability is checked in mid-slide, before the clock moves on, so it has to follow the
        // new chat's settings and not the progress of the picture.
        EXPECT_EQ(ship().destination()->isVisibleTo(composer), c.to.auto_ && c.to.autoShip);
        clock.advance(std::chrono::milliseconds(300));
        testing::drainEvents();
        EXPECT_EQ(control->revealed(), double(c.to.auto_));
        EXPECT_EQ(destination->revealed(), double(c.to.auto_ && c.to.autoShip));
    }
}

TEST_F(SessionComposerShipTest, AChatShippingOutsideControlCanSwitchItOffButNotOnAgain) {
    openChat([](Session& record) {
        record.auto_ = true;
        record.autoShip = true;
    });
    ASSERT_TRUE(ship().isVisibleTo(composer));
    // Outside Control the switch is enabled only because shipping is already on. The click further
    // down turns it off, and the toggle is then disabled with its cover back in place.
    ASSERT_TRUE(ship().toggle()->isEnabled());
    EXPECT_FALSE(ship().unavailableOverlay()->isVisibleTo(composer));
    ASSERT_TRUE(ship().destination()->isVisibleTo(composer));
    EXPECT_EQ(ship().destination()->title().toStdString(), "main");

    // The project's branches load as the chat opens; the project default is checked.
    ASSERT_TRUE(testing::processEventsUntil([&] { return !ship().shipBranches().empty(); }));
    QMenu& menu = *ship().destinationMenu();
    menu.popup(ship().destination()->mapToGlobal(QPoint(0, ship().destination()->height())));
    // Three actions are the least the checks need: the default row, the separator and one branch
    // at index 2.
    ASSERT_TRUE(testing::processEventsUntil([&] { return menu.isVisible() && menu.actions().size() >= 3; }));
    EXPECT_EQ(menu.actions()[0]->text().toStdString(), "Project default (main)");
    EXPECT_TRUE(menu.actions()[0]->isChecked());
    EXPECT_TRUE(menu.actions()[1]->isSeparator());
    QAction* branch = menu.actions()[2];
    EXPECT_FALSE(branch->isChecked());
    save(menu, "ship-destinations");
    // The name is copied before the trigger, so the checks that follow do not depend on the action
    // or the menu staying as they were. Whichever branch is listed first will do.
    const std::string chosen = branch->text().toStdString();
    branch->trigger();
    menu.close();
    ASSERT_TRUE(testing::processEventsUntil([&] { return open().shipBranch == chosen; }));
    // The open session shows that the choice reached the store; this one shows that it was saved
    // as well.
    EXPECT_EQ(storedChat()->shipBranch, chosen);
    ASSERT_TRUE(
        testing::processEventsUntil([&] { return ship().destination()->title().toStdString() == chosen; }));

    QTest::mouseClick(ship().toggle(), Qt::LeftButton);
    ASSERT_TRUE(testing::processEventsUntil([&] { return !open().autoShip; }));
    EXPECT_FALSE(storedChat()->autoShip);
    ASSERT_TRUE(testing::processEventsUntil([&] { return !ship().toggle()->isEnabled(); }));
    EXPECT_FALSE(ship().destination()->isVisibleTo(composer));
    EXPECT_TRUE(ship().unavailableOverlay()->isVisibleTo(composer));
}

TEST_F(SessionComposerShipTest, AControlChatSwitchesShippingOnAndNamesItsDestination) {
    // No edit is given, so the chat starts without auto_ set by this test. The wait below is for
    // the composer to turn it on by itself, which the ship control then depends on.
    openChat({}, true);
    // Opened on this computer with approvals on, a Control chat is switched to auto-approve.
    ASSERT_TRUE(testing::processEventsUntil([&] { return open().auto_; }));
    EXPECT_TRUE(storedChat()->auto_);
    ASSERT_TRUE(ship().isVisibleTo(composer));
    ASSERT_TRUE(ship().toggle()->isEnabled());
    EXPECT_FALSE(ship().unavailableOverlay()->isVisibleTo(composer));
    EXPECT_EQ(ship().toggle()->toolTip().toStdString(),
              "Autoship off: finished work waits for a manual merge.");
    EXPECT_FALSE(ship().destination()->isVisibleTo(composer));
    save(*host, "ship-off-control");

    QTest::mouseClick(ship().toggle(), Qt::LeftButton);
    ASSERT_TRUE(testing::processEventsUntil([&] { return open().autoShip; }));
    EXPECT_TRUE(storedChat()->autoShip);
    ASSERT_TRUE(testing::processEventsUntil([&] { return ship().destination()->isVisibleTo(composer); }));
    EXPECT_EQ(ship().destination()->title().toStdString(), "main");
    // The tooltip names the target branch, so it has to agree with the destination's title just
    // above.
    EXPECT_EQ(ship().toggle()->toolTip().toStdString(),
              "Autoship on: when the agent finishes, squash-merge this branch into main via the merge queue "
              "(keeps Auto on).");
    EXPECT_EQ(ship().toggle()->titleColour(), composer->runControls()->composerAccent());

    // A destination the branch list does not hold still names the target, and checks no row.
    rig.run([](std::shared_ptr<AppStore> store) -> boost::asio::awaitable<void> {
        // The store comes in as a parameter, which the coroutine frame keeps for itself; a capture
        // would live in the temporary closure instead. Setting the branch through the store stands
        // in for a choice the menu has no row for.
        co_await store->chats().setOpenSessionShipBranch(std::string("release/2.0"));
    }(rig.sharedStore()));
    ASSERT_TRUE(testing::processEventsUntil(
        [&] { return ship().destination()->title().toStdString() == "release/2.0"; }));
    QMenu& menu = *ship().destinationMenu();
    menu.popup(ship().destination()->mapToGlobal(QPoint(0, ship().destination()->height())));
    ASSERT_TRUE(testing::processEventsUntil([&] { return menu.isVisible(); }));
    // With shipBranch set, the default row must not be checked either; a check there would claim
    // the chat ships to main.
    for (QAction* action : menu.actions())
        EXPECT_FALSE(action->isChecked()) << action->text().toStdString();
    EXPECT_EQ(menu.actions()[0]->text().toStdString(), "Project default (main)");
    menu.close();
    save(*host, "ship-on-control");
}

// The Skerrow mode versions edits continuously and ships nothing: its label takes the branch's
// place and the ship control stays away even with auto-ship on.
TEST_F(SessionComposerShipTest, TheSkerrowModeShowsItsLabelAndNoShipping) {
    // The project has to be a controlled one here, since openChat runs the project edit that turns
    // skerrow on only in that case.
    openChat([](Session& record) { record.autoShip = true; }, true, nullptr,
             [](Project& project) { project.skerrow = ProjectSkerrow{.enabled = true}; });
    ASSERT_TRUE(testing::processEventsUntil([&] { return composer->skerrowLabel()->isVisibleTo(composer); }));
    EXPECT_FALSE(composer->branchLabel()->isVisibleTo(composer));
    EXPECT_EQ(
        composer->skerrowLabel()->toolTip().toStdString(),
        "<p>skerrow is on for this project \u2014 edits version continuously in a shared workspace.</p>");
    EXPECT_FALSE(ship().isVisibleTo(composer));
    save(*host, "skerrow");
}

// The model menu never offers a model whose tool cannot start: each such row carries why.
TEST_F(SessionComposerShipTest, ModelsWhoseToolCannotRunHereAreMarkedInTheMenu) {
    // With a null probe the statuses come solely from the keep() calls below, so the test decides
    // when readiness becomes known and what it says.
    auto providers = std::make_shared<KnownProviders>(nullptr);
    openChat({}, false, providers);
    QMenu& menu = *composer->runControls()->modelMenu()->menu();
    // An empty menu would let the loop below pass without checking anything.
    ASSERT_FALSE(menu.actions().empty());
    for (QAction* action : menu.actions())
        EXPECT_TRUE(action->isEnabled()) << "nothing probed yet: " << action->text().toStdString();

    // Codex is signed in here, yet every row is expected to be disabled: the models this chat's
    // menu lists all follow Claude Code's status.
    providers->keep({ProviderStatus{.backend = BackendID::claudeCode,
                                    .name = "Claude Code",
                                    .executable = "claude",
                                    .installed = true,
                                    .authenticated = false},
                     ProviderStatus{.backend = BackendID::codex,
                                    .name = "Codex",
                                    .executable = "codex",
                                    .installed = true,
                                    .authenticated = true}});
    // The menu catches up through the event loop, so the wait is on the first row; the loop then
    // holds each of the others to the same state and reason.
    ASSERT_TRUE(testing::processEventsUntil([&] { return !menu.actions()[0]->isEnabled(); }));
    for (QAction* action : menu.actions()) {
        EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
        EXPECT_TRUE(action->text().endsWith(QStringLiteral("  \u2014 Not signed in")))
            << action->text().toStdString();
    }
    menu.popup(composer->runControls()->modelMenu()->mapToGlobal(QPoint(0, 0)));
    ASSERT_TRUE(testing::processEventsUntil([&] { return menu.isVisible(); }));
    save(menu, "model-menu-not-signed-in");
    menu.close();

    // The same menu must recover when a later answer reports the tool ready, with no new composer
    // made.
    providers->keep({ProviderStatus{.backend = BackendID::claudeCode,
                                    .name = "Claude Code",
                                    .executable = "claude",
                                    .installed = true,
                                    .authenticated = true}});
    ASSERT_TRUE(testing::processEventsUntil([&] { return menu.actions()[0]->isEnabled(); }));
    // Both reasons a row can carry in these tests, "Not signed in" and "Not installed", begin with
    // this word, so neither may be left behind.
    EXPECT_FALSE(menu.actions()[0]->text().contains(QStringLiteral("Not ")));
}

TEST_F(SessionComposerShipTest, TheComposerLooksRightInEachAppearanceAndTextSize) {
    auto providers = std::make_shared<KnownProviders>(nullptr);
    openChat(
        [](Session& record) {
            // Both switches are on so that the pictures include the ship control and its
            // destination, the fullest form of the bottom row.
            record.auto_ = true;
            record.autoShip = true;
        },
        false, providers);
    for (const bool dark : {false, true})
        for (const AppTextSize size : {AppTextSize::medium, AppTextSize::xxLarge}) {
            // Two appearances by two text sizes give four looks, each saved idle, running and
            // queued. Both overrides last for one round of the loop, and the composer has to be
            // made while they are in force.
            testing::ScopedAppearance appearance(dark);
            testing::ScopedTextSize textSize(size);
            const std::string look = std::string(dark ? "dark-" : "light-") +
                                     (size == AppTextSize::medium ? "default" : "largest");
            makeComposer(providers);
            // The store keeps the chat between rounds, so from the second one on it would still be
            // running with two queued messages; the idle picture needs both undone.
            change([](Session& record) {
                record.status = SessionStatus::idle;
                record.queuedMessages.clear();
            });
            // The width stays at 720 and the height follows the content, as the largest text needs
            // more room than the fixed height makeComposer gives.
            host->adjustSize();
            host->resize(720, host->sizeHint().height());
            save(*host, "composer-idle-" + look);
            change([](Session& record) { record.status = SessionStatus::running; });
            ASSERT_TRUE(composer->interruptButton()->isVisibleTo(composer));
            save(*host, "composer-running-" + look);
            change([](Session& record) {
                record.queuedMessages = {QueuedMessage{"q1", "Also run the lexer tests", {}},
                                         QueuedMessage{"q2", "Then tidy the parser's error messages", {}}};
            });
            // The queued messages make the composer taller, so the height is taken again before
            // the picture.
            host->resize(720, host->sizeHint().height());
            save(*host, "composer-queue-" + look);
        }
    // The overrides of the last round have ended, so this composer is back to the look in force
    // outside the loop. It must be made before the menu reference below is taken, since the old
    // menu goes with the old composer.
    makeComposer(providers);

    // Neither installed nor signed in: the missing installation is the reason that must be shown,
    // ahead of the missing sign-in.
    providers->keep({ProviderStatus{.backend = BackendID::claudeCode,
                                    .name = "Claude Code",
                                    .executable = "claude",
                                    .installed = false,
                                    .authenticated = false}});
    QMenu& menu = *composer->runControls()->modelMenu()->menu();
    ASSERT_TRUE(testing::processEventsUntil([&] { return !menu.actions()[0]->isEnabled(); }));
    EXPECT_TRUE(menu.actions()[0]->text().endsWith(QStringLiteral("  \u2014 Not installed")));
    menu.popup(composer->runControls()->modelMenu()->mapToGlobal(QPoint(0, 0)));
    ASSERT_TRUE(testing::processEventsUntil([&] { return menu.isVisible(); }));
    save(menu, "model-menu-not-installed");
    menu.close();
}

} // namespace
} // namespace morvane
