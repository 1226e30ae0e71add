/*
 * Keeps guest state in one GuestWorld that two fakes work on: the manager, which boots, resumes,
 * suspends and stops guests, and the engine it hands out, which answers state queries, runs
 * commands and drains spools. A guest's state is the combination of sets its name is in, so no
 * virtual machine is involved and a transition is a few inserts and erases. A test sets the
 * starting state and the scripts, lets the backend make its calls, then reads the log and the
 * recorded specs. A scripted restore failure travels from nextRestoreFailure to
 * pendingRestoreFailure when a paused guest is brought back, and takeRestoreFailure then hands it
 * out once.
 */
#pragma once

// A guest runtime that keeps its guests as a few sets and does what the test scripts: the
// states a chat's guest can be in (absent, running, paused in memory, suspended to disk,
// stopped with its disk kept), boots that fail, saved states that fail to restore, command and
// action results, and the shell events a guest spooled. Every call is logged in order.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Guests/MacVMManager.h"

namespace morvane::testing {

// The guests' shared state, behind one mutex: the calls come from the backend's strand while
// the test reads and scripts from its own thread.
struct GuestWorld {
    // Not recursive: add and the set functions below take it themselves, so a caller must not hold
    // it when calling them. The script functions are called without it, so set them before the
    // call that uses them starts.
    std::mutex mutex;
    std::set<std::string> live;   // running, paused or not
    // A name here and in `live` is paused in memory; here but not in `live`, it is suspended to
    // disk.
    std::set<std::string> paused; // paused in memory or suspended to disk
    std::set<std::string> disks;  // a guest bundle is kept
    std::vector<std::string> log;
    // Each spec passed to ensureRunning, in call order, including those whose boot then raised.
    std::vector<MacVMSpec> specs;
    std::map<std::string, std::vector<JSONValue>> spools;

    // What the next boot, resume or command does.
    std::function<void()> bootFailure;                // raises instead of booting
    // Stays set until a guest in `paused` is brought back; booting a guest that is not paused
    // leaves it in place.
    std::optional<std::string> nextRestoreFailure;    // the next boot or resume of a saved state fails
    // One slot for the whole world, not one per guest: a second failure overwrites a first that
    // was not taken.
    std::optional<std::string> pendingRestoreFailure; // what takeRestoreFailure hands out
    std::function<MacVMRunResult(const std::string& command)> runScript = [](const std::string&) {
        return MacVMRunResult{0, "out", "err"};
    };
    // Awaited by a command before it answers.
    std::function<boost::asio::awaitable<void>(const std::string& command)> beforeRun;
    std::function<MacVMComputerResult(const MacVMComputerAction&)> actionScript =
        [](const MacVMComputerAction& a) {
            return MacVMComputerResult{"IMG-" + a.action, "did " + a.action};
        };

    void add(std::string line) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(line));
    }
    // Empties the log as it reads it, so the next call returns only the lines added since.
    std::vector<std::string> takeLog() {
        std::lock_guard lock(mutex);
        return std::exchange(log, {});
    }
    void setRunning(const std::string& name) {
        std::lock_guard lock(mutex);
        live.insert(name);
        disks.insert(name);
        paused.erase(name);
    }
    void setSuspendedToDisk(const std::string& name) {
        std::lock_guard lock(mutex);
        live.erase(name);
        disks.insert(name);
        paused.insert(name);
    }
    void setStopped(const std::string& name) {
        std::lock_guard lock(mutex);
        live.erase(name);
        paused.erase(name);
        disks.insert(name);
    }
};

class ScriptedGuestRuntimeEngine final : public MacVMEngine {
public:
    explicit ScriptedGuestRuntimeEngine(GuestWorld& world) : world_(world) {}

    // The eviction and base-recipe hooks do nothing and leave no log line; the three state queries
    // below are not logged either.
    boost::asio::awaitable<void> setEvictionRanker(EvictionRanker) override { co_return; }
    boost::asio::awaitable<BaseRecipeCheck> reprovisionStaleBaseIfNeeded(MacVMBase) override {
        co_return BaseRecipeCheck{};
    }
    boost::asio::awaitable<bool> isLive(std::string name) override {
        std::lock_guard lock(world_.mutex);
        co_return world_.live.contains(name);
    }
    boost::asio::awaitable<bool> isPaused(std::string name) override {
        std::lock_guard lock(world_.mutex);
        co_return world_.paused.contains(name);
    }
    boost::asio::awaitable<bool> vmExists(std::string name) override {
        std::lock_guard lock(world_.mutex);
        // A guest suspended to disk or stopped is not in `live`, so its kept disk is what makes it
        // exist.
        co_return world_.live.contains(name) || world_.disks.contains(name);
    }
    boost::asio::awaitable<MacVMRunResult> run(std::string name, std::string command,
                                               std::optional<std::string> workdir,
                                               std::map<std::string, std::string> env, bool tap,
                                               std::optional<std::uint64_t> timeoutNanos) override {
        // The "engine." prefix tells this path from the manager's run in the log. Of the
        // environment only the number of variables is logged, and beforeRun is not awaited here.
        world_.add("engine.run " + name + " | " + command + " | " + workdir.value_or("-") + " | env " +
                   std::to_string(env.size()) + " | tap " + (tap ? "yes" : "no") + " | timeout " +
                   (timeoutNanos ? std::to_string(*timeoutNanos) : "-"));
        co_return world_.runScript(command);
    }
    boost::asio::awaitable<std::vector<JSONValue>> drainShellEvents(std::string name) override {
        // Logged before the lock is taken, because add locks the same mutex.
        world_.add("drain " + name);
        std::lock_guard lock(world_.mutex);
        // The spool is emptied as it is handed over, so a second drain returns nothing; a name
        // without a spool gives an empty list.
        co_return std::exchange(world_.spools[name], {});
    }

private:
    GuestWorld& world_;
};

class ScriptedGuestRuntime final : public MacVMManager {
public:
    ScriptedGuestRuntime() : engine_(std::make_shared<ScriptedGuestRuntimeEngine>(world)) {}

    GuestWorld world;

    std::shared_ptr<MacVMEngine> engine() override { return engine_; }
    boost::asio::awaitable<void> reconcile(std::vector<SessionID>) override { co_return; }
    boost::asio::awaitable<std::optional<std::string>> teardown(SessionID, bool) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> suspendIfIdle(SessionID) override { co_return; }
    boost::asio::awaitable<void> stop(std::string name) override {
        world.add("stop " + name);
        std::lock_guard lock(world.mutex);
        // The disk entry is left alone, so a guest that had one still exists after the stop.
        world.live.erase(name);
        world.paused.erase(name);
        co_return;
    }

    boost::asio::awaitable<MacVMGuest> ensureRunning(MacVMSpec spec) override {
        world.add("ensureRunning " + spec.name);
        {
            std::lock_guard lock(world.mutex);
            world.specs.push_back(spec);
        }
        // A raise here leaves the guest's sets and a scripted restore failure untouched, though
        // the call and its spec are already recorded.
        if (world.bootFailure) world.bootFailure();
        // Must precede setRunning, which takes the name out of `paused`; the other way round,
        // bringBack would never see a saved state and the scripted failure would not be reported.
        bringBack(spec.name);
        world.setRunning(spec.name);
        co_return MacVMGuest{spec.name, "192.168.64.2"};
    }
    boost::asio::awaitable<void> finishBookkeeping(std::string name) override {
        world.add("finishBookkeeping " + name);
        co_return;
    }
    boost::asio::awaitable<void> finished(std::string name) override {
        world.add("finished " + name);
        co_return;
    }
    // The name is ignored, and the reason is cleared as it is returned, so a second call gives
    // nothing.
    boost::asio::awaitable<std::optional<std::string>> takeRestoreFailure(std::string) override {
        std::lock_guard lock(world.mutex);
        co_return std::exchange(world.pendingRestoreFailure, std::nullopt);
    }
    boost::asio::awaitable<MacVMRunResult> run(std::string name, std::string command,
                                               std::optional<std::string> workdir,
                                               std::map<std::string, std::string> env,
                                               std::optional<std::uint64_t> timeoutNanos,
                                               bool asBackgroundWork) override {
        // For example, command "ls" on guest "g" with no workdir, variables or timeout, in the
        // foreground, logs "run g | ls | - | env 0 | timeout - | background no".
        world.add("run " + name + " | " + command + " | " + workdir.value_or("-") + " | env " +
                  std::to_string(env.size()) + " | timeout " +
                  (timeoutNanos ? std::to_string(*timeoutNanos) : "-") + " | background " +
                  (asBackgroundWork ? "yes" : "no"));
        // Awaited with no lock held, so a test can keep a command pending here and still read the
        // log or change guest states.
        if (world.beforeRun) co_await world.beforeRun(command);
        co_return world.runScript(command);
    }
    boost::asio::awaitable<MacVMComputerResult> performComputerAction(std::string name,
                                                                      MacVMComputerAction action) override {
        world.add("action " + name + " " + action.action +
                  (action.x ? " x" + std::to_string(*action.x) : "") +
                  (action.text ? " text " + *action.text : ""));
        co_return world.actionScript(action);
    }
    boost::asio::awaitable<void> markComputerActivity(std::string name) override {
        world.add("activity " + name);
        co_return;
    }
    boost::asio::awaitable<bool> suspend(std::string name) override {
        world.add("suspend " + name);
        std::lock_guard lock(world.mutex);
        // Refuses a guest that is not live or is already paused, in memory or on disk, and changes
        // nothing.
        if (!world.live.contains(name) || world.paused.contains(name)) co_return false;
        world.live.erase(name);
        world.paused.insert(name);
        co_return true;
    }
    boost::asio::awaitable<bool> resume(std::string name) override {
        world.add("resume " + name);
        {
            std::lock_guard lock(world.mutex);
            // Without a saved state nothing is brought back, and a scripted restore failure waits
            // for a later call.
            if (!world.paused.contains(name)) co_return false;
        }
        // A scripted failure does not change the result: the guest still ends up running and the
        // call answers true, with the reason left to be taken.
        bringBack(name);
        world.setRunning(name);
        co_return true;
    }
    boost::asio::awaitable<void> restart(std::string name) override {
        world.add("restart " + name);
        // Skips bringBack, so restarting a paused guest drops its saved state without using up a
        // scripted restore failure.
        world.setRunning(name);
        co_return;
    }
    boost::asio::awaitable<bool> remove(std::string name) override {
        world.add("remove " + name);
        std::lock_guard lock(world.mutex);
        // Both erases run, and their counts are summed: a running guest with a disk gives 2, a
        // stopped one 1, and a repeated remove 0, which answers false.
        const bool existed = world.live.erase(name) + world.disks.erase(name) > 0;
        world.paused.erase(name);
        co_return existed;
    }

private:
    // A saved state that fails to restore leaves its reason for takeRestoreFailure.
    void bringBack(const std::string& name) {
        std::lock_guard lock(world.mutex);
        if (world.paused.contains(name) && world.nextRestoreFailure)
            world.pendingRestoreFailure = std::exchange(world.nextRestoreFailure, std::nullopt);
    }

    // Refers to `world`, which is declared earlier and is therefore built before the engine and
    // destroyed after this pointer. Anyone who keeps the pointer from engine() must not use it
    // after the runtime is gone.
    std::shared_ptr<ScriptedGuestRuntimeEngine> engine_;
};

} // namespace morvane::testing
