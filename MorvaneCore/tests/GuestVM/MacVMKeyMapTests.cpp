#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "MorvaneCore/Guests/MacVMKeyMap.h"
#include "MorvaneCore/Guests/MacVMSurfaceHost.h"

namespace morvane {
namespace {

struct KeyMapStrokeCase {
    std::string_view input;
    std::optional<MacVMKeyStroke> expected;
    std::uint32_t keysym = 0; // of the key itself, when a stroke is expected
    std::string_view qcode;
};

MacVMKeyStroke keyMapStroke(std::uint16_t code, bool command = false, bool shift = false, bool option = false,
                            bool control = false, bool function = false) {
    return MacVMKeyStroke{code, command, shift, option, control, function};
}

void expectKeyMapCase(const KeyMapStrokeCase& c, const std::optional<MacVMKeyStroke>& got) {
    ASSERT_EQ(got, c.expected);
    if (!got) return;
    EXPECT_EQ(MacVMKeyMap::x11Keysym(*got), c.keysym);
    EXPECT_EQ(MacVMKeyMap::qemuQCode(*got), c.qcode);
}

TEST(MacVMKeyMap, ChordsGiveTheKeyWithTheNamedModifiers) {
    const std::vector<KeyMapStrokeCase> cases{
        {"cmd+s", keyMapStroke(1, true), 0x73, "s"},
        {"cmd+shift+4", keyMapStroke(21, true, true), 0x34, "4"},
        {"cmd+shift+s", keyMapStroke(1, true, true), 0x73, "s"},
        {"ctrl+c", keyMapStroke(8, false, false, false, true), 0x63, "c"},
        {"ctrl+enter", keyMapStroke(36, false, false, false, true), 0xff0d, "ret"},
        {"escape", keyMapStroke(53), 0xff1b, "esc"},
        {"esc", keyMapStroke(53), 0xff1b, "esc"},
        {"backspace", keyMapStroke(51), 0xff08, "backspace"},
        {"forwarddelete", keyMapStroke(117), 0xffff, "delete"},
        {"return", keyMapStroke(36), 0xff0d, "ret"},
        {"tab", keyMapStroke(48), 0xff09, "tab"},
        {"spacebar", keyMapStroke(49), 0x20, "spc"},
        {"arrowup", keyMapStroke(126), 0xff52, "up"},
        {"alt+arrowleft", keyMapStroke(123, false, false, true), 0xff51, "left"},
        {"opt+option+alt+arrowright", keyMapStroke(124, false, false, true), 0xff53, "right"},
        {"super+meta+command+pagedown", keyMapStroke(121, true), 0xff56, "pgdn"},
        {"fn+f1", keyMapStroke(122, false, false, false, false, true), 0xffbe, "f1"},
        {"control+shift+`", keyMapStroke(50, false, true, false, true), 0x60, "grave_accent"},
        {"cmd+\\", keyMapStroke(42, true), 0x5c, "backslash"},
        {"f12", keyMapStroke(111), 0xffc9, "f12"},
        // No qcode above F12 on this platform's QEMU: the key still maps for XTest.
        {"f15", keyMapStroke(113), 0xffcc, ""},
        // Case is folded before parsing, so an upper-case letter does not add shift.
        {"CMD+A", keyMapStroke(0, true), 0x61, "a"},
        {"Cmd+Shift+Z", keyMapStroke(6, true, true), 0x7a, "z"},
        // Unknown modifier words are ignored; empty pieces vanish.
        {"hyper+a", keyMapStroke(0), 0x61, "a"},
        {"+cmd++s+", keyMapStroke(1, true), 0x73, "s"},
        // Blanks are kept, so the key piece " s" names no key.
        {"cmd + s", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"cmd+", std::nullopt},
        {"shift", std::nullopt},
        {"f16", std::nullopt},
        {"pgup", std::nullopt},
        {"cmd+plus", std::nullopt},
        {"cmd++", std::nullopt},
        {"capslock", std::nullopt},
        {"cmd+\xc3\xa9", std::nullopt},
    };
    for (const KeyMapStrokeCase& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        expectKeyMapCase(c, MacVMKeyMap::strokeForChord(c.input));
    }
}

TEST(MacVMKeyMap, CharactersGiveTheirKeyAndShiftOnly) {
    const std::vector<KeyMapStrokeCase> cases{
        {"a", keyMapStroke(0), 0x61, "a"},
        {"A", keyMapStroke(0, false, true), 0x61, "a"},
        {"!", keyMapStroke(18, false, true), 0x31, "1"},
        {"\"", keyMapStroke(39, false, true), 0x27, "apostrophe"},
        {"'", keyMapStroke(39), 0x27, "apostrophe"},
        {"|", keyMapStroke(42, false, true), 0x5c, "backslash"},
        {"~", keyMapStroke(50, false, true), 0x60, "grave_accent"},
        {"?", keyMapStroke(44, false, true), 0x2f, "slash"},
        {"+", keyMapStroke(24, false, true), 0x3d, "equal"},
        {"\n", keyMapStroke(36), 0xff0d, "ret"},
        {"\t", keyMapStroke(48), 0xff09, "tab"},
        {" ", keyMapStroke(49), 0x20, "spc"},
        {"\r", std::nullopt},
        {"\r\n", std::nullopt},
        {"\xc3\xa9", std::nullopt},         // é
        {"e\xcc\x81", std::nullopt},        // e with a combining accent
        {"\xf0\x9f\x98\x80", std::nullopt}, // an emoji
        {"", std::nullopt},
        {"ab", std::nullopt},
        {std::string_view("\0", 1), std::nullopt},
    };
    for (const KeyMapStrokeCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.input)));
        expectKeyMapCase(c, MacVMKeyMap::strokeForCharacter(c.input));
    }
}

TEST(MacVMKeyMap, EveryKeyIsUniqueAndItsNameGivesItBack) {
    ASSERT_EQ(MacVMKeyMap::keyCodes().size(), 76u);
    std::set<std::string_view> names;
    std::set<std::uint16_t> codes;
    std::set<std::uint32_t> keysyms;
    std::set<std::string_view> qcodes;
    for (const MacVMKeyMap::Key& key : MacVMKeyMap::keyCodes()) {
        SCOPED_TRACE(std::string(key.name));
        EXPECT_TRUE(names.insert(key.name).second);
        EXPECT_TRUE(codes.insert(key.keyCode).second);
        EXPECT_TRUE(keysyms.insert(key.x11Keysym).second);
        if (!key.qemuQCode.empty()) {
            EXPECT_TRUE(qcodes.insert(key.qemuQCode).second);
        }
        for (char c : key.name)
            EXPECT_FALSE(c >= 'A' && c <= 'Z');
        EXPECT_EQ(MacVMKeyMap::strokeForChord(key.name), MacVMKeyStroke{key.keyCode});
        EXPECT_EQ(MacVMKeyMap::key(key.keyCode), &key);
        EXPECT_NE(key.x11Keysym, 0u);
    }
    EXPECT_EQ(qcodes.size(), 73u); // all but F13 to F15
    EXPECT_EQ(MacVMKeyMap::key(std::uint16_t{200}), nullptr);
    EXPECT_EQ(MacVMKeyMap::x11Keysym(MacVMKeyStroke{200}), 0u);
    EXPECT_EQ(MacVMKeyMap::qemuQCode(MacVMKeyStroke{200}), "");
}

TEST(MacVMKeyMap, EveryCharacterTypesThroughAKeyOfTheTable) {
    ASSERT_EQ(MacVMKeyMap::characterKeys().size(), 97u);
    std::set<char> characters;
    int shifted = 0;
    for (const MacVMKeyMap::CharacterKey& entry : MacVMKeyMap::characterKeys()) {
        const std::string character(1, entry.character);
        SCOPED_TRACE(::testing::PrintToString(character));
        EXPECT_TRUE(characters.insert(entry.character).second);
        EXPECT_NE(MacVMKeyMap::key(entry.keyCode), nullptr);
        EXPECT_EQ(MacVMKeyMap::strokeForCharacter(character),
                  (MacVMKeyStroke{entry.keyCode, false, entry.shift}));
        if (entry.shift) ++shifted;
    }
    EXPECT_EQ(shifted, 26 + 21);
    // An unshifted legend types through the key of the same name.
    for (const MacVMKeyMap::Key& key : MacVMKeyMap::keyCodes()) {
        if (key.name.size() != 1) continue;
        SCOPED_TRACE(std::string(key.name));
        EXPECT_EQ(MacVMKeyMap::strokeForCharacter(key.name), MacVMKeyStroke{key.keyCode});
    }
    for (char c = 'a'; c <= 'z'; ++c) {
        const std::optional<MacVMKeyStroke> lower = MacVMKeyMap::strokeForCharacter(std::string(1, c));
        const std::optional<MacVMKeyStroke> upper =
            MacVMKeyMap::strokeForCharacter(std::string(1, static_cast<char>(c - 'a' + 'A')));
        ASSERT_TRUE(lower && upper);
        EXPECT_EQ(upper->keyCode, lower->keyCode);
        EXPECT_TRUE(upper->shift);
    }
}

TEST(MacVMKeyMap, LinuxGuestsPressCommandAsControl) {
    using Mods = std::vector<MacVMKeyMap::LinuxModifier>;
    const auto mods = [](std::string_view chord) {
        return MacVMKeyMap::linuxModifiers(*MacVMKeyMap::strokeForChord(chord));
    };
    EXPECT_EQ(mods("cmd+s"), Mods{MacVMKeyMap::linuxControl});
    EXPECT_EQ(mods("cmd+ctrl+s"), Mods{MacVMKeyMap::linuxControl});
    EXPECT_EQ(mods("cmd+shift+alt+s"),
              (Mods{MacVMKeyMap::linuxControl, MacVMKeyMap::linuxAlt, MacVMKeyMap::linuxShift}));
    EXPECT_EQ(mods("fn+f1"), Mods{});
    EXPECT_EQ(mods("s"), Mods{});
    EXPECT_EQ(MacVMKeyMap::linuxControl.qemuQCode, "ctrl");
    EXPECT_EQ(MacVMKeyMap::linuxShift.x11Keysym, 0xffe1u);
}

// A host that implements only the required operations still answers the window requests.
class KeyMapTestsMinimalHost : public MacVMSurfaceHost {
public:
    boost::asio::awaitable<void> attach(std::string, std::any) override { co_return; }
    boost::asio::awaitable<void> detach(std::string) override { co_return; }
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> capture(std::string) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> send(std::string, MacVMSurfaceInput) override { co_return; }
    boost::asio::awaitable<std::optional<Point>> cursorPosition(std::string) override {
        co_return guestDisplayCentre;
    }
};

TEST(MacVMSurfaceHost, WindowRequestsDoNothingUnlessTheHostShowsWindows) {
    boost::asio::io_context io;
    KeyMapTestsMinimalHost host;
    bool finished = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto observer = host.setObserverVisible("guest", true);
            co_await std::move(observer);
            auto assist = host.presentOperatorAssist("guest", false);
            co_await std::move(assist);
            auto cursor = host.cursorPosition("guest");
            EXPECT_EQ(co_await std::move(cursor), (Point{960, 600}));
            finished = true;
        },
        boost::asio::detached);
    io.run();
    EXPECT_TRUE(finished);
    EXPECT_EQ(macVMObserverWindowClosed, "morvane.macvm.observerWindowClosed");
}

} // namespace
} // namespace morvane
