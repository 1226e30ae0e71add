/*
 * Runs a private accessibility bus and reads and operates the application's controls over it
 * through libatspi. AccessibilityBus starts a session bus, then the launcher on that bus, then
 * asks the launcher for the address of the accessibility bus; all share one process group so that
 * stop() can end them together. AtSpiClient connects to that address, finds the application by
 * process ID and searches its tree for elements by name and role. An AtSpiElement shares ownership
 * of one remote object, and each read of it may fail because the application is another process,
 * so failures come back as empty values.
 */
#include "QtSupport/AtSpiClient.h"

#include <atspi/atspi.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "QtSupport/AppProcess.h"
#include "QtSupport/XvfbServer.h"

namespace morvane::testing {

namespace fs = std::filesystem;

namespace {

// The result points into the strings of `texts`, which must outlive it and stay unchanged. The
// closing null is what execve takes as the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// Forks `argv` with exactly `env` into process group `group` (0: a new group it leads), its
// output to `log`. A descriptor `passed` (when >= 0) becomes the child's descriptor 3.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, pid_t group, const fs::path& log,
            int passed = -1) {
    // Made before the fork: the child may not allocate (another thread may hold the lock).
    const std::vector<char*> argvPointers = pointers(argv);
    const std::vector<char*> envPointers = pointers(env);
    // Appends, because the session bus and the launcher write to the same log.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The copy on descriptor 3 lacks the close-on-exec flag of the pipe it comes from, so the
        // program can write to it after the execve.
        if (passed >= 0) ::dup2(passed, 3);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::setpgid(0, group);
        // A test cut off by a signal runs no destructor: the stack ends with it all the same
        // (the launcher takes the accessibility bus and its registry down with it).
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::execve(argvPointers[0], argvPointers.data(), envPointers.data());
        ::_exit(127);
    }
    // Also from here, so that the group holds before either side goes on.
    if (pid > 0) ::setpgid(pid, group == 0 ? pid : group);
    // The child has its own copies by now.
    if (out >= 0) ::close(out);
    return pid;
}

// The processes of `group` that have not ended (zombies waiting for their parent count as
// ended).
std::vector<pid_t> livingMembers(pid_t group) {
    std::vector<pid_t> found;
    // Without a started group there is nothing to look for, and 0 is the group that kernel threads
    // show.
    if (group <= 0) return found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        try {
            stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            continue; // the process ended while it was read
        }
        // "pid (comm) state ppid pgrp ...": the command may hold spaces and parentheses.
        const auto close = stat.rfind(')');
        // Nothing could be read, as when the process ended after it was listed.
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        long parent = 0, processGroup = 0;
        fields >> state >> parent >> processGroup;
        // "812 (dbus-daemon) S 800 812" gives state S, parent 800 and group 812, so it counts for
        // group 812. A zombie keeps its group until its parent waits for it and has to be left
        // out, or stop() would wait for children that it has yet to collect.
        if (processGroup == group && state != 'Z' && state != 'X') found.push_back(pid_t(std::stol(name)));
    }
    return found;
}

// Takes over a string that libatspi allocated: copies it and frees it. Null, the answer of a
// failed call, becomes an empty string.
std::string taken(gchar* text) {
    if (!text) return {};
    std::string out(text);
    g_free(text);
    return out;
}

// Resets the caller's pointer as well, since GLib wants it null before it is passed to the next
// call.
void forget(GError*& error) {
    if (error) g_error_free(error);
    error = nullptr;
}

// Adopts the reference the caller holds without adding one, and drops it with the last copy. Pass
// only objects whose reference is the caller's to give.
std::shared_ptr<_AtspiAccessible> owned(AtspiAccessible* accessible) {
    if (!accessible) return nullptr;
    return {accessible, [](AtspiAccessible* a) { g_object_unref(a); }};
}

// Looks at least once, even with a bound of zero. The bound is checked between looks, so a slow
// `done` can overrun it.
template <class F> bool pollUntil(F&& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        // The application is another process: look again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace

// Each step needs the one before it. A failed step records `failure_` and leaves whatever already
// runs to stop(), which the destructor calls.
AccessibilityBus::AccessibilityBus(const fs::path& folder, const std::string& display) {
    const fs::path runtime = folder / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const fs::path log = folder / "accessibility-bus.log";

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        failure_ = "no pipe";
        return;
    }
    // The bus writes its address on descriptor 3 once it listens.
    group_ = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:dir=" + folder.string(),
                    "--print-address=3"},
                   {"PATH=/usr/bin:/bin", "HOME=" + folder.string()}, 0, log, fds[1]);
    ::close(fds[1]);
    // The parent's write end is closed by now, so a daemon that dies early ends the pipe and the
    // read below returns 0 instead of waiting out the timeout.
    pollfd wait{fds[0], POLLIN, 0};
    // The 20 s limit applies to each wait for a byte, not to the whole address. Reading stops at
    // the line break, since the daemon goes on running and keeps its end open.
    while (group_ > 0 && ::poll(&wait, 1, 20'000) > 0) {
        char c = 0;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
        sessionAddress_ += c;
    }
    ::close(fds[0]);
    if (sessionAddress_.empty()) {
        failure_ = "the session bus did not start";
        return;
    }

    // Joins the session bus's group, so one signal to the group reaches both, along with whatever
    // the launcher starts in that group.
    launcher_ = spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"},
                      {"PATH=/usr/bin:/bin", "HOME=" + folder.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
                       "DISPLAY=" + display, "DBUS_SESSION_BUS_ADDRESS=" + sessionAddress_},
                      group_, log);
    const std::map<std::string, std::string> busEnvironment = {{"PATH", "/usr/bin:/bin"},
                                                               {"DBUS_SESSION_BUS_ADDRESS", sessionAddress_}};
    // The launcher takes its name on the session bus once the accessibility bus runs.
    pollUntil(
        [&] {
            const ToolRun reply = runTool({"dbus-send", "--session", "--print-reply=literal",
                                           "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"},
                                          busEnvironment, std::chrono::seconds(5));
            // The reply may carry spaces before the address and a line break after it: "
            // unix:path=/a/b\n" is cut from position 3 and then trimmed to "unix:path=/a/b".
            const auto start = reply.output.find("unix:");
            if (reply.status != 0 || start == std::string::npos) return false;
            std::string address = reply.output.substr(start);
            address.erase(address.find_last_not_of(" \n") + 1);
            accessibilityAddress_ = address;
            return true;
        },
        std::chrono::seconds(20));
    if (accessibilityAddress_.empty()) failure_ = "the accessibility bus did not start";
}

AccessibilityBus::~AccessibilityBus() {
    stop();
}

void AccessibilityBus::stop() {
    // Makes a second call harmless, as when a test stops the bus and the destructor follows. The
    // check on the group matters because a kill aimed at group 0 would hit the test's own group.
    if (group_ <= 0 || stopped_) return;
    stopped_ = true;
    ::kill(-group_, SIGTERM);
    // Five seconds to end in good order, then by force.
    if (!pollUntil([&] { return livingMembers(group_).empty(); }, std::chrono::seconds(5)))
        ::kill(-group_, SIGKILL);
    // Only direct children can be waited for. Their end was asked for above, so these waits
    // collect zombies rather than block for long.
    for (pid_t child : {launcher_, group_})
        if (child > 0) ::waitpid(child, nullptr, 0);
    // Processes that the launcher started are not this program's children, so their end can only
    // be observed.
    pollUntil([&] { return livingMembers(group_).empty(); }, std::chrono::seconds(5));
}

bool AccessibilityBus::anyRunning() const {
    // After stop(), true means that some member outlived even the forced end.
    return !livingMembers(group_).empty();
}

// Qt 6.4 asks the session bus's launcher for the accessibility bus (AT_SPI_BUS_ADDRESS alone
// left it unregistered), and registers regardless of the desktop's switch with ALWAYS_ON.
std::map<std::string, std::string> AccessibilityBus::applicationEnvironment() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", sessionAddress_}, {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}};
}

AtSpiElement::AtSpiElement(std::shared_ptr<_AtspiAccessible> accessible)
    : accessible_(std::move(accessible)) {}

// An empty result means either no name or a failed read; role() and description() behave alike.
std::string AtSpiElement::name() const {
    GError* error = nullptr;
    std::string out = taken(atspi_accessible_get_name(get(), &error));
    forget(error);
    return out;
}

std::string AtSpiElement::role() const {
    GError* error = nullptr;
    std::string out = taken(atspi_accessible_get_role_name(get(), &error));
    forget(error);
    return out;
}

std::string AtSpiElement::text() const {
    AtspiText* text = atspi_accessible_get_text_iface(get());
    // An element without the text interface, such as a plain label may be, answers with its name
    // instead.
    if (!text) return name();
    GError* error = nullptr;
    const gint count = atspi_text_get_character_count(text, &error);
    forget(error);
    // A failed count is not above 0 and gives an empty text, without a second call to the
    // application.
    std::string out = count > 0 ? taken(atspi_text_get_text(text, 0, count, &error)) : std::string();
    forget(error);
    g_object_unref(text);
    return out;
}

std::string AtSpiElement::description() const {
    GError* error = nullptr;
    std::string out = taken(atspi_accessible_get_description(get(), &error));
    forget(error);
    return out;
}

bool AtSpiElement::showing() const {
    AtspiStateSet* states = atspi_accessible_get_state_set(get());
    // An element whose states cannot be had counts as not showing, and in the two methods below as
    // not checked and not focused.
    if (!states) return false;
    const bool shows = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
    g_object_unref(states);
    return shows;
}

bool AtSpiElement::checked() const {
    AtspiStateSet* states = atspi_accessible_get_state_set(get());
    if (!states) return false;
    const bool on = atspi_state_set_contains(states, ATSPI_STATE_CHECKED);
    g_object_unref(states);
    return on;
}

bool AtSpiElement::focused() const {
    AtspiStateSet* states = atspi_accessible_get_state_set(get());
    if (!states) return false;
    const bool focus = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
    g_object_unref(states);
    return focus;
}

std::optional<ScreenRect> AtSpiElement::extents() const {
    AtspiComponent* component = atspi_accessible_get_component_iface(get());
    if (!component) return std::nullopt;
    GError* error = nullptr;
    // Screen rather than window coordinates, because the pointer is moved on the whole screen.
    AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
    forget(error);
    g_object_unref(component);
    if (!rect) return std::nullopt;
    const ScreenRect out{rect->x, rect->y, rect->width, rect->height};
    g_free(rect);
    // An element that has not been laid out yet may report an empty area, which has no middle to
    // click. Reporting none lets a caller poll until there is one.
    if (out.width <= 0 || out.height <= 0) return std::nullopt;
    return out;
}

bool AtSpiElement::doDefaultAction() const {
    AtspiAction* action = atspi_accessible_get_action_iface(get());
    if (!action) return false;
    GError* error = nullptr;
    // The error is checked between the calls, so the second is not handed one that is already set.
    // Action 0 is taken as the default; an element with no actions gives false.
    const bool done = atspi_action_get_n_actions(action, &error) > 0 && !error &&
                      atspi_action_do_action(action, 0, &error) && !error;
    forget(error);
    g_object_unref(action);
    return done;
}

namespace {

// Shared by value() and maximumValue(), which differ only in the libatspi call passed as `read`.
template <class F> std::optional<double> readValue(_AtspiAccessible* accessible, F read) {
    AtspiValue* value = atspi_accessible_get_value_iface(accessible);
    if (!value) return std::nullopt;
    GError* error = nullptr;
    const double out = read(value, &error);
    // Noted before forget() clears it. A reading of 0 is a valid value, so failure has to be told
    // apart by an empty result.
    const bool failed = error != nullptr;
    forget(error);
    g_object_unref(value);
    if (failed) return std::nullopt;
    return out;
}

} // namespace

std::optional<double> AtSpiElement::value() const {
    return readValue(get(), atspi_value_get_current_value);
}

std::optional<double> AtSpiElement::maximumValue() const {
    return readValue(get(), atspi_value_get_maximum_value);
}

bool AtSpiElement::setValue(double wanted) const {
    AtspiValue* value = atspi_accessible_get_value_iface(get());
    if (!value) return false;
    GError* error = nullptr;
    // True means that the call went through; read value() to learn what the control made of it.
    const bool done = atspi_value_set_current_value(value, wanted, &error) && !error;
    forget(error);
    g_object_unref(value);
    return done;
}

std::vector<AtSpiElement> AtSpiElement::children() const {
    std::vector<AtSpiElement> out;
    GError* error = nullptr;
    const gint count = atspi_accessible_get_child_count(get(), &error);
    forget(error);
    // A failed count runs the loop zero times. A child that vanished meanwhile is dropped, so a
    // position in the result may differ from its index in the application.
    for (gint i = 0; i < count; ++i) {
        auto child = owned(atspi_accessible_get_child_at_index(get(), i, &error));
        forget(error);
        if (child) out.emplace_back(std::move(child));
    }
    return out;
}

AtSpiClient::AtSpiClient(const AccessibilityBus& bus) {
    // Without a bus there is no address to connect to, so libatspi is left untouched.
    if (!bus.ok()) return;
    // libatspi takes the bus from here before it asks a session bus or the X server.
    ::setenv("AT_SPI_BUS_ADDRESS", bus.accessibilityAddress().c_str(), 1);
    const int result = atspi_init();
    // 0 is a fresh start and 1 means that libatspi was already initialised; other results are
    // errors.
    ok_ = result == 0 || result == 1;
}

AtSpiClient::~AtSpiClient() {
    // Only a successful start is undone. The address leaves the environment either way, so that
    // later code does not pick up a bus that is gone.
    if (ok_) atspi_exit();
    ::unsetenv("AT_SPI_BUS_ADDRESS");
}

void AtSpiClient::refresh(const AtSpiElement& root) {
    // No main loop runs here, so events from the bus wait until they are handled at this point.
    // FALSE keeps an iteration from blocking. The cache is cleared afterwards, so that the next
    // reads ask the application again.
    while (g_main_context_pending(nullptr))
        g_main_context_iteration(nullptr, FALSE);
    atspi_accessible_clear_cache(root.get());
}

std::optional<AtSpiElement> AtSpiClient::application(pid_t pid, std::chrono::milliseconds bound) {
    std::optional<AtSpiElement> found;
    // An application appears on the desktop only after it has registered, some time after its
    // process starts, hence the polling.
    pollUntil(
        [&] {
            auto desktop = owned(atspi_get_desktop(0));
            if (!desktop) return false;
            // Without this the list of applications could be the one cached in an earlier round.
            refresh(AtSpiElement(desktop));
            for (const AtSpiElement& app : AtSpiElement(desktop).children()) {
                GError* error = nullptr;
                const guint owner = atspi_accessible_get_process_id(app.get(), &error);
                forget(error);
                if (pid_t(owner) != pid) continue;
                // Nothing cached for it: each read sees the application as it is now.
                atspi_accessible_set_cache_mask(app.get(), ATSPI_CACHE_NONE);
                found = app;
                return true;
            }
            return false;
        },
        bound);
    return found;
}

std::optional<AtSpiElement> AtSpiClient::findOnce(const AtSpiElement& root, const AtSpiQuery& query) {
    std::deque<AtSpiElement> queue{root};
    // Goes level by level, so of several matches the one nearest to `root` wins. The limit on
    // visits ends the search even in a tree that keeps growing while it is read.
    for (std::size_t visited = 0; !queue.empty() && visited < 50'000; ++visited) {
        AtSpiElement element = std::move(queue.front());
        queue.pop_front();
        // A hidden element is skipped with all below it. The root is exempt and may itself be the
        // match.
        if (visited > 0 && !element.showing()) continue;
        // An empty role in the query accepts any role; the name must match exactly.
        if (element.name() == query.name && (query.role.empty() || element.role() == query.role))
            return element;
        for (AtSpiElement& child : element.children())
            queue.push_back(std::move(child));
    }
    return std::nullopt;
}

std::optional<AtSpiElement> AtSpiClient::find(const AtSpiElement& root, const AtSpiQuery& query,
                                              std::chrono::milliseconds bound) {
    std::optional<AtSpiElement> found;
    pollUntil(
        [&] {
            // Repeated each round; otherwise the search could keep seeing the tree of the first
            // one.
            refresh(root);
            found = findOnce(root, query);
            return found.has_value();
        },
        bound);
    return found;
}

bool AtSpiClient::gone(const AtSpiElement& root, const AtSpiQuery& query, std::chrono::milliseconds bound) {
    // An element that is merely hidden counts as gone, since findOnce passes over it. False means
    // that it was still there, or the tree unreadable, until the bound passed.
    return pollUntil(
        [&] {
            refresh(root);
            GError* error = nullptr;
            // An unreadable tree is no proof that the object went.
            const bool readable = atspi_accessible_get_child_count(root.get(), &error) >= 0 && !error;
            forget(error);
            return readable && !findOnce(root, query);
        },
        bound);
}

std::string AtSpiClient::describe(const AtSpiElement& root) {
    refresh(root);
    std::string out;
    std::deque<std::pair<AtSpiElement, int>> stack{{root, 0}};
    // Checked before each line, so the text can exceed the limit by one line at most.
    while (!stack.empty() && out.size() < 20'000) {
        auto [element, depth] = std::move(stack.front());
        stack.pop_front();
        // Hidden parts are left out as in findOnce, so the text shows what a search could have
        // found.
        if (depth > 0 && !element.showing()) continue;
        // Two spaces for each level: an element at depth 2 is indented by four.
        out += std::string(std::size_t(depth) * 2, ' ') + element.role() + " '" + element.name() + "'\n";
        auto children = element.children();
        // Pushed to the front in reverse, so the first child comes off next: for A, B, C the order
        // of pushing is C, B, A, and A is printed with all below it before B.
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            stack.emplace_front(std::move(*it), depth + 1);
    }
    return out;
}

} // namespace morvane::testing
