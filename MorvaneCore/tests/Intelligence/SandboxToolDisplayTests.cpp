/*
 * Checks the texts shown for sandbox tool calls: label, gerund, icon, family, detail, summary item
 * and gate label. They are free functions over a tool name, and for some of them its JSON input,
 * with no state, so the tests are tables of literals. A name may come bare or with the
 * "mcp__morvane__" prefix, and names outside the known set give absent values except from
 * gateLabel. The detail table is the largest part, because its wording depends on both the tool
 * and the shape of an input that may be malformed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Intelligence/SandboxToolDisplay.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {
namespace {

namespace STD = SandboxToolDisplay;

JSONValue inputJSON(std::string_view text) {
    return JSONValue::parse(text);
}

TEST(SandboxToolDisplay, PrefixedAndBareNamesGiveTheSameTexts) {
    // Carries both op and command, so that tools reading either field get something to work with.
    const JSONValue input = inputJSON(R"({"op":"exec","command":"ls"})");
    for (std::string_view bare :
         {"mac_vm_exec", "mac_vm_computer_batch", "linux_vm_control", "linux_container"}) {
        const std::string prefixed = "mcp__morvane__" + std::string(bare);
        EXPECT_TRUE(STD::handles(bare));
        // Comparing the two spellings would also succeed if both were absent, which is why literal
        // texts are checked after the loop.
        EXPECT_EQ(STD::label(prefixed), STD::label(bare)) << bare;
        EXPECT_EQ(STD::gerund(prefixed), STD::gerund(bare)) << bare;
        EXPECT_EQ(STD::icon(prefixed), STD::icon(bare)) << bare;
        EXPECT_EQ(STD::family(prefixed), STD::family(bare)) << bare;
        EXPECT_EQ(STD::detail(prefixed, input), STD::detail(bare, input)) << bare;
    }
    EXPECT_EQ(STD::label("linux_container"), "Linux container");
    EXPECT_EQ(STD::gerund("mac_vm_request_operator"), "Waiting for you to drive the VM…");
    EXPECT_EQ(STD::icon("linux_vm_exec"), "server.rack");
    EXPECT_EQ(STD::family("mac_vm_computer_batch"), (STD::Family{"macvmcomputer", "Operated a macOS VM"}));
    // Single actions and batches share one family, so they count as the same kind of work.
    EXPECT_EQ(STD::family("mac_vm_computer"), STD::family("mac_vm_computer_batch"));
}

TEST(SandboxToolDisplay, OtherToolsAnswerNothingButTheirGateLabel) {
    const JSONValue input = inputJSON(R"({"command":"ls"})");
    // These cover a prefixed tool that is not a sandbox one, wrong letter case, a foreign name, an
    // empty name, and a known tool behind another server's prefix, which is not stripped.
    for (std::string_view name :
         {"mcp__morvane__host_exec", "Mac_VM_Exec", "Bash", "", "mcp__other__linux_vm_exec"}) {
        EXPECT_FALSE(STD::handles(name)) << name;
        EXPECT_EQ(STD::label(name), std::nullopt) << name;
        EXPECT_EQ(STD::gerund(name), std::nullopt) << name;
        EXPECT_EQ(STD::icon(name), std::nullopt) << name;
        EXPECT_EQ(STD::family(name), std::nullopt) << name;
        EXPECT_EQ(STD::detail(name, input), std::nullopt) << name;
    }
    // For unknown tools the gate label is the name without the prefix, or the name unchanged if it
    // has none; known tools give their usual label.
    EXPECT_EQ(STD::gateLabel("mcp__morvane__host_exec"), "host_exec");
    EXPECT_EQ(STD::gateLabel("Bash"), "Bash");
    EXPECT_EQ(STD::gateLabel("mcp__morvane__linux_vm_exec"), "Linux VM");
}

struct DetailCase {
    std::string tool;
    std::string input;
    // Absent means there is nothing worth showing, which is different from an empty string.
    std::optional<std::string> detail;
};

// Unusable input never throws here: a command that is a number, an array in place of the object,
// or a bare string gives an absent detail. A missing optional part only shortens the text, as with
// "left click" when y is not given.
TEST(SandboxToolDisplay, DetailsFromInputs) {
    // Coordinates appear only as a pair of whole numbers: 10.5 or the string "3" removes both,
    // while -4 and 0 are fine. Typed text of 60 letters is cut to 40 plus an ellipsis. A batch
    // counts nameless steps too, so four steps with two names read "4 steps — left click,
    // accessibility dump…". Creating a container shows the image ahead of the name, and an unknown
    // control op such as "snapshot" passes through as it is.
    const std::vector<DetailCase> cases = {
        // exec: folded onto one line, blank lines dropped, a line of blanks leaves an empty piece
        {"mac_vm_exec", R"({"command":"make\n\nmake test"})", "$ make ⏎ make test"},
        {"mac_vm_exec", R"({"command":"a\n   \nb"})", "$ a ⏎  ⏎ b"},
        {"linux_vm_exec", R"({"command":"a\r\nb\u2028c\u0085d\u000be"})", "$ a ⏎ b ⏎ c ⏎ d ⏎ e"},
        {"mac_vm_exec", R"({"command":"  x \t\n\t y  "})", "$ x ⏎ y"},
        {"mac_vm_exec", R"({"command":"   "})", std::nullopt},
        {"mac_vm_exec", R"({"command":7})", std::nullopt},
        {"mac_vm_exec", R"(["command"])", std::nullopt},
        {"mac_vm_exec", R"("ls")", std::nullopt},
        // screen actions
        {"mac_vm_computer", R"({"action":"left_click","x":120,"y":48})", "left click (120, 48)"},
        {"mac_vm_computer", R"({"action":"left_click","x":10})", "left click"},
        {"mac_vm_computer", R"({"action":"left_click","x":10.5,"y":3})", "left click"},
        {"mac_vm_computer", R"({"action":"mouse_move","x":-4,"y":"3"})", "mouse move"},
        {"mac_vm_computer", R"({"action":"double_click","x":-4,"y":0})", "double click (-4, 0)"},
        {"linux_vm_computer", R"({"action":"screenshot","x":1,"y":2})", "screenshot"},
        {"linux_vm_computer", R"({"action":"ax_dump"})", "accessibility dump"},
        {"linux_vm_computer", R"({"action":"ax_element_at","x":5,"y":6})", "accessibility element at (5, 6)"},
        {"mac_vm_computer", R"({"action":"type","text":"hello world"})", "type “hello world”"},
        {"mac_vm_computer", R"({"action":"type","text":"one\ntwo"})", "type “one ⏎ two”"},
        {"mac_vm_computer",
         R"({"action":"type","text":"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefgh"})",
         "type “abcdefghijklmnopqrstuvwxyzabcdefghijklmn…”"},
        {"mac_vm_computer", R"({"action":"type"})", "type"},
        {"mac_vm_computer", R"({"action":"key","text":"cmd+shift+4"})", "key cmd+shift+4"},
        {"mac_vm_computer", R"({"action":"launch_app","text":"Safari"})", "launch app Safari"},
        {"mac_vm_computer",
         R"({"action":"scroll","x":10,"y":20,"scroll_direction":"down","scroll_amount":3})",
         "scroll (10, 20) down 3"},
        {"mac_vm_computer", R"({"action":"scroll","scroll_amount":2.5})", "scroll"},
        {"mac_vm_computer", R"({"action":"wait","duration_ms":500})", "wait 500ms"},
        {"mac_vm_computer", R"({"action":"wait"})", "wait"},
        {"mac_vm_computer", R"({"action":"ax_press","ref":"e12"})", "press e12"},
        {"mac_vm_computer", R"({"action":"ax_set_value","ref":"42","value":"new title"})",
         "set 42 “new title”"},
        {"mac_vm_computer", R"({"action":"ax_set_value","value":"v"})", "set “v”"},
        {"mac_vm_computer", R"({"action":"zoom_in","x":1,"y":2})", "zoom in (1, 2)"},
        {"mac_vm_computer", R"({"action":"  "})", std::nullopt},
        // batches
        {"mac_vm_computer_batch", R"({"steps":[{"action":"left_click"},{"action":"type"}]})",
         "2 steps — left click, type"},
        {"linux_vm_computer_batch",
         R"({"steps":[{"action":"screenshot"},{"action":"left_click"},{"action":"type"},{},{}]})",
         "5 steps — screenshot, left click, type…"},
        {"mac_vm_computer_batch", R"({"steps":[{"x":1},{"action":"left_click"},{"action":"ax_dump"},{}]})",
         "4 steps — left click, accessibility dump…"},
        {"mac_vm_computer_batch", R"({"steps":[{"x":1}]})", "1 step"},
        {"mac_vm_computer_batch", R"({"steps":[]})", std::nullopt},
        {"mac_vm_computer_batch", R"({"steps":{"action":"x"}})", std::nullopt},
        // container
        {"linux_container", R"({"op":"exec","command":"ls"})", "exec — $ ls"},
        {"linux_container", R"({"op":"exec"})", "exec"},
        {"linux_container", R"({"op":"create","image":"debian:12","name":"box"})", "create — debian:12"},
        {"linux_container", R"({"op":"create","name":"box"})", "create — box"},
        {"linux_container", R"({"op":"create"})", "create"},
        {"linux_container", R"({"op":"stop","name":"box"})", "stop — box"},
        {"linux_container", R"({})", std::nullopt},
        // control
        {"mac_vm_control", R"({"op":" kill "})", "delete and reset"},
        {"linux_vm_control", R"({"op":"status"})", "check status"},
        {"linux_vm_control", R"({"op":"stop"})", "power off"},
        {"linux_vm_control", R"({"op":"resume"})", "resume"},
        {"mac_vm_control", R"({"op":"snapshot"})", "snapshot"},
        // hand-off and notifications
        {"mac_vm_request_operator", R"({"instructions":"Sign in\nthen tell me"})", "Sign in ⏎ then tell me"},
        {"mac_vm_request_operator", R"({})", std::nullopt},
        {"mac_vm_clear_notifications", R"({"command":"x"})", std::nullopt},
    };
    // The message prints tool and input, since many rows share a tool and the input is what tells
    // them apart.
    for (const DetailCase& c : cases)
        EXPECT_EQ(STD::detail(c.tool, inputJSON(c.input)), c.detail) << c.tool << " " << c.input;
}

TEST(SandboxToolDisplay, SummaryItemDropsOnlyALeadingDollar) {
    EXPECT_EQ(STD::summaryItem("mac_vm_exec", inputJSON(R"({"command":"ls"})")), "ls");
    // The dollar sign follows "exec — " here, so it is not leading and stays.
    EXPECT_EQ(STD::summaryItem("linux_container", inputJSON(R"({"op":"exec","command":"ls"})")),
              "exec — $ ls");
    // With no detail there is no summary item either; the absent value is passed on.
    EXPECT_EQ(STD::summaryItem("mac_vm_exec", inputJSON(R"({})")), std::nullopt);
    EXPECT_EQ(STD::summaryItem("Bash", inputJSON(R"({"command":"ls"})")), std::nullopt);
}

} // namespace
} // namespace morvane
