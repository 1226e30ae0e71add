/*
 * The constructor brings up the daemon and then the mock, polling until each can be used, and
 * records a reason instead of throwing when one does not come up. Tests check ready() first and
 * can report failure(). The sending methods run gdbus through the shell, block until it exits and
 * return whether it succeeded.
 */
#pragma once

// logind as python-dbusmock's template on a private bus of its own: a dbus-daemon listening on a
// socket in a temporary folder, the mock on it, and gdbus to send signals as logind (through the
// mock) or as any other client. Both processes end with the object.

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Support/ChildStop.h"
#include "Support/TempDir.h"

extern char** environ;

namespace morvane::testing {

class LogindMockBus {
public:
    LogindMockBus() {
        address_ = "unix:path=" + (dir_.path / "bus").string();
        // With --nofork the daemon stays the very process whose pid is kept here; if it forked
        // into the background, the destructor would stop the wrong one.
        daemon_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_}, {});
        // The socket file appears once the daemon has bound its address. A daemon that starts but
        // exits early is caught by the wait running out.
        if (daemon_ < 0 || !waitFor([&] { return std::filesystem::exists(dir_.path / "bus"); })) {
            failure_ = "dbus-daemon could not be started (install the dbus package)";
            return;
        }
        // The mock's --session bus is whatever this variable names, which keeps it off the user's
        // real session bus.
        mock_ = spawn({"/usr/bin/python3", "-m", "dbusmock", "--session", "--template", "logind"},
                      {"DBUS_SESSION_BUS_ADDRESS=" + address_});
        // A running process is not enough: calls to logind work only once the mock owns the name.
        if (mock_ < 0 || !waitFor([&] { return logindOwned(); })) {
            failure_ =
                "python3-dbusmock's logind did not appear on the private bus (install python3-dbusmock)";
            return;
        }
        ready_ = true;
    }
    ~LogindMockBus() {
        // The mock goes first, while its bus is still up.
        for (pid_t pid : {mock_, daemon_})
            stopChild(pid);
    }
    // A copy's destructor would stop the same two processes again.
    LogindMockBus(const LogindMockBus&) = delete;
    LogindMockBus& operator=(const LogindMockBus&) = delete;

    bool ready() const { return ready_; }
    const std::string& failure() const { return failure_; }
    const std::string& address() const { return address_; }

    // PrepareForSleep sent by logind itself (the mock's connection owns its name).
    bool emitAsLogind(bool starting) const {
        // EmitSignal takes the arguments as an array of variants, here [<true>] or [<false>] for
        // signature b. The double quotes keep the shell from reading < and > as redirections.
        return gdbus("call --dest org.freedesktop.login1 --object-path /org/freedesktop/login1 "
                     "--method org.freedesktop.DBus.Mock.EmitSignal org.freedesktop.login1.Manager "
                     "PrepareForSleep b \"[<" +
                     std::string(starting ? "true" : "false") + ">]\"");
    }
    // The same signal, path and interface from a client that is not logind.
    bool emitAsOther(bool starting) const {
        // gdbus emits from its own connection, so only the sender tells this signal from logind's.
        return gdbus("emit --object-path /org/freedesktop/login1 --signal "
                     "org.freedesktop.login1.Manager.PrepareForSleep " +
                     std::string(starting ? "true" : "false"));
    }

    // A session of logind's with id `id` (its object /org/freedesktop/login1/session/<id>).
    bool addSession(const std::string& id) const {
        // After the id come the seat, user id, user name and whether the session is active. The id
        // ends an object path, so it may hold only letters, digits and underscores.
        return gdbus("call --dest org.freedesktop.login1 --object-path /org/freedesktop/login1 "
                     "--method org.freedesktop.DBus.Mock.AddSession " +
                     id + " seat0 1000 morvane true");
    }
    // The session's LockedHint set through logind, which announces the change itself.
    bool setLockedHintAsLogind(const std::string& id, bool locked) const {
        // The object at this path must exist already, so call addSession() with the same id first.
        return gdbus("call --dest org.freedesktop.login1 --object-path /org/freedesktop/login1/session/" +
                     id + " --method org.freedesktop.login1.Session.SetLockedHint " +
                     (locked ? "true" : "false"));
    }
    // The same change announced, on the session's path, by a client that is not logind.
    bool emitLockedHintAsOther(const std::string& id, bool locked) const {
        // PropertiesChanged carries the interface, the changed values and the invalidated names.
        // The last list is empty, and @as gives it the type that [] alone does not show.
        return gdbus("emit --object-path /org/freedesktop/login1/session/" + id +
                     " --signal org.freedesktop.DBus.Properties.PropertiesChanged "
                     "\"'org.freedesktop.login1.Session'\" \"{'LockedHint': <" +
                     std::string(locked ? "true" : "false") + ">}\" \"@as []\"");
    }

private:
    bool gdbus(const std::string& arguments) const {
        const std::string command = "gdbus " + arguments + " --address '" + address_ + "' >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }
    // Asks the bus daemon, not logind, so it gets an answer before the mock is there. The reply
    // reads (true,) or (false,); a failed call prints nothing to the pipe and counts as false.
    bool logindOwned() const {
        const std::string command =
            "gdbus call --address '" + address_ +
            "' --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
            "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.login1 2>/dev/null";
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
        if (!pipe) return false;
        char buffer[64] = {};
        const std::size_t read = std::fread(buffer, 1, sizeof buffer - 1, pipe.get());
        return std::string(buffer, read).find("true") != std::string::npos;
    }
    // The condition is tested before the deadline, so it runs at least once, and one that comes
    // true during the last sleep still counts.
    template <class Condition> static bool waitFor(Condition condition) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    static pid_t spawn(const std::vector<std::string>& argv,
                       const std::vector<std::string>& extraEnvironment) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text(*entry);
            bool replaced = false;
            // An inherited entry is dropped when an extra sets the same name, so the child never
            // sees two values. The prefix includes the '=': DBUS_SESSION_BUS_ADDRESS= does not
            // match a longer name that merely begins alike.
            for (const auto& extra : extraEnvironment)
                replaced = replaced || text.starts_with(extra.substr(0, extra.find('=') + 1));
            if (!replaced) environment.push_back(text);
        }
        for (const auto& entry : extraEnvironment)
            environment.push_back(entry);
        // These arrays point into the strings of `argv` and `environment`, which must not change
        // until the spawn returns. Both end with a null pointer, as posix_spawnp requires.
        std::vector<char*> args, env;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : environment)
            env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), env.data()) != 0) return -1;
        return pid;
    }

    // Outlives the destructor's body, so the socket's folder is still there while the processes
    // are being stopped.
    TempDir dir_;
    std::string address_;
    pid_t daemon_ = -1;
    pid_t mock_ = -1;
    bool ready_ = false;
    std::string failure_;
};

} // namespace morvane::testing
