// The lock contention banner as the user meets it: alone with one and with several holders, a
// deadlock, a wait without holders; and under the open chat's transcript, following the store's
// lock waits, with its release buttons taking every lock of the holder they name.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/LockContentionBannerRules.h"
#include "MorvaneAppRules/ObservedSettingsStore.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Platform/Log.h"
#include "QtSupport/CardTestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "SessionDetailView/LockContentionBanner.h"
#include "SessionDetailView/LockContentionBannerRowKind.h"
#include "SessionDetailView/SessionDetailView.h"
#include "SessionDetailView/TranscriptScrollClock.h"
#include "TranscriptList/TranscriptListView.h"

namespace morvane {
namespace {

namespace bannerRules = LockContentionBannerRules;
using Holder = LockContentionBanner::LockWaitInfo::Holder;
using testing::ShellTestRig;

// The start of the wait is a fixed date, so a wait built here is the same in every run.
LockContentionBanner::LockWaitInfo lockWait(std::vector<std::string> files, std::vector<Holder> holders) {
    LockContentionBanner::LockWaitInfo wait;
    wait.files = std::move(files);
    wait.holders = std::move(holders);
    wait.since = Date::fromReferenceSeconds(700000000);
    return wait;
}

AppPalette standardPalette() {
    return AppPalette::make(ColorVisionMode::standard, false);
}

// The texts keep the order of releaseButtons(), which the test below expects to be the order of
// the holders.
std::vector<std::string> buttonTexts(const LockContentionBanner& banner) {
    std::vector<std::string> texts;
    for (const QPushButton* button : banner.releaseButtons())
        texts.push_back(button->text().toStdString());
    return texts;
}

class LockContentionBannerTest : public testing::CardTest {};

TEST_F(LockContentionBannerTest, EachHolderGetsAButtonThatReleasesThatHolder) {
    std::vector<std::string> released;
    // The handler notes only the session ID it is given, in the order of the presses.
    LockContentionBanner banner(
        standardPalette(), [&](const Holder& holder) { released.push_back(holder.sessionID.rawValue()); });
    // Five files are more than the sentence lists: the first three are named and the other two
    // become "+2 more". The second title holds quotes of its own, which must come through
    // unchanged inside the curly ones.
    banner.setWait(lockWait({"src/a.c", "src/b.c", "src/c.c", "src/d.c", "src/e.c"},
                            {{SessionID("alpha"), "Alpha"}, {SessionID("beta"), "Say \"hi\""}}),
                   false);
    testing::layOutAtWidth(banner, 640);
    EXPECT_EQ(banner.titleLabel()->text().toStdString(), bannerRules::waitingTitle);
    EXPECT_EQ(
        banner.explanationLabel()->text().toStdString(),
        "src/a.c, src/b.c, src/c.c, +2 more is held by \u201cAlpha\u201d, \u201cSay \"hi\"\u201d. This chat "
        "resumes automatically when that work lands.");
    // Chat titles are free text. Left to detect the format itself, a QLabel could take a title
    // with tags in it for rich text.
    EXPECT_EQ(banner.explanationLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(buttonTexts(banner), (std::vector<std::string>{"Release \u201cAlpha\u201d\u2019s locks",
                                                             "Release \u201cSay \"hi\"\u201d\u2019s locks"}));
    for (const QPushButton* button : banner.releaseButtons()) {
        EXPECT_TRUE(button->isVisible());
        EXPECT_EQ(button->toolTip().toStdString(), bannerRules::releaseHelp);
    }
    // Pressed in reverse order, so the recorded "beta", "alpha" shows that each button is tied to
    // its own holder and not to the order of the presses.
    QTest::mouseClick(banner.releaseButtons()[1], Qt::LeftButton);
    QTest::mouseClick(banner.releaseButtons()[0], Qt::LeftButton);
    EXPECT_EQ(released, (std::vector<std::string>{"beta", "alpha"}));

    // A wait without holders names "another active chat" and offers nothing to press.
    banner.setWait(lockWait({"README"}, {}), false);
    testing::layOutAtWidth(banner, 640);
    EXPECT_TRUE(banner.releaseButtons().empty());
    EXPECT_EQ(banner.explanationLabel()->text().toStdString(),
              "README is held by another active chat. This chat resumes automatically when that work lands.");
    // findChildren also returns buttons that releaseButtons() no longer lists. One left from the
    // two-holder wait may still exist as a child, but it must not show.
    for (const QPushButton* button : banner.findChildren<QPushButton*>())
        EXPECT_FALSE(button->isVisible()) << button->text().toStdString();
    // Heights are whole pixels, so less than the wanted height plus one means at most the wanted
    // height: the banner keeps no room for the buttons that went away.
    EXPECT_LT(banner.height(), banner.heightForWidth(640) + 1);
}

TEST_F(LockContentionBannerTest, PicturesOfAWaitWithOneAndWithSeveralHoldersAndOfADeadlock) {
    struct Case {
        const char* name;
        LockContentionBanner::LockWaitInfo wait;
        bool deadlocked;
    };
    const Case cases[] = {
        {"one-holder", lockWait({"src/lexer.c"}, {{SessionID("a"), "Tidy the lexer"}}), false},
        {"several-holders",
         lockWait({"src/lexer.c", "src/parser.c", "src/token.h", "docs/grammar.md"},
                  {{SessionID("a"), "Tidy the lexer"},
                   {SessionID("b"), "Speed up the parser"},
                   {SessionID("c"), "Document the grammar"}}),
         false},
        {"deadlocked", lockWait({"src/lexer.c", "src/parser.c"}, {{SessionID("a"), "Tidy the lexer"}}), true},
        {"no-holders", lockWait({"README"}, {}), false},
    };
    for (const Case& c : cases) {
        testing::saveCardPictures(
            std::string("LockContentionBanner/") + c.name,
            [&] {
                // Each call makes a new banner and hands it over. The release handler is null
                // because nothing is pressed in these pictures.
                auto banner = std::make_unique<LockContentionBanner>(standardPalette(), nullptr);
                banner->setWait(c.wait, c.deadlocked);
                return banner;
            },
            640);
        auto banner = std::make_unique<LockContentionBanner>(standardPalette(), nullptr);
        banner->setWait(c.wait, c.deadlocked);
        // The tint follows the deadlock flag alone: of the four cases only "deadlocked" expects
        // attention, and a wait without holders is still primary.
        EXPECT_EQ(banner->content().tint,
                  c.deadlocked ? bannerRules::Tint::attention : bannerRules::Tint::primary)
            << c.name;
    }
}

// Puts the banner in a real SessionDetailView over the rig's store. chat-1 is the chat that is
// opened and waits; chat-2 is the other chat, named as the holder. Waits are written straight into
// the lock state, so no file is really locked.
class LockBannerInDetailTest : public ::testing::Test {
protected:
    void SetUp() override {
        const Project project = rig.storeProject("project-1", "parser");
        chat = rig.storeChat("chat-1", project, "Why the parser test fails",
                             testing::finishedTurn(SessionID("chat-1")));
        rig.storeChat("chat-2", project, "Tidy the lexer", testing::finishedTurn(SessionID("chat-2")));
        rig.build();
        rig.load();
        defaults = std::make_unique<UserDefaults>(observed);
    }
    // The view goes first because it was built from the store's parts, which the rig is about to
    // tear down.
    void TearDown() override {
        view.reset();
        rig.tearDown();
    }
    void makeView() {
        view = std::make_unique<SessionDetailView>(
            SessionDetailParts{rig.sharedStore(), rig.store().openChat(), rig.store().fileLocks(),
                               rig.store().shipping(), rig.store().chats(), rig.store().composerTyping(),
                               rig.store().dashboards()},
            *defaults);
        // Scrolling runs on the manual clock, so it moves when the test advances the time and not
        // with the speed of the machine.
        view->setScrollClock(std::make_shared<AnimationTimerScrollClock>(&clock));
        view->resize(960, 640);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        rig.openStoredChat(chat.id);
        // The tests recognise the banner as the last row, so the transcript has to be settled
        // first: the right chat open, its summary there and no longer being written, and at least
        // five rows in the list.
        ASSERT_TRUE(testing::processEventsUntil([&] {
            const std::optional<Session>& shown = rig.store().openSession();
            return shown && shown->id == chat.id && shown->summary && !rig.store().openChat().summarizing() &&
                   list().count() >= 5;
        }));
        // Time on the manual clock passes only when it is advanced; this step carries on what
        // opening the chat set in motion.
        clock.advance(std::chrono::milliseconds(450));
        testing::drainEvents();
    }
    // Replaces the whole map of waits. With nullopt the map is empty, so no chat waits any longer,
    // whatever was set before.
    void setWait(std::optional<LockContentionBanner::LockWaitInfo> wait) {
        std::map<SessionID, AppStore::LockWaitInfo> waits;
        if (wait) waits[chat.id] = *wait;
        rig.store().fileLocks().stateForTesting().setLockWaits(waits);
        testing::drainEvents();
    }

    TranscriptListView& list() const { return *view->transcript(); }
    // An empty list gives an empty ID, which avoids asking for row -1.
    std::string lastRowID() const { return list().count() ? list().row(list().count() - 1).id : ""; }
    // Returns the banner only if its row is the last one. It scrolls to the end first, so that the
    // row is in view when its widget is asked for. Null can therefore mean no banner row, or a row
    // whose widget is missing or of another type.
    LockContentionBanner* banner() const {
        if (lastRowID() != LockContentionBannerRowKind::rowID) return nullptr;
        list().scrollToEnd();
        testing::drainEvents();
        return dynamic_cast<LockContentionBanner*>(list().widgetForRow(list().count() - 1));
    }

    // The order of these members matters: the override is built from the clock and is in place
    // before the rig and the view exist, and members are destroyed in reverse, so both outlive
    // them.
    ManualAnimationTimer clock;
    AnimationTimer::Override timers{clock};
    ShellTestRig rig;
    ObservedSettingsStore observed{rig.settings};
    std::unique_ptr<UserDefaults> defaults;
    Session chat;
    std::unique_ptr<SessionDetailView> view;
};

TEST_F(LockBannerInDetailTest, TheBannerFollowsTheOpenChatsWaitAndItsButtonReleasesTheHolder) {
    makeView();
    EXPECT_EQ(banner(), nullptr) << "no wait, no banner";
    // Another chat's wait is not this chat's.
    rig.store().fileLocks().stateForTesting().setLockWaits(
        {{SessionID("chat-2"), lockWait({"src/a.c"}, {})}});
    testing::drainEvents();
    EXPECT_NE(lastRowID(), LockContentionBannerRowKind::rowID);

    setWait(lockWait({"src/lexer.c", "src/token.h"}, {{SessionID("chat-2"), "Tidy the lexer"}}));
    LockContentionBanner* shown = banner();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->titleLabel()->text().toStdString(), bannerRules::waitingTitle);
    ASSERT_EQ(shown->releaseButtons().size(), 1u);
    for (const bool dark : {false, true}) {
        // The appearance lasts for one pass of the loop, so the steps after the pictures run
        // without it.
        testing::ScopedAppearance appearance(dark);
        testing::drainEvents();
        testing::saveViewPNG(*view,
                             std::string("LockContentionBanner/in-detail-") + (dark ? "dark" : "light"));
    }

    {
        CapturedLog log;
        // The banner is looked up again instead of using `shown`, since the appearance changes may
        // have replaced the row's widget.
        QTest::mouseClick(banner()->releaseButtons()[0], Qt::LeftButton);
        // The waits are only written state, so there is no lock whose release could be observed.
        // The log line shows which session the button passed on, and it may take some turns of the
        // event loop to appear.
        ASSERT_TRUE(testing::processEventsUntil([&] {
            for (const LogRecord& record : log.records())
                if (record.message == "LOCKTRACE manual releaseAll session=chat-2") return true;
            return false;
        })) << "the holder's locks, not the open chat's";
    }
    testing::drainEvents();
    EXPECT_NE(banner(), nullptr) << "the banner stays until the store drops the wait";

    // A deadlock is kept apart from the waits: the wait set above still stands, and only the title
    // changes.
    rig.store().fileLocks().stateForTesting().setDeadlockedSessions({chat.id});
    testing::drainEvents();
    ASSERT_NE(banner(), nullptr);
    EXPECT_EQ(banner()->titleLabel()->text().toStdString(), bannerRules::deadlockedTitle);

    // A chat of another computer gets no banner and no release.
    rig.store().setOpenHostID(std::string("other-host"));
    testing::drainEvents();
    EXPECT_EQ(banner(), nullptr);
    rig.store().setOpenHostID(std::nullopt);
    testing::drainEvents();
    // No wait was set again, so the banner returns from the one still stored: the other host only
    // hid it.
    EXPECT_NE(banner(), nullptr);

    setWait(std::nullopt);
    EXPECT_EQ(banner(), nullptr);
}

TEST_F(LockBannerInDetailTest, WhileTheChatWorksTheBannerComesAfterTheWorkingLine) {
    makeView();
    // A copy of the open session is changed and stored back. The dereference relies on makeView
    // having opened the chat.
    Session record = *rig.store().openSession();
    record.status = SessionStatus::running;
    rig.store().setOpenSession(record);
    setWait(lockWait({"src/lexer.c"}, {{SessionID("chat-2"), "Tidy the lexer"}}));
    // With fewer than two rows the index count - 2 would be negative. In a list of 7 rows the
    // working line is row 5 and the banner row 6.
    ASSERT_GE(list().count(), 2);
    EXPECT_EQ(list().row(list().count() - 2).id, "morvane.working-indicator");
    EXPECT_EQ(lastRowID(), LockContentionBannerRowKind::rowID);
}

} // namespace
} // namespace morvane
