/*
 * Moves a rig machine onto a /run folder of its own, starts dbus-daemon and then avahi-daemon
 * there, and runs commands against them. The order is fixed: the folder must exist before the
 * mount, and the bus socket before avahi-daemon starts, since that daemon registers on the bus.
 * Daemons and commands alike go through spawn, whose options give them the same /run and bus
 * address. A daemon that does not come up ends in a runtime_error carrying its log.
 */
#include "Support/LANAvahiHost.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace morvane::testing {

namespace {

// A system bus that lets everyone do everything: only this test's daemons use it.
constexpr const char* lanAvahiBusConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)";

// The single check after writing also catches a failed open, because output to an unopened stream
// leaves it failed.
void lanAvahiWrite(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Empty fields in the middle are kept, so positions stay fixed, but a trailing separator adds
// none: "a;;b;" gives "a", "", "b".
std::vector<std::string> lanAvahiSplit(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, separator))
        fields.push_back(field);
    return fields;
}

} // namespace

// The host name also names the run folder and both config files, so hosts sharing a rig need
// different names. run_ is built from hostName_ and must stay declared after it.
LANAvahiHost::LANAvahiHost(NetnsRig& rig, NetnsMachine& machine, std::string hostName, std::string interface)
    : machine_(machine), hostName_(std::move(hostName)), run_(rig.folder() / ("run-" + hostName_)) {
    std::filesystem::create_directories(run_ / "dbus");
    machine_.call([this] {
        // unshare affects only the calling thread, hence the call on the machine's. Propagation is
        // made private before the bind, or the new /run could spread to the namespace it was
        // copied from.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(run_.c_str(), "/run", nullptr, MS_BIND, nullptr) != 0)
            throw std::runtime_error(std::string("cannot give the machine a /run of its own: ") +
                                     std::strerror(errno));
    });
    const auto busConfig = rig.folder() / (hostName_ + "-bus.conf");
    lanAvahiWrite(busConfig, lanAvahiBusConfig);
    bus_ = spawn(
        {"dbus-daemon", "--config-file=" + busConfig.string(), "--nofork", "--nopidfile", "--nosyslog"});
    // The same socket the bus opens as /run/dbus/system_bus_socket, seen from outside through the
    // bind-mounted folder.
    const auto socket = run_ / "dbus" / "system_bus_socket";
    // A loaded machine may take long to start the daemon; a bound it cannot reach.
    const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(socket) && bus_->isRunning() && std::chrono::steady_clock::now() < by)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait also ends when the daemon exits or time runs out, so the socket is checked again.
    if (!std::filesystem::exists(socket))
        throw std::runtime_error("the test's D-Bus did not start: " + bus_->log());

    avahiConfig_ = rig.folder() / (hostName_ + "-avahi.conf");
    lanAvahiWrite(avahiConfig_, "[server]\nhost-name=" + hostName_ +
                                    "\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\n"
                                    "allow-interfaces=" +
                                    interface +
                                    "\nenable-dbus=yes\nratelimit-interval-usec=0\n"
                                    "[wide-area]\nenable-wide-area=no\n"
                                    "[publish]\npublish-hinfo=no\npublish-workstation=no\n"
                                    "[reflector]\nenable-reflector=no\n");
    startDaemon();
}

// The bus keeps running, so its clients stay connected while Avahi leaves and returns.
void LANAvahiHost::restartDaemon() {
    avahi_->stop();
    startDaemon();
}

void LANAvahiHost::startDaemon() {
    avahi_ = spawn({"avahi-daemon", "-f", avahiConfig_.string(), "--no-drop-root", "--no-chroot",
                    "--no-rlimits", "--no-proc-title"});
    // 400 rounds of 25 ms allow about 10 seconds; an early exit of the daemon ends the wait at
    // once.
    for (int i = 0; i < 400; ++i) {
        if (avahi_->log().find("Server startup complete") != std::string::npos) return;
        if (!avahi_->isRunning()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("avahi-daemon did not come up on " + hostName_ + ": " + avahi_->log());
}

NetnsSpawnOptions LANAvahiHost::options() const {
    NetnsSpawnOptions options;
    options.bindMounts.emplace_back(run_, "/run");
    // Whatever bus the test itself was given, these go to this host's.
    options.environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket");
    return options;
}

std::shared_ptr<NetnsProcess> LANAvahiHost::spawn(const std::vector<std::string>& argv) {
    return machine_.spawn(argv, options());
}

NetnsCommandResult LANAvahiHost::run(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds timeout) {
    auto process = spawn(argv);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (process->isRunning() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    NetnsCommandResult result;
    // Read before stop(), which would hide a timeout: -1 means still running at the deadline, 0
    // means it ended by itself.
    result.exitCode = process->isRunning() ? -1 : 0;
    process->stop();
    result.output = process->log();
    return result;
}

// The t flag makes avahi-browse exit after listing what it knows, instead of running into the
// timeout. Lines starting with "+", found but not resolved, are dropped.
std::vector<std::vector<std::string>> LANAvahiHost::browseResolved(const std::string& type) {
    const auto result = run({"avahi-browse", "-rpt", type});
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(result.output);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("=;")) lines.push_back(lanAvahiSplit(line, ';'));
    return lines;
}

} // namespace morvane::testing
