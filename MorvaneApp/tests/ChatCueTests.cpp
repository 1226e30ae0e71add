// The chat cues over a recording player, a recording attention request and a hand-moved clock:
// which sound each status change plays under which settings, the alarm's loop, and the minute
// before the window is flagged.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Cues/ChatAlarm.h"
#include "Cues/ChatCues.h"
#include "Cues/ChatStatusSounds.h"
#include "Cues/CueScheduler.h"
#include "Cues/DockBounce.h"
#include "Cues/SoundPlayer.h"
#include "Cues/UserAttention.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "QtSupport/QtTestSupport.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Stands in for the audio output: `plays` keeps each sound started, in order, and the length in
// `sounds` sets the alarm's period.
class RecordingPlayer final : public SoundPlayer {
public:
    // Shared between `plays` and the caller, so a test can still read `stopped` after the code
    // under test has let go of its handle.
    struct Play final : PlayingSound {
        std::string name;
        bool stopped = false;
        void stop() override { stopped = true; }
    };

    // The sounds there are, with their lengths; none: a sound whose length is unknown.
    std::map<std::string, std::optional<std::chrono::microseconds>, std::less<>> sounds = {
        {"Funk", 500ms}, {"Pop", 80ms}, {"Submarine", 1200ms}};
    std::vector<std::shared_ptr<Play>> plays;

    // A name missing from `sounds` returns null and leaves no record, so `plays` holds only sounds
    // that really started.
    std::shared_ptr<PlayingSound> play(std::string_view name) override {
        if (!sounds.contains(name)) return nullptr;
        auto play = std::make_shared<Play>();
        play->name = std::string(name);
        plays.push_back(play);
        return play;
    }
    // Empty both for a missing sound and for one of unknown length; the two differ in `play`,
    // where only the second starts.
    std::optional<std::chrono::microseconds> duration(std::string_view name) override {
        const auto it = sounds.find(name);
        return it == sounds.end() ? std::nullopt : it->second;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& play : plays)
            out.push_back(play->name);
        return out;
    }
};

// Time moves only in `advance`, which runs each due action at its own deadline, in order.
class HandScheduler final : public CueScheduler {
public:
    // Never runs the action itself, even for a zero delay: that takes an `advance(0ms)`. The
    // returned wait owns the right to run, so a caller that drops it cancels the action.
    std::unique_ptr<CueWait> after(milliseconds delay, std::function<void()> action) override {
        requested.push_back(delay);
        auto entry = std::make_shared<Entry>(Entry{now + delay, std::move(action)});
        entries_.push_back(entry);
        return std::make_unique<Wait>(entry);
    }
    // Each round scans for the earliest live entry up to the target, then runs it after the scan,
    // because an action may add entries to the vector. The strict comparison lets equal deadlines
    // run in the order they were scheduled.
    void advance(milliseconds by) {
        const milliseconds target = now + by;
        for (;;) {
            std::shared_ptr<Entry> due;
            for (const auto& entry : entries_)
                if (entry->action && entry->deadline <= target && (!due || entry->deadline < due->deadline))
                    due = entry;
            if (!due) break;
            // Set before the action runs, so a wait it asks for counts from this deadline and not
            // from the target. That is how one `advance(6s)` can run a whole series of rings.
            now = due->deadline;
            // Taken out of the entry first: the action runs once, and it may drop its own wait
            // without destroying the function being executed.
            std::function<void()> action = std::exchange(due->action, nullptr);
            action();
        }
        now = target;
        // Entries that ran or were cancelled are removed only here, after the last scan.
        std::erase_if(entries_, [](const auto& entry) { return !entry->action; });
    }
    // Counts the actions still to come; cancelled ones are left out even before `advance` erases
    // their entries.
    std::size_t pending() const {
        return std::count_if(entries_.begin(), entries_.end(),
                             [](const auto& entry) { return bool(entry->action); });
    }

    milliseconds now{0};
    // Every delay asked for, in order, including those later cancelled; a test can tell from it
    // whether a wait was armed again.
    std::vector<milliseconds> requested;

private:
    struct Entry {
        milliseconds deadline;
        std::function<void()> action;
    };
    // Dropping the wait empties the entry's action. The reference is weak because `advance` may
    // already have erased the entry, and then there is nothing to cancel.
    struct Wait final : CueWait {
        explicit Wait(std::weak_ptr<Entry> entry) : entry(std::move(entry)) {}
        ~Wait() override {
            if (const auto held = entry.lock()) held->action = nullptr;
        }
        std::weak_ptr<Entry> entry;
    };
    std::vector<std::shared_ptr<Entry>> entries_;
};

// Numbers its requests from 1 and writes both calls into one list, so a test sees their order and
// which request a cancel belongs to.
class RecordingAttention final : public UserAttention {
public:
    Request requestCritical() override {
        calls.push_back("request " + std::to_string(++last_));
        return last_;
    }
    void cancel(Request request) override { calls.push_back("cancel " + std::to_string(request)); }

    std::vector<std::string> calls;

private:
    Request last_ = 0;
};

using Names = std::vector<std::string>;

TEST(ChatStatusSounds, EachStatusPlaysItsSoundUnlessItsSettingIsOff) {
    struct Case {
        const char* name;
        // Applied to a new, empty store, so a case that does nothing here tests the defaults.
        std::function<void(SettingsStore&)> settings;
        ChatStatusSound sound;
        Names played;
    };
    const std::vector<Case> cases = {
        {"blocked by default", [](SettingsStore&) {}, ChatStatusSound::blocked, {"Pop"}},
        {"done by default", [](SettingsStore&) {}, ChatStatusSound::done, {"Funk"}},
        {"blocked sound off",
         [](SettingsStore& s) { s.set(ChatStatusSounds::playOnBlockedKey, false); },
         ChatStatusSound::blocked,
         {}},
        {"blocked sound off leaves the done sound",
         [](SettingsStore& s) { s.set(ChatStatusSounds::playOnBlockedKey, false); },
         ChatStatusSound::done,
         {"Funk"}},
        {"done sound off",
         [](SettingsStore& s) { s.set(ChatStatusSounds::playOnDoneKey, false); },
         ChatStatusSound::done,
         {}},
        {"done sound off leaves the blocked sound",
         [](SettingsStore& s) { s.set(ChatStatusSounds::playOnDoneKey, false); },
         ChatStatusSound::blocked,
         {"Pop"}},
        {"text is no boolean",
         [](SettingsStore& s) { s.set(ChatStatusSounds::playOnBlockedKey, std::string("false")); },
         ChatStatusSound::blocked,
         {"Pop"}},
        {"a number is no boolean",
         [](SettingsStore& s) { s.set(ChatStatusSounds::playOnDoneKey, std::int64_t(0)); },
         ChatStatusSound::done,
         {"Funk"}},
    };
    for (const auto& c : cases) {
        InMemorySettingsStore settings;
        c.settings(settings);
        RecordingPlayer player;
        ChatStatusSounds::play(c.sound, settings, player);
        EXPECT_EQ(player.names(), c.played) << c.name;
    }
}

TEST(ChatStatusSounds, AMissingSoundPlaysNothing) {
    InMemorySettingsStore settings;
    RecordingPlayer player;
    // The player now returns null for "Pop"; the setting still allows the sound, so only its
    // absence keeps the list empty.
    player.sounds.erase("Pop");
    ChatStatusSounds::play(ChatStatusSound::blocked, settings, player);
    EXPECT_TRUE(player.plays.empty());
}

TEST(ChatCueSettings, ValuesThatAreNoBooleansReadAsTheDefault) {
    struct Case {
        std::string_view key;
        bool (*read)(const SettingsStore&);
        bool fallback;
    };
    const std::vector<Case> cases = {
        {ChatStatusSounds::playOnDoneKey, ChatStatusSounds::playOnDone, true},
        {ChatStatusSounds::playOnBlockedKey, ChatStatusSounds::playOnBlocked, true},
        {ChatStatusSounds::escalatingAlarmKey, ChatStatusSounds::escalatingAlarm, false},
        {DockBounce::isEnabledKey, DockBounce::isEnabled, true},
    };
    for (const auto& c : cases) {
        InMemorySettingsStore settings;
        EXPECT_EQ(c.read(settings), c.fallback) << c.key << " absent";
        // Each odd value spells the opposite of the default: for a default of true these are
        // "false", 0 and 0.0. A reader that converted them would return the wrong answer, where a
        // matching value would hide it.
        for (SettingsStore::Value odd : {SettingsStore::Value(std::string(c.fallback ? "false" : "true")),
                                         SettingsStore::Value(std::int64_t(c.fallback ? 0 : 1)),
                                         SettingsStore::Value(c.fallback ? 0.0 : 1.0)}) {
            settings.set(c.key, odd);
            EXPECT_EQ(c.read(settings), c.fallback) << c.key;
        }
        // A real boolean must win over the default, which shows that the key is read at all.
        settings.set(c.key, !c.fallback);
        EXPECT_EQ(c.read(settings), !c.fallback) << c.key << " set";
    }
}

// The alarm is declared last: it is built on the player and the clock, and goes before them.
class ChatAlarmTest : public ::testing::Test {
protected:
    void alarmOn() { settings.set(ChatStatusSounds::escalatingAlarmKey, true); }

    InMemorySettingsStore settings;
    RecordingPlayer player;
    HandScheduler clock;
    ChatAlarm alarm{player, clock};
};

TEST_F(ChatAlarmTest, StaysSilentWhileTheAlarmSettingIsAbsentAndStopsOneRinging) {
    alarm.update(true, settings);
    clock.advance(10s);
    EXPECT_FALSE(alarm.isRinging());
    EXPECT_TRUE(player.plays.empty());

    alarmOn();
    alarm.update(true, settings);
    // The first ring is scheduled with no delay, so it sounds only once the clock runs, even by
    // zero.
    clock.advance(0ms);
    ASSERT_EQ(player.names(), Names{"Submarine"});
    // The setting goes, and the next call that wants the alarm stops it instead.
    settings.remove(ChatStatusSounds::escalatingAlarmKey);
    alarm.update(true, settings);
    EXPECT_FALSE(alarm.isRinging());
    EXPECT_TRUE(player.plays.back()->stopped);
    clock.advance(10s);
    EXPECT_EQ(player.plays.size(), 1u);
}

TEST_F(ChatAlarmTest, RingsOnceAPeriodPlusTheGapAndTwoStartsMakeOneLoop) {
    alarmOn();
    alarm.update(true, settings);
    alarm.update(true, settings);
    // The second update finds the loop already running and must not schedule another ring.
    EXPECT_EQ(clock.pending(), 1u);
    clock.advance(0ms);
    EXPECT_EQ(player.names(), Names{"Submarine"});
    // The sound lasts 1200 ms and the gap is 500 ms, so the second ring is due at 1700 ms: nothing
    // at 1699, a ring one millisecond later.
    clock.advance(1699ms);
    EXPECT_EQ(player.plays.size(), 1u);
    clock.advance(1ms);
    EXPECT_EQ(player.names(), (Names{"Submarine", "Submarine"}));
    // Three more periods bring the rings at 3400, 5100 and 6800 ms, five in all, with one wait
    // still pending for the next.
    clock.advance(1700ms * 3);
    EXPECT_EQ(player.plays.size(), 5u);
    EXPECT_EQ(clock.pending(), 1u);
}

TEST_F(ChatAlarmTest, StoppingEndsTheLoopAndCutsTheSoundBeingPlayed) {
    alarmOn();
    alarm.update(true, settings);
    // Runs the rings at 0 and at 1700 ms, so the second sound is the one being cut.
    clock.advance(1700ms);
    ASSERT_EQ(player.plays.size(), 2u);
    alarm.update(false, settings);
    EXPECT_FALSE(alarm.isRinging());
    EXPECT_TRUE(player.plays.back()->stopped);
    clock.advance(1min);
    EXPECT_EQ(player.plays.size(), 2u);
    // The next ring is cancelled, not left to fire and find the alarm off.
    EXPECT_EQ(clock.pending(), 0u);

    // It can ring again afterwards.
    alarm.update(true, settings);
    clock.advance(0ms);
    EXPECT_EQ(player.plays.size(), 3u);
}

TEST_F(ChatAlarmTest, WantedAndUnwantedInOneTurnMakesNoSound) {
    alarmOn();
    alarm.update(true, settings);
    // The first ring is still only scheduled, so stopping before the clock moves cancels it
    // unheard.
    alarm.update(false, settings);
    clock.advance(1min);
    EXPECT_TRUE(player.plays.empty());
}

TEST(ChatAlarm, TheSoundsLengthSetsThePeriodWithAFallbackOfOneAndAHalfSeconds) {
    struct Case {
        const char* name;
        std::function<void(RecordingPlayer&)> sound;
        // The expected period: the sound's length, or 1500 ms if it is zero or unknown, plus the
        // 500 ms gap.
        milliseconds waits;
        std::size_t plays; // in the first 6 seconds
    };
    // A ring due exactly at 6 s counts. A period of 1700 ms rings at 0, 1700, 3400 and 5100, four
    // times; 999,001 µs rounds up to 1000 ms, so 1500 ms rings five times, the last at 6000.
    const std::vector<Case> cases = {
        {"its own length", [](RecordingPlayer&) {}, 1700ms, 4},
        {"a fraction of a millisecond is waited out",
         [](RecordingPlayer& p) { p.sounds["Submarine"] = std::chrono::microseconds(999'001); }, 1500ms, 5},
        {"length zero", [](RecordingPlayer& p) { p.sounds["Submarine"] = std::chrono::microseconds(0); },
         2000ms, 4},
        {"length unknown", [](RecordingPlayer& p) { p.sounds["Submarine"] = std::nullopt; }, 2000ms, 4},
        {"no such sound: loops silently", [](RecordingPlayer& p) { p.sounds.erase("Submarine"); }, 2000ms, 0},
    };
    for (const auto& c : cases) {
        InMemorySettingsStore settings;
        settings.set(ChatStatusSounds::escalatingAlarmKey, true);
        RecordingPlayer player;
        c.sound(player);
        HandScheduler clock;
        ChatAlarm alarm(player, clock);
        alarm.update(true, settings);
        clock.advance(6s);
        // Without a second request the loop below would compare nothing and pass.
        ASSERT_GE(clock.requested.size(), 2u) << c.name;
        EXPECT_EQ(clock.requested.front(), 0ms) << c.name;
        for (std::size_t i = 1; i < clock.requested.size(); ++i)
            EXPECT_EQ(clock.requested[i], c.waits) << c.name;
        EXPECT_EQ(player.plays.size(), c.plays) << c.name;
        // Ringing means that the loop is alive, not that a sound was heard: the missing sound
        // loops too.
        EXPECT_TRUE(alarm.isRinging()) << c.name;
    }
}

// The same arrangement as for the alarm: `bounce` comes last, so it goes before the attention and
// the clock it works on.
class DockBounceTest : public ::testing::Test {
protected:
    InMemorySettingsStore settings;
    RecordingAttention attention;
    HandScheduler clock;
    DockBounce bounce{attention, clock};
};

using Calls = std::vector<std::string>;

TEST_F(DockBounceTest, AChatAnsweredWithinTheMinuteNeverFlagsTheWindow) {
    bounce.update(true, settings);
    clock.advance(59s);
    bounce.update(false, settings);
    // Runs far past the original deadline, to show that the wait was cancelled and not just late.
    clock.advance(10min);
    EXPECT_EQ(attention.calls, Calls{});
}

TEST_F(DockBounceTest, AMinuteOfWaitingFlagsOnceUntilTheStoreStopsWanting) {
    bounce.update(true, settings);
    // One millisecond short of the minute, so the two steps pin the deadline to exactly 60 s.
    clock.advance(59'999ms);
    EXPECT_EQ(attention.calls, Calls{});
    clock.advance(1ms);
    EXPECT_EQ(attention.calls, Calls{"request 1"});

    // More waiting chats in the same episode flag nothing more.
    bounce.update(true, settings);
    clock.advance(10min);
    EXPECT_EQ(attention.calls, Calls{"request 1"});

    bounce.update(false, settings);
    EXPECT_EQ(attention.calls, (Calls{"request 1", "cancel 1"}));
    // The request is already withdrawn, so saying it again must not cancel it twice.
    bounce.update(false, settings);
    EXPECT_EQ(attention.calls, (Calls{"request 1", "cancel 1"}));

    // The next episode waits its own minute.
    bounce.update(true, settings);
    clock.advance(60s);
    EXPECT_EQ(attention.calls, (Calls{"request 1", "cancel 1", "request 2"}));
}

TEST_F(DockBounceTest, WantingAgainWhileArmedKeepsTheFirstDeadline) {
    bounce.update(true, settings);
    clock.advance(30s);
    bounce.update(true, settings);
    clock.advance(30s);
    // Armed at 0 and asked again at 30 s, the flag comes at 60 s. Had the second call armed it
    // anew, it would come at 90 s, and `requested` would hold two delays.
    EXPECT_EQ(attention.calls, Calls{"request 1"});
    EXPECT_EQ(clock.requested.size(), 1u);
}

TEST_F(DockBounceTest, WithTheSettingOffNothingIsArmedButAnOutstandingRequestIsStillWithdrawn) {
    settings.set(DockBounce::isEnabledKey, false);
    bounce.update(true, settings);
    clock.advance(2min);
    EXPECT_EQ(attention.calls, Calls{});
    // The setting is checked when arming, so no wait is left that would have to check it later.
    EXPECT_EQ(clock.pending(), 0u);

    settings.set(DockBounce::isEnabledKey, true);
    bounce.update(true, settings);
    clock.advance(60s);
    // Turned off while a request is outstanding: the update that follows must still cancel it, or
    // the window would stay flagged.
    settings.set(DockBounce::isEnabledKey, false);
    bounce.update(false, settings);
    EXPECT_EQ(attention.calls, (Calls{"request 1", "cancel 1"}));

    // A wait armed before the setting went off is cancelled too.
    settings.set(DockBounce::isEnabledKey, true);
    bounce.update(true, settings);
    settings.set(DockBounce::isEnabledKey, false);
    // Here nothing has been requested yet, so the wait is dropped and the list of calls stays as
    // it was.
    bounce.update(false, settings);
    clock.advance(2min);
    EXPECT_EQ(attention.calls, (Calls{"request 1", "cancel 1"}));
}

// The hooks as the application installs them, driven by the store's own cue decisions.
TEST(ChatCueHooks, TheStoresCuesReachThePlayerTheAlarmAndTheAttentionRequest) {
    testing::ensureQtApplication();
    InMemorySettingsStore settings;
    UserDefaults defaults(settings);
    RecordingPlayer player;
    HandScheduler clock;
    RecordingAttention attention;
    ChatAlarm alarm(player, clock);
    DockBounce bounce(attention, clock);

    AppStore::Arguments arguments;
    arguments.transcriptsDir = "/nonexistent/Morvane/sessions";
    arguments.now = [] { return Date::fromReferenceSeconds(1000); };
    auto store = AppStore::create(testing::qtMainExecutor(), settings, std::move(arguments));
    installChatCueHooks(*store, defaults, player, alarm, bounce);
    // Set after the hooks are in: they read it when called.
    defaults.set(ChatStatusSounds::escalatingAlarmKey, true);

    SessionSummary row;
    row.id = SessionID("chat-1");
    row.status = SessionStatus::running;
    // The same row goes through its statuses one by one; the first, running, plays nothing.
    store->chats().announceChatCue(row);
    row.status = SessionStatus::awaitingApproval;
    store->chats().announceChatCue(row);
    // Only the blocked sound so far: the alarm's first ring waits for the clock to move.
    EXPECT_EQ(player.names(), Names{"Pop"});
    // Brings the flag at its deadline of exactly 60 s, and on the way the alarm's rings every 1700
    // ms.
    clock.advance(60s);
    EXPECT_TRUE(alarm.isRinging());
    EXPECT_EQ(attention.calls, Calls{"request 1"});
    // Counts the "Pop" as well, so more than one play means that the alarm has rung.
    const std::size_t rings = player.plays.size();
    EXPECT_GT(rings, 1u);

    // The user answers: the alarm stops at once and the flag is withdrawn; then the chat
    // finishes.
    row.status = SessionStatus::running;
    store->chats().announceChatCue(row);
    EXPECT_FALSE(alarm.isRinging());
    EXPECT_TRUE(player.plays.back()->stopped);
    EXPECT_EQ(attention.calls, (Calls{"request 1", "cancel 1"}));
    row.status = SessionStatus::finished;
    store->chats().announceChatCue(row);
    clock.advance(1min);
    // Exactly one more play in the minute after the answer: going back to running makes no sound,
    // and the alarm does not ring again.
    ASSERT_EQ(player.plays.size(), rings + 1);
    EXPECT_EQ(player.plays.back()->name, "Funk");
}

// The application's scheduler, on the Qt loop.
TEST(CueScheduler, QtTimersFireOnceAndNotAfterTheirWaitIsDropped) {
    testing::ensureQtApplication();
    CueScheduler& scheduler = CueScheduler::application();
    int dropped = 0, kept = 0, selfDropping = 0;
    std::unique_ptr<CueWait> droppedWait = scheduler.after(1ms, [&] { ++dropped; });
    // Declared apart from its assignment, since the action refers to the variable in order to drop
    // the wait from inside itself.
    std::unique_ptr<CueWait> selfWait;
    selfWait = scheduler.after(1ms, [&] {
        ++selfDropping;
        selfWait.reset();
    });
    std::unique_ptr<CueWait> keptWait = scheduler.after(20ms, [&] { ++kept; });
    // Dropped before the event loop has run, so its timer cannot have fired yet.
    droppedWait.reset();
    // Waits for both remaining actions, whichever comes first; the dropped one is judged only at
    // the end.
    ASSERT_TRUE(testing::processEventsUntil([&] { return kept == 1 && selfDropping == 1; }));
    // A later wait, so that a second firing of the first two would have shown by its end.
    int later = 0;
    std::unique_ptr<CueWait> laterWait = scheduler.after(20ms, [&] { ++later; });
    ASSERT_TRUE(testing::processEventsUntil([&] { return later == 1; }));
    // Checked only after the later wait has fired, which gives a dropped or repeated timer 20 ms
    // more to show itself.
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(selfDropping, 1);
}

} // namespace
} // namespace morvane
