#pragma once

// The input the engine posts into a guest's display surface, in the guest's screen coordinates:
// a 1920 × 1200 space with its origin at the top left, as the agent sees it in the surface's
// screenshots. Plain values, free to hand between threads.

#include <cstdint>
#include <string>
#include <variant>

namespace morvane {

// A position on the guest's display.
struct Point {
    std::int64_t x = 0; // from the left edge
    std::int64_t y = 0; // from the top edge
    friend bool operator==(const Point&, const Point&) = default;
};

// The guest coordinate space, and where the pointer is taken to be until the first pointer input.
inline constexpr std::int64_t guestDisplayWidth = 1920;
inline constexpr std::int64_t guestDisplayHeight = 1200;
inline constexpr Point guestDisplayCentre{guestDisplayWidth / 2, guestDisplayHeight / 2};

struct MacVMSurfaceInput {
    enum class Button { left, right };

    // Move the pointer to the point.
    struct Move {
        std::int64_t x = 0;
        std::int64_t y = 0;
    };
    // Move to the point, then press and release the button `count` times (2: a double click).
    struct Click {
        std::int64_t x = 0;
        std::int64_t y = 0;
        Button button = Button::left;
        std::int64_t count = 1;
    };
    // Press the left button at the first point, drag to the second, release.
    struct Drag {
        std::int64_t fromX = 0;
        std::int64_t fromY = 0;
        std::int64_t toX = 0;
        std::int64_t toY = 0;
    };
    // Scroll by lines at the pointer: positive `dy` scrolls up, positive `dx` scrolls left. `x`
    // and `y` are where the caller believes the pointer is; the surface scrolls where it is.
    struct Scroll {
        std::int64_t x = 0;
        std::int64_t y = 0;
        std::int64_t dx = 0;
        std::int64_t dy = 0;
    };
    // One chord, as `MacVMKeyMap::strokeForChord` reads it; a chord without a stroke is dropped.
    struct Key {
        std::string chord;
    };
    // The characters in order, each as `MacVMKeyMap::strokeForCharacter` maps it; characters
    // without a stroke are skipped.
    struct Text {
        std::string text;
    };

    std::variant<Move, Click, Drag, Scroll, Key, Text> value;
};

} // namespace morvane
