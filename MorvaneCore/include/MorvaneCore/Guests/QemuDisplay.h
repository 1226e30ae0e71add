#pragma once

// A guest's display as the emulator serves it: the VNC server on a Unix socket in the machine's
// private runtime folder (frames and input), and the machine protocol's screen dump as the
// capture of last resort. The host's display surface reads frames from here and posts input
// here; the engine hands it a `QemuDisplayEndpoint` for each guest it attaches.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace morvane {

// One picture of the guest's screen: `width` × `height` pixels, 3 bytes (red, green, blue) each,
// rows top to bottom with no padding.
struct GuestFrame {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;

    bool valid() const {
        return width > 0 && height > 0 && rgb.size() == static_cast<std::size_t>(width) * height * 3;
    }
    friend bool operator==(const GuestFrame&, const GuestFrame&) = default;
};

// What the display surface needs of one running emulator. `screendump`, when set, writes the
// screen through the machine protocol and answers it; none when the machine is not reachable.
struct QemuDisplayEndpoint {
    std::filesystem::path vncSocket;
    std::function<boost::asio::awaitable<std::optional<GuestFrame>>()> screendump;
};

// A connection to the emulator's VNC server. A thread of its own reads the server's updates into
// the latest frame; input may be posted from any thread (writes are serialised). When the reader
// loses track of the server's messages it shakes hands afresh; once the server is gone it stays
// usable: `connected()` turns false, `frame()` keeps the last picture, and input is dropped.
class QemuVNCConnection {
public:
    // Connects to the server's socket and shakes hands within `timeout` (retrying while the
    // socket is not there yet); none when that fails. The guest's first frame arrives later.
    static std::shared_ptr<QemuVNCConnection> open(const std::filesystem::path& socket,
                                                   std::chrono::milliseconds timeout);
    ~QemuVNCConnection();
    QemuVNCConnection(const QemuVNCConnection&) = delete;
    QemuVNCConnection& operator=(const QemuVNCConnection&) = delete;

    bool connected() const;
    // The latest complete frame; none before the first update came in.
    std::optional<GuestFrame> frame() const;
    // Counts the updates received; unchanged while nothing on the screen changed.
    std::uint64_t updates() const;
    // The guest screen's size in pixels (0 × 0 before the handshake's answer).
    int width() const;
    int height() const;

    // A pointer event at (x, y) in the guest screen's pixels (clamped to the screen) with the
    // buttons held: bit 0 left, bit 1 middle, bit 2 right, bits 3 and 4 the wheel's up and down.
    // False when the event could not be written.
    bool sendPointer(int x, int y, int buttonMask);
    // A key press or release by X11 keysym.
    bool sendKey(std::uint32_t keysym, bool down);

    // Ends the reader; later input is dropped. Also done by the destructor.
    void close();

    struct State;

private:
    explicit QemuVNCConnection(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// `frame` scaled to `width` × `height` (bilinear, integer arithmetic only) and coded as baseline
// JPEG at `quality` (1–100) with 4:2:0 chroma. Equal frames give equal bytes; none when the frame
// is not valid or the coder fails.
std::optional<std::vector<std::uint8_t>> encodeGuestFrameJPEG(const GuestFrame& frame, int width, int height,
                                                              int quality);

// A binary portable pixmap (P6, maximum value 255) as the machine protocol's screen dump writes
// it; none for anything else.
std::optional<GuestFrame> readGuestFramePPM(const std::filesystem::path& file);

} // namespace morvane
