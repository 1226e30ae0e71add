// Screenshots of a Linux guest: one X screen read whole (through MIT-SHM when the server offers
// it, else XGetImage), the pointer drawn in from XFixes, coded as a JPEG by libjpeg-turbo. The
// same pixels always give the same bytes, so an unchanged screen gives an identical image. X
// has no point scale: pixels are points and "scale" is 1.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "AgentLog.h"
#include "ConnectionHandler.h"
#include "VMAgentCore/AgentWire.h"

// Xlib last: its macros (Bool, Status, None) would break the headers above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <turbojpeg.h>
#include "X11Display.h"
// clang-format on

namespace morvane::vmagent {

namespace {

constexpr std::chrono::seconds captureWait{15};
constexpr int jpegQuality = 70;

boost::json::object screenshotFailure(std::string_view message) {
    return {{"ok", false}, {"error", message}};
}

// The slot through which the capture thread hands its reply to the connection's thread. Shared,
// so that a capture that outlives the wait writes into a slot nobody reads any more.
struct ResultBox {
    std::mutex lock;
    std::condition_variable filled;
    std::optional<boost::json::object> value;
};

// One screen's pixels as the server gave them; owns the image (and its shared memory).
class ScreenshotImage {
public:
    ScreenshotImage(const X11Display& display, int screen) : display_(display) {
        Display* x = display.get();
        const Window root = RootWindow(x, screen);
        const int width = DisplayWidth(x, screen), height = DisplayHeight(x, screen);
        if (XShmQueryExtension(x) && readShared(root, screen, width, height)) return;
        image_ = XGetImage(x, root, 0, 0, static_cast<unsigned int>(width), static_cast<unsigned int>(height),
                           AllPlanes, ZPixmap);
    }
    ~ScreenshotImage() {
        if (image_ != nullptr) XDestroyImage(image_);
        if (shared_) {
            XShmDetach(display_.get(), &segment_);
            display_.sync();
            ::shmdt(segment_.shmaddr);
        }
    }
    ScreenshotImage(const ScreenshotImage&) = delete;
    ScreenshotImage& operator=(const ScreenshotImage&) = delete;

    XImage* get() const { return image_; }

private:
    bool readShared(Window root, int screen, int width, int height) {
        Display* x = display_.get();
        XImage* image = XShmCreateImage(
            x, DefaultVisual(x, screen), static_cast<unsigned int>(DefaultDepth(x, screen)), ZPixmap, nullptr,
            &segment_, static_cast<unsigned int>(width), static_cast<unsigned int>(height));
        if (image == nullptr) return false;
        segment_.shmid = ::shmget(
            IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
        if (segment_.shmid < 0) {
            XDestroyImage(image);
            return false;
        }
        segment_.shmaddr = image->data = static_cast<char*>(::shmat(segment_.shmid, nullptr, 0));
        segment_.readOnly = False;
        X11ErrorTrap trap(display_);
        const bool attached =
            segment_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(x, &segment_) && trap.errors() == 0;
        // Marked for removal at once: it goes away with the last detach, even if the agent dies.
        ::shmctl(segment_.shmid, IPC_RMID, nullptr);
        if (!attached) {
            // A server on another machine (or in another IPC namespace) cannot attach it.
            if (segment_.shmaddr != reinterpret_cast<char*>(-1)) ::shmdt(segment_.shmaddr);
            image->data = nullptr;
            XDestroyImage(image);
            return false;
        }
        shared_ = true;
        image_ = image;
        if (XShmGetImage(x, root, image, 0, 0, AllPlanes) && trap.errors() == 0) return true;
        XDestroyImage(image_);
        image_ = nullptr;
        return false;
    }

    const X11Display& display_;
    XImage* image_ = nullptr;
    XShmSegmentInfo segment_{};
    bool shared_ = false;
};

int maskShift(unsigned long mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

int maskBits(unsigned long mask) {
    int bits = 0;
    for (mask >>= maskShift(mask); mask & 1; mask >>= 1)
        ++bits;
    return bits;
}

std::uint8_t channel(unsigned long pixel, unsigned long mask) {
    const int bits = maskBits(mask);
    if (bits == 0) return 0;
    const unsigned long value = (pixel & mask) >> maskShift(mask);
    return static_cast<std::uint8_t>(value * 255 / ((1ul << bits) - 1));
}

// The layout of a 24-bit server on a little-endian machine (Xvfb's and most guests'): bytes
// blue, green, red and one unused, which the JPEG coder reads as they stand.
bool screenshotIsBGRX(const XImage* image) {
    return image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
           image->green_mask == 0xff00 && image->blue_mask == 0xff;
}

// The image as packed RGB, whatever the server's pixel layout.
std::vector<std::uint8_t> screenshotRGB(XImage* image) {
    const auto width = static_cast<std::size_t>(image->width),
               height = static_cast<std::size_t>(image->height);
    std::vector<std::uint8_t> rgb(width * height * 3);
    const bool common = screenshotIsBGRX(image);
    for (std::size_t y = 0; y < height; ++y) {
        std::uint8_t* out = rgb.data() + y * width * 3;
        if (common) {
            const auto* in = reinterpret_cast<const std::uint8_t*>(image->data) + y * image->bytes_per_line;
            for (std::size_t x = 0; x < width; ++x, in += 4, out += 3) {
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
            }
            continue;
        }
        for (std::size_t x = 0; x < width; ++x, out += 3) {
            const unsigned long pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
            out[0] = channel(pixel, image->red_mask);
            out[1] = channel(pixel, image->green_mask);
            out[2] = channel(pixel, image->blue_mask);
        }
    }
    return rgb;
}

// Where the pixels are and how their channels lie: packed RGB, or the server's BGRX rows.
struct ScreenshotPixels {
    std::uint8_t* data;
    std::size_t rowBytes;
    std::size_t pixelBytes;
    bool bgr;
};

// The pointer's image over the pixels, when the pointer is on this screen.
void drawPointer(Display* x, int screen, const ScreenshotPixels& pixels, int width, int height) {
    int eventBase = 0, errorBase = 0;
    if (!XFixesQueryExtension(x, &eventBase, &errorBase)) return;
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(x, RootWindow(x, screen), &root, &child, &rootX, &rootY, &winX, &winY, &mask)) return;
    XFixesCursorImage* cursor = XFixesGetCursorImage(x);
    if (cursor == nullptr) return;
    const int left = cursor->x - cursor->xhot, top = cursor->y - cursor->yhot;
    for (int cy = 0; cy < cursor->height; ++cy) {
        for (int cx = 0; cx < cursor->width; ++cx) {
            const int px = left + cx, py = top + cy;
            if (px < 0 || py < 0 || px >= width || py >= height) continue;
            // Premultiplied ARGB, 32 bits in each (long) element.
            const auto argb = static_cast<std::uint32_t>(cursor->pixels[cy * cursor->width + cx]);
            const std::uint32_t alpha = argb >> 24;
            if (alpha == 0) continue;
            std::uint8_t* out = pixels.data + static_cast<std::size_t>(py) * pixels.rowBytes +
                                static_cast<std::size_t>(px) * pixels.pixelBytes;
            for (int c = 0; c < 3; ++c) {
                const std::uint32_t source = (argb >> (16 - 8 * c)) & 0xff;
                std::uint8_t& channel = out[pixels.bgr ? 2 - c : c];
                channel = static_cast<std::uint8_t>(
                    std::min<std::uint32_t>(255, source + channel * (255 - alpha) / 255));
            }
        }
    }
    XFree(cursor);
}

std::optional<std::string> screenshotJPEG(const ScreenshotPixels& pixels, int width, int height) {
    tjhandle coder = tjInitCompress();
    if (coder == nullptr) return std::nullopt;
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int failed =
        tjCompress2(coder, pixels.data, width, static_cast<int>(pixels.rowBytes), height,
                    pixels.bgr ? TJPF_BGRX : TJPF_RGB, &jpeg, &size, TJSAMP_420, jpegQuality, 0);
    std::optional<std::string> bytes;
    if (failed == 0 && jpeg != nullptr) bytes.emplace(reinterpret_cast<const char*>(jpeg), size);
    tjFree(jpeg);
    tjDestroy(coder);
    return bytes;
}

// The reply for one screen; every failure is an error reply.
boost::json::object captureDisplay(std::int64_t index) {
    const X11Display display;
    if (!display.ok())
        return screenshotFailure("screen capture (X display \"" + x11DisplayName() +
                                 "\") is not available to the agent — check the guest's X server");
    Display* x = display.get();
    const int screen = index >= 0 && index < ScreenCount(x) ? static_cast<int>(index) : 0;
    const ScreenshotImage image(display, screen);
    if (image.get() == nullptr) return screenshotFailure("X screen capture failed: the server sent no image");
    const int width = image.get()->width, height = image.get()->height;
    // The common layout is coded from the server's own pixels (the pointer drawn into them, the
    // image is this request's): a packed copy of a 1920x1080 screen costs a fifth of the capture.
    std::vector<std::uint8_t> rgb;
    ScreenshotPixels pixels{};
    if (screenshotIsBGRX(image.get())) {
        pixels = {reinterpret_cast<std::uint8_t*>(image.get()->data),
                  static_cast<std::size_t>(image.get()->bytes_per_line), 4, true};
    } else {
        rgb = screenshotRGB(image.get());
        pixels = {rgb.data(), static_cast<std::size_t>(width) * 3, 3, false};
    }
    drawPointer(x, screen, pixels, width, height);
    const std::optional<std::string> jpeg = screenshotJPEG(pixels, width, height);
    if (!jpeg) return screenshotFailure("JPEG encoding failed");
    return {{"image", AgentWire::base64Encode(*jpeg)},
            {"format", "jpeg"},
            {"width", width},
            {"height", height},
            {"scale", 1.0},
            {"ok", true}};
}

} // namespace

boost::json::object ConnectionHandler::opScreenshot(const boost::json::object& request) {
    const boost::json::value* display = request.if_contains("display");
    const std::int64_t index = display != nullptr && display->is_int64() ? display->as_int64() : 0;
    auto box = std::make_shared<ResultBox>();
    // A server that hangs holds only this thread; it is abandoned after the wait.
    std::thread([box, index] {
        boost::json::object reply = captureDisplay(index);
        const std::lock_guard hold(box->lock);
        box->value = std::move(reply);
        box->filled.notify_all();
    }).detach();
    std::unique_lock hold(box->lock);
    if (!box->filled.wait_for(hold, captureWait, [&] { return box->value.has_value(); })) {
        agentLog("screenshot of display " + std::to_string(index) + " timed out");
        return screenshotFailure("screenshot timed out");
    }
    return std::move(*box->value);
}

} // namespace morvane::vmagent
