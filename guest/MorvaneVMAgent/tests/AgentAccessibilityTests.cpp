// The accessibility operations: the bounded walk and the request rules against trees made here,
// and the agent program against a real GTK window on a private X server and AT-SPI bus.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "AgentTestPeer.h"
#include "Support/TempDir.h"
#include "VMAgentCore/AXTree.h"

namespace {

namespace json = boost::json;
namespace AX = morvane::vmagent::AX;
using morvane::testing::TempDir;
using morvane::vmagent::testing::AgentPeer;
using morvane::vmagent::testing::AgentProcess;

// ---- the walk, over a tree described by child counts -------------------------------------------

// Element i has `childCounts[i]` children, numbered in pre-order of a full walk; a child whose
// number is in `unreadable` cannot be fetched.
struct AgentAXFakeTree {
    std::map<int, std::vector<int>> children;
    std::vector<int> unreadable;
    int issued = 0;

    std::string registerElement(const int&) { return "e" + std::to_string(++issued); }
    AX::Facts facts(const int& element) {
        AX::Facts facts;
        facts.role = "node " + std::to_string(element);
        return facts;
    }
    std::optional<int> childCount(const int& element) {
        const auto found = children.find(element);
        return found == children.end() ? 0 : static_cast<int>(found->second.size());
    }
    std::optional<int> childAt(const int& element, int index) {
        const int child = children.at(element).at(static_cast<std::size_t>(index));
        if (std::find(unreadable.begin(), unreadable.end(), child) != unreadable.end()) return std::nullopt;
        return child;
    }
};

// A root (0) with `width` children, each with `perChild` children of its own.
AgentAXFakeTree agentAXWideTree(int width, int perChild) {
    AgentAXFakeTree tree;
    int next = 1;
    for (int i = 0; i < width; ++i) {
        const int child = next++;
        tree.children[0].push_back(child);
        for (int j = 0; j < perChild; ++j)
            tree.children[child].push_back(next++);
    }
    return tree;
}

int agentAXCountNodes(const json::object& node) {
    int count = 1;
    if (const auto* children = node.if_contains("children"))
        for (const auto& child : children->as_array())
            count += agentAXCountNodes(child.as_object());
    return count;
}

TEST(AgentAXWalk, BudgetChildLimitAndDepthBoundTheTree) {
    struct Case {
        const char* name;
        AgentAXFakeTree tree;
        int maxDepth;
        int nodes;        // nodes described
        int budgetAfter;  // what is left of the 800
        int rootChildren; // child nodes of the root
        int rootOmitted;  // its "childrenOmitted", 0 for none
    };
    std::vector<Case> cases = {
        {"60 children: 48 walked", agentAXWideTree(60, 0), 12, 49, 751, 48, 12},
        {"depth 1 stops below the root's children", agentAXWideTree(3, 5), 1, 4, 796, 3, 0},
        // 1 + 48 * 20 > 800: the budget ends inside the 40th child's subtree.
        {"over the budget", agentAXWideTree(48, 20), 12, 800, 0, 39, 9},
        // Exactly 800 nodes use the budget up, which the dump reports as truncated.
        {"exactly the budget", agentAXWideTree(17, 46), 12, 800, 0, 17, 0},
        {"783 nodes leave 17", agentAXWideTree(34, 22), 12, 783, 17, 34, 0},
    };
    AgentAXFakeTree unreadable = agentAXWideTree(4, 0);
    unreadable.unreadable = {2};
    cases.push_back({"an unreadable child counts as omitted", unreadable, 12, 4, 796, 3, 1});

    for (Case& c : cases) {
        int budget = AX::nodeBudget;
        const json::object root = AX::buildNode(c.tree, 0, 0, c.maxDepth, budget);
        EXPECT_EQ(agentAXCountNodes(root), c.nodes) << c.name;
        EXPECT_EQ(budget, c.budgetAfter) << c.name;
        const auto* children = root.if_contains("children");
        EXPECT_EQ(children ? static_cast<int>(children->as_array().size()) : 0, c.rootChildren) << c.name;
        const auto* omitted = root.if_contains("childrenOmitted");
        EXPECT_EQ(omitted ? omitted->as_int64() : 0, c.rootOmitted) << c.name;
        EXPECT_EQ(root.at("ref"), "e1") << c.name;
        EXPECT_EQ(c.tree.issued, c.nodes) << c.name;
    }
}

TEST(AgentAXWalk, NodesAtTheDepthLimitHaveNoChildKeysAndRefsFollowPreOrder) {
    AgentAXFakeTree tree = agentAXWideTree(2, 2);
    int budget = AX::nodeBudget;
    const json::object root = AX::buildNode(tree, 0, 0, 1, budget);
    for (const auto& child : root.at("children").as_array()) {
        EXPECT_FALSE(child.as_object().contains("children"));
        EXPECT_FALSE(child.as_object().contains("childrenOmitted"));
    }

    // Depth first: the first child's subtree is numbered before the second child.
    AgentAXFakeTree deep = agentAXWideTree(2, 2);
    budget = AX::nodeBudget;
    const json::object full = AX::buildNode(deep, 0, 0, 12, budget);
    const auto& first = full.at("children").as_array()[0].as_object();
    EXPECT_EQ(first.at("ref"), "e2");
    EXPECT_EQ(first.at("children").as_array()[1].as_object().at("ref"), "e4");
    EXPECT_EQ(full.at("children").as_array()[1].as_object().at("ref"), "e5");

    // The point lookup's single node: no children even when the element has some.
    AgentAXFakeTree single = agentAXWideTree(5, 0);
    budget = 1;
    const json::object node = AX::buildNode(single, 0, 0, 0, budget);
    EXPECT_EQ(node.size(), 2u) << json::serialize(node);
}

// ---- request rules and node keys -----------------------------------------------------------------

TEST(AgentAXRules, NumberFieldsAndDepthClamp) {
    const std::vector<std::pair<std::string, int>> depths = {
        {R"({})", 12},
        {R"({"maxDepth":0})", 1},
        {R"({"maxDepth":-4})", 1},
        {R"({"maxDepth":100})", 25},
        {R"({"maxDepth":7})", 7},
        {R"({"maxDepth":3.0})", 3},
        {R"({"maxDepth":2.5})", 12},
        {R"({"maxDepth":"5"})", 12},
        {R"({"maxDepth":1e300})", 12},
    };
    for (const auto& [request, depth] : depths)
        EXPECT_EQ(AX::dumpDepth(json::parse(request).as_object()), depth) << request;

    const json::object point = json::parse(R"({"x":10.5,"y":4,"big":18446744073709551615})").as_object();
    EXPECT_FALSE(AX::integerField(point, "x"));
    EXPECT_EQ(AX::integerField(point, "y"), 4);
    EXPECT_FALSE(AX::integerField(point, "big"));
    EXPECT_FALSE(AX::integerField(point, "missing"));
}

TEST(AgentAXRules, StaleRefTextNamesTheRefOrAQuestionMark) {
    EXPECT_EQ(
        AX::staleRefMessage(json::parse(R"({"ref":"e7"})").as_object()),
        "element ref \"e7\" is unknown or stale — refs are only valid until the next ax_dump; re-dump and "
        "retry");
    for (const char* request : {R"({})", R"({"ref":7})"})
        EXPECT_EQ(AX::staleRefMessage(json::parse(request).as_object()).substr(0, 17), "element ref \"?\" i")
            << request;
}

TEST(AgentAXRules, ValuesAreCutAtUserPerceivedCharacters) {
    const std::string accented = "e\xCC\x81"; // e and a combining acute: one character
    const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"; // woman ZWJ girl
    auto repeat = [](const std::string& piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i)
            out += piece;
        return out;
    };
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {repeat("a", 300), repeat("a", 250) + "…"},
        {repeat("a", 250), repeat("a", 250)},
        {repeat(accented, 250), repeat(accented, 250)},
        {repeat(accented, 251), repeat(accented, 250) + "…"},
        {repeat(family, 260), repeat(family, 250) + "…"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AX::shortenedValue(c.input), c.expected) << c.input.size() << " bytes";

    EXPECT_EQ(AX::numberText(3.0), "3");
    EXPECT_EQ(AX::numberText(0.5), "0.5");
    EXPECT_EQ(AX::numberText(-12.25), "-12.25");
}

TEST(AgentAXRules, FactsBecomeKeysOnlyWhenTheyCarrySomething) {
    AX::Facts bare;
    bare.role = "";
    bare.title = "";
    bare.value = "";
    bare.enabled = true;
    bare.focused = false;
    json::object node;
    AX::addFacts(node, bare);
    EXPECT_EQ(json::serialize(node), R"({"role":""})");

    AX::Facts full;
    full.role = "push button";
    full.title = "OK";
    full.value = "3";
    full.enabled = false;
    full.focused = true;
    full.frame = AX::Frame{1, 2, 30, 40};
    full.actions = {"click", "press"};
    json::object described;
    AX::addFacts(described, full);
    EXPECT_EQ(json::serialize(described),
              R"({"role":"push button","title":"OK","value":"3","enabled":false,"focused":true,)"
              R"("frame":{"x":1,"y":2,"w":30,"h":40},"actions":["click","press"]})");
}

// ---- the agent against a real GTK window ---------------------------------------------------------

constexpr const char* agentAXWindowScript = R"PY(
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, GLib

GLib.set_prgname("morvane-ax-probe")
GLib.set_application_name("Morvane AX Probe")
window = Gtk.Window(title="Probe window")
window.move(0, 0)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)
window.add(box)
button = Gtk.Button(label="Press me")
def pressed(_):
    print("pressed", flush=True)
button.connect("clicked", pressed)
box.pack_start(button, False, False, 0)
off = Gtk.Button(label="Switched off")
off.set_sensitive(False)
box.pack_start(off, False, False, 0)
entry = Gtk.Entry()
entry.get_accessible().set_name("Your name")
def changed(widget):
    print("text:" + widget.get_text(), flush=True)
entry.connect("changed", changed)
box.pack_start(entry, False, False, 0)
box.pack_start(Gtk.Label(label="Plain words"), False, False, 0)
level = Gtk.Scale.new_with_range(Gtk.Orientation.HORIZONTAL, 0, 100, 1)
level.get_accessible().set_name("Level")
box.pack_start(level, False, False, 0)
window.connect("destroy", Gtk.main_quit)
window.show_all()
print("shown", flush=True)
Gtk.main()
)PY";

// Forks `argv` with exactly `environment` into a new process group, output to `log`, the write
// end `passed` (when >= 0) as descriptor 3. The child ends with the test process.
pid_t agentAXSpawn(std::vector<std::string> argv, std::vector<std::string> environment,
                   const std::string& log, int passed = -1) {
    std::vector<char*> args, envp;
    for (std::string& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (passed >= 0) ::dup2(passed, 3);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    if (out >= 0) ::close(out);
    return pid;
}

// The line a child wrote on descriptor 3, within the wait.
std::string agentAXReadAnnouncement(int fd) {
    std::string line;
    pollfd wait{fd, POLLIN, 0};
    while (::poll(&wait, 1, morvane::vmagent::testing::peerWaitMillis) > 0) {
        char c = 0;
        if (::read(fd, &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    ::close(fd);
    return line;
}

bool agentAXWaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

std::string agentAXFileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first node in pre-order for which `match` holds.
const json::object* agentAXFind(const json::object& node,
                                const std::function<bool(const json::object&)>& match) {
    if (match(node)) return &node;
    if (const auto* children = node.if_contains("children"))
        for (const auto& child : children->as_array())
            if (const auto* found = agentAXFind(child.as_object(), match)) return found;
    return nullptr;
}
std::function<bool(const json::object&)> agentAXRoleAndTitle(std::string role, std::string title) {
    return [role, title](const json::object& node) {
        const auto* r = node.if_contains("role");
        const auto* t = node.if_contains("title");
        return r && t && r->as_string() == role && t->as_string() == title;
    };
}

// Xvfb, a session bus with the accessibility bus launcher on it, the GTK window and the agent
// with its request and accessibility sockets; once per suite, as each takes seconds to start.
class AgentAccessibility : public ::testing::Test {
protected:
    static void SetUpTestSuite() { stack_ = new Stack(); }
    static void TearDownTestSuite() {
        delete stack_;
        stack_ = nullptr;
    }

    struct Stack {
        TempDir dir{"morvane-agent-ax"};
        std::vector<pid_t> groups;
        std::string display;
        std::string sessionBus;
        pid_t window = -1;
        std::vector<std::string> windowEnvironment;
        std::unique_ptr<AgentProcess> agent;
        std::string failure;

        std::string path(const char* name) const { return (dir.path / name).string(); }

        Stack() {
            const std::string base = "PATH=/usr/bin:/bin";
            const std::string home = "HOME=" + dir.path.string();
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) {
                failure = "no pipe";
                return;
            }
            groups.push_back(agentAXSpawn(
                {"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24"},
                {base, home}, path("xvfb.log"), fds[1]));
            ::close(fds[1]);
            const std::string number = agentAXReadAnnouncement(fds[0]);
            if (number.empty()) {
                failure = "Xvfb did not start: " + agentAXFileText(path("xvfb.log"));
                return;
            }
            display = ":" + number;

            if (::pipe2(fds, O_CLOEXEC) != 0) {
                failure = "no pipe";
                return;
            }
            groups.push_back(agentAXSpawn({"/usr/bin/dbus-daemon", "--session", "--nofork",
                                           "--address=unix:dir=" + dir.path.string(), "--print-address=3"},
                                          {base, home}, path("bus.log"), fds[1]));
            ::close(fds[1]);
            sessionBus = agentAXReadAnnouncement(fds[0]);
            if (sessionBus.empty()) {
                failure = "the session bus did not start";
                return;
            }
            const std::string runtime = path("runtime");
            std::filesystem::create_directories(runtime);
            std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
            const std::vector<std::string> session = {base, home, "DISPLAY=" + display,
                                                      "DBUS_SESSION_BUS_ADDRESS=" + sessionBus,
                                                      "XDG_RUNTIME_DIR=" + runtime};
            groups.push_back(agentAXSpawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"},
                                          session, path("bus.log")));

            std::ofstream(path("window.py")) << agentAXWindowScript;
            windowEnvironment = session;
            windowEnvironment.push_back("GDK_BACKEND=x11");
            window =
                agentAXSpawn({"/usr/bin/python3", path("window.py")}, windowEnvironment, path("window.log"));
            groups.push_back(window);

            agent = std::make_unique<AgentProcess>(
                path("agent.sock"), path("agent.log"),
                std::vector<std::string>{"DISPLAY=" + display, "DBUS_SESSION_BUS_ADDRESS=" + sessionBus,
                                         "AT_SPI_BUS_ADDRESS=", "XDG_RUNTIME_DIR=" + runtime,
                                         "MORVANE_TOLM_DISABLE=1",
                                         "MORVANE_AGENT_ACCESSIBILITY_SOCKET=" + path("ax.sock")});
        }
        ~Stack() {
            agent.reset();
            for (auto it = groups.rbegin(); it != groups.rend(); ++it)
                if (*it > 0) ::kill(-*it, SIGTERM);
            for (pid_t group : groups)
                if (group > 0) {
                    if (!agentAXWaitFor([&] { return ::waitpid(group, nullptr, WNOHANG) != 0; }))
                        ::kill(-group, SIGKILL);
                    ::kill(-group, SIGKILL); // what the leader started
                }
        }
    };

    void SetUp() override {
        ASSERT_TRUE(stack_->failure.empty()) << stack_->failure;
        peer_ = std::make_unique<AgentPeer>(stack_->path("ax.sock"));
        ASSERT_TRUE(peer_->connected()) << agentAXFileText(stack_->path("agent.log"));
        // The window registers on the bus some time after it shows.
        ASSERT_TRUE(agentAXWaitFor([&] {
            const auto reply = request({{"op", "ax_dump"}, {"pid", stack_->window}});
            return reply && reply->at("ok") == true &&
                   agentAXFind(reply->at("tree").as_object(), agentAXRoleAndTitle("push button", "Press me"));
        })) << agentAXFileText(stack_->path("agent.log"))
            << agentAXFileText(stack_->path("window.log"));
    }

    std::optional<json::object> request(const json::object& line) {
        if (!peer_->send(json::serialize(line) + "\n")) return std::nullopt;
        return peer_->readObject();
    }
    json::object dump() {
        auto reply = request({{"op", "ax_dump"}, {"pid", stack_->window}});
        EXPECT_TRUE(reply && reply->at("ok") == true) << (reply ? json::serialize(*reply) : "no reply");
        return reply ? *reply : json::object{};
    }
    // How often the window has printed `text` so far.
    std::size_t windowPrinted(const std::string& text) {
        const std::string log = agentAXFileText(stack_->path("window.log"));
        std::size_t count = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }
    bool windowPrints(const std::string& text, std::size_t before) {
        return agentAXWaitFor([&] { return windowPrinted(text) > before; });
    }

    static Stack* stack_;
    std::unique_ptr<AgentPeer> peer_;
};

AgentAccessibility::Stack* AgentAccessibility::stack_ = nullptr;

TEST_F(AgentAccessibility, DumpDescribesTheWindowInAtSpiTerms) {
    const json::object reply = dump();
    const json::object& tree = reply.at("tree").as_object();
    EXPECT_EQ(tree.at("role"), "application");
    EXPECT_FALSE(reply.contains("truncated"));
    EXPECT_FALSE(reply.at("app").as_string().empty());

    const auto* button = agentAXFind(tree, agentAXRoleAndTitle("push button", "Press me"));
    ASSERT_TRUE(button);
    EXPECT_FALSE(button->contains("enabled"));
    EXPECT_FALSE(button->contains("subrole"));
    ASSERT_TRUE(button->contains("actions"));
    EXPECT_EQ(button->at("actions").as_array()[0], "click");
    const auto& frame = button->at("frame").as_object();
    EXPECT_GT(frame.at("w").as_int64(), 0);
    EXPECT_GT(frame.at("h").as_int64(), 0);

    const auto* off = agentAXFind(tree, agentAXRoleAndTitle("push button", "Switched off"));
    ASSERT_TRUE(off);
    EXPECT_EQ(off->at("enabled"), false);
    const auto* label = agentAXFind(tree, agentAXRoleAndTitle("label", "Plain words"));
    ASSERT_TRUE(label);
    EXPECT_EQ(label->at("value"), "Plain words");

    // The only window shown makes its application the frontmost one.
    const auto frontmost = request({{"op", "ax_dump"}, {"maxDepth", 0}});
    ASSERT_TRUE(frontmost);
    ASSERT_EQ(frontmost->at("ok"), true) << json::serialize(*frontmost);
    EXPECT_EQ(frontmost->at("app"), reply.at("app"));
    // Clamped to one level below the application: its windows, without their children.
    for (const auto& window : frontmost->at("tree").as_object().at("children").as_array())
        EXPECT_FALSE(window.as_object().contains("children"));
}

TEST_F(AgentAccessibility, PressSetTextAndFocusActOnTheRealWindow) {
    const json::object tree = dump().at("tree").as_object();
    const auto* button = agentAXFind(tree, agentAXRoleAndTitle("push button", "Press me"));
    const auto* entry = agentAXFind(tree, agentAXRoleAndTitle("text", "Your name"));
    const auto* label = agentAXFind(tree, agentAXRoleAndTitle("label", "Plain words"));
    ASSERT_TRUE(button && entry && label);
    const json::string buttonRef = button->at("ref").as_string();
    const json::string entryRef = entry->at("ref").as_string();
    const json::string labelRef = label->at("ref").as_string();

    const std::size_t pressesBefore = windowPrinted("pressed\n");
    auto pressed = request({{"op", "ax_action"}, {"ref", buttonRef}});
    ASSERT_TRUE(pressed);
    EXPECT_EQ(json::serialize(*pressed), R"({"ok":true})");
    EXPECT_TRUE(windowPrints("pressed\n", pressesBefore));

    auto set = request({{"op", "ax_set_value"}, {"ref", entryRef}, {"value", "hello there"}});
    ASSERT_TRUE(set);
    EXPECT_EQ(json::serialize(*set), R"({"ok":true})");
    EXPECT_TRUE(windowPrints("text:hello there\n", 0));

    const auto* level = agentAXFind(tree, agentAXRoleAndTitle("slider", "Level"));
    ASSERT_TRUE(level);
    const json::string levelRef = level->at("ref").as_string();
    auto moved = request({{"op", "ax_set_value"}, {"ref", levelRef}, {"value", "42"}});
    ASSERT_TRUE(moved);
    EXPECT_EQ(json::serialize(*moved), R"({"ok":true})");

    auto focus = request({{"op", "ax_focus"}, {"ref", entryRef}});
    ASSERT_TRUE(focus);
    EXPECT_EQ(focus->at("ok"), true) << json::serialize(*focus);

    struct Case {
        json::object line;
        std::string error;
    };
    const std::vector<Case> refusals = {
        {{{"op", "ax_set_value"}, {"ref", labelRef}, {"value", "x"}},
         "this element's AXValue is not settable — focus it (ax_focus) and type instead"},
        {{{"op", "ax_set_value"}, {"ref", entryRef}, {"value", 5}},
         "ax_set_value requires a string \"value\""},
        {{{"op", "ax_set_value"}, {"ref", levelRef}, {"value", "much"}},
         "setting AXValue failed (this element takes a number)"},
        {{{"op", "ax_set_value"}, {"ref", "e999999"}, {"value", 5}},
         "element ref \"e999999\" is unknown or stale — refs are only valid until the next ax_dump; re-dump "
         "and "
         "retry"},
        {{{"op", "ax_action"}, {"ref", buttonRef}, {"action", "AXShowMenu"}},
         "AXShowMenu failed (action unsupported)"},
        {{{"op", "ax_action"}},
         "element ref \"?\" is unknown or stale — refs are only valid until the next ax_dump; re-dump and "
         "retry"},
        {{{"op", "ax_element_at"}, {"x", 10.5}, {"y", 3}}, "ax_element_at requires x and y"},
        {{{"op", "ax_element_at"}, {"x", -5000}, {"y", -5000}},
         "no accessible element at (-5000, -5000) (no value)"},
    };
    for (const Case& c : refusals) {
        const auto reply = request(c.line);
        ASSERT_TRUE(reply) << json::serialize(c.line);
        EXPECT_EQ(reply->at("ok"), false) << json::serialize(c.line);
        EXPECT_EQ(reply->at("error").as_string(), c.error) << json::serialize(c.line);
    }

    // The new text shows in the next dump.
    const json::object after = dump().at("tree").as_object();
    const auto* changed = agentAXFind(after, agentAXRoleAndTitle("text", "Your name"));
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->at("value"), "hello there");
    const auto* levelAfter = agentAXFind(after, agentAXRoleAndTitle("slider", "Level"));
    ASSERT_TRUE(levelAfter);
    EXPECT_EQ(levelAfter->at("value"), "42");
}

TEST_F(AgentAccessibility, ElementAtAPointAndRefsAcrossDumps) {
    const json::object first = dump();
    const json::string firstRoot = first.at("tree").as_object().at("ref").as_string();
    const auto* button =
        agentAXFind(first.at("tree").as_object(), agentAXRoleAndTitle("push button", "Press me"));
    ASSERT_TRUE(button);
    const json::string oldRef = button->at("ref").as_string();
    const auto& frame = button->at("frame").as_object();
    const std::int64_t x = frame.at("x").as_int64() + frame.at("w").as_int64() / 2;
    const std::int64_t y = frame.at("y").as_int64() + frame.at("h").as_int64() / 2;

    const auto hit = request({{"op", "ax_element_at"}, {"x", x}, {"y", y}});
    ASSERT_TRUE(hit);
    ASSERT_EQ(hit->at("ok"), true) << json::serialize(*hit);
    const json::object& node = hit->at("node").as_object();
    EXPECT_EQ(node.at("title"), "Press me");
    EXPECT_FALSE(node.contains("children"));
    // A point lookup adds to the refs and keeps the older ones.
    const std::size_t pressesBefore = windowPrinted("pressed\n");
    const auto again = request({{"op", "ax_action"}, {"ref", node.at("ref")}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->at("ok"), true);
    EXPECT_TRUE(windowPrints("pressed\n", pressesBefore));

    const json::object second = dump();
    EXPECT_NE(second.at("tree").as_object().at("ref"), firstRoot);
    EXPECT_NE(second.at("tree").as_object().at("ref"), "e1");
    const auto stale = request({{"op", "ax_action"}, {"ref", oldRef}});
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->at("error").as_string(),
              "element ref \"" + std::string(oldRef) +
                  "\" is unknown or stale — refs are only valid until the next ax_dump; "
                  "re-dump and retry");

    // Refs never cross connections.
    AgentPeer other(stack_->path("ax.sock"));
    ASSERT_TRUE(other.send(json::serialize(json::object{{"op", "ax_action"}, {"ref", "e1"}}) + "\n"));
    const auto foreign = other.readObject();
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->at("ok"), false);
}

TEST_F(AgentAccessibility, TheAccessibilityPortAnswersPingAndNoCommands) {
    const auto ping = request({{"op", "ping"}});
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->at("version"), 2);
    EXPECT_EQ(ping->at("readiness").as_object().at("accessibility"), true);
    for (const char* op : {"exec", "screenshot", "click"}) {
        const auto reply = request({{"op", op}, {"command", "echo hi"}});
        ASSERT_TRUE(reply) << op;
        EXPECT_EQ(reply->at("error").as_string(), std::string("unknown op '") + op + "' (agent protocol v2)");
    }
    // The request port serves the same operations.
    AgentPeer main(stack_->path("agent.sock"));
    ASSERT_TRUE(main.send("{\"op\":\"ax_dump\",\"pid\":" + std::to_string(stack_->window) + "}\n"));
    const auto reply = main.readObject();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->at("ok"), true);
}

TEST_F(AgentAccessibility, RefsToAnApplicationThatQuitAreStale) {
    const pid_t other = agentAXSpawn({"/usr/bin/python3", stack_->path("window.py")},
                                     stack_->windowEnvironment, stack_->path("other-window.log"));
    ASSERT_GT(other, 0);
    std::optional<json::string> ref;
    ASSERT_TRUE(agentAXWaitFor([&] {
        const auto reply = request({{"op", "ax_dump"}, {"pid", other}});
        if (!reply || reply->at("ok") != true) return false;
        const auto* button =
            agentAXFind(reply->at("tree").as_object(), agentAXRoleAndTitle("push button", "Press me"));
        if (button) ref = button->at("ref").as_string();
        return button != nullptr;
    }));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    for (const char* op : {"ax_action", "ax_focus", "ax_set_value"}) {
        const auto reply = request({{"op", op}, {"ref", *ref}, {"value", "x"}});
        ASSERT_TRUE(reply && reply->contains("error")) << op << " " << (reply ? json::serialize(*reply) : "");
        EXPECT_EQ(
            reply->at("error").as_string(),
            "element ref \"" + std::string(*ref) +
                "\" is unknown or stale — refs are only valid until the next ax_dump; re-dump and retry")
            << op;
    }
}

TEST(AgentAccessibilityWithoutBus, OperationsSayTheBusIsUnreachableAndTheAgentServesOn) {
    TempDir dir{"morvane-agent-nobus"};
    AgentProcess agent(
        (dir.path / "agent.sock").string(), (dir.path / "agent.log").string(),
        {"DBUS_SESSION_BUS_ADDRESS=", "AT_SPI_BUS_ADDRESS=", "DISPLAY=", "MORVANE_TOLM_DISABLE=1"});
    AgentPeer peer((dir.path / "agent.sock").string());
    ASSERT_TRUE(peer.connected());
    for (const char* line :
         {R"({"op":"ax_dump"})", R"({"op":"ax_focus","ref":"e1"})", R"({"op":"ax_element_at"})"}) {
        ASSERT_TRUE(peer.send(std::string(line) + "\n"));
        const auto reply = peer.readObject();
        ASSERT_TRUE(reply) << line;
        EXPECT_EQ(reply->at("error").as_string(), AX::busUnreachableMessage) << line;
    }
    ASSERT_TRUE(peer.send("{\"op\":\"ping\"}\n"));
    const auto ping = peer.readObject();
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->at("readiness").as_object().at("accessibility"), false);
}

} // namespace
