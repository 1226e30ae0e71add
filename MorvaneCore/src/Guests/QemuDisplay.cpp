#include "MorvaneCore/Guests/QemuDisplay.h"

#include <stdio.h>
#include <sys/stat.h>
// After stdio.h, whose FILE they use.
#include <jpeglib.h>
#include <rfb/rfbclient.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/SIGPIPEBlock.h"

namespace morvane {

namespace {

// The library reports through two process-wide printf-style hooks; its chatter is debug output.
void qemuVNCLog(const char* format, ...) {
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    logDebug(LogCategory::platform, "vnc: " + text);
}

void qemuVNCQuiet(const char*, ...) {}

void installQemuVNCLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Its progress lines (the handshake, step by step) are not worth keeping; its errors are.
        rfbClientLog = qemuVNCQuiet;
        rfbClientErr = qemuVNCLog;
    });
}

bool isUnixSocket(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

int qemuVNCTag = 0; // address only: the key of the connection's state in the client's data

} // namespace

struct QemuVNCConnection::State {
    std::filesystem::path socket;
    // Replaced by the reader (holding `io`) when it connects afresh; none once the server is gone.
    rfbClient* client = nullptr;
    // Held around every write to the server and around reading a message (whose handling may
    // itself write the next update request), so that no two writes interleave.
    std::mutex io;
    mutable std::mutex frameMutex;
    std::optional<GuestFrame> latest;
    std::atomic<std::uint64_t> updateCount{0};
    std::atomic<bool> alive{false};
    std::atomic<bool> stopping{false};
    std::atomic<int> width{0};
    std::atomic<int> height{0};
    std::thread reader;

    // On the reader thread, once an update's rectangles are all in the client's buffer.
    static void finished(rfbClient* client) {
        auto* state = static_cast<State*>(rfbClientGetClientData(client, &qemuVNCTag));
        if (state == nullptr || client->frameBuffer == nullptr) return;
        GuestFrame frame;
        frame.width = client->width;
        frame.height = client->height;
        frame.rgb.resize(static_cast<std::size_t>(frame.width) * frame.height * 3);
        const std::uint8_t* source = client->frameBuffer;
        std::uint8_t* target = frame.rgb.data();
        // Asked for as 8 bits a sample with red lowest: R, G, B, unused.
        for (std::size_t pixel = 0, count = static_cast<std::size_t>(frame.width) * frame.height;
             pixel < count; ++pixel, source += 4, target += 3) {
            target[0] = source[0];
            target[1] = source[1];
            target[2] = source[2];
        }
        state->width = frame.width;
        state->height = frame.height;
        {
            std::lock_guard lock(state->frameMutex);
            state->latest = std::move(frame);
        }
        ++state->updateCount;
    }

    // A client shaken hands with the server, or none.
    static rfbClient* connectClient(State* state) {
        // 8 bits a sample, 3 samples, 4 bytes a pixel.
        rfbClient* client = rfbGetClient(8, 3, 4);
        if (client == nullptr) return nullptr;
        client->serverHost = strdup(state->socket.c_str());
        client->serverPort = 0;
        // Lossless encodings only: a frame must be the guest's pixels, so that an unchanged
        // screen codes to the same bytes whatever updates brought it.
        client->appData.encodingsString = "copyrect hextile zlib raw";
        client->appData.enableJPEG = FALSE;
        client->appData.shareDesktop = TRUE;
        client->canHandleNewFBSize = TRUE;
        client->connectTimeout = 5;
        client->readTimeout = 10;
        client->FinishedFrameBufferUpdate = &State::finished;
        rfbClientSetClientData(client, &qemuVNCTag, state);
        // A failed start frees the client itself.
        if (!rfbInitClient(client, nullptr, nullptr)) return nullptr;
        state->width = client->width;
        state->height = client->height;
        return client;
    }

    void run() {
        // The library writes its update requests with write(), and the emulator may close the
        // socket at any moment (a guest stopped or killed).
        const SIGPIPEBlock block;
        while (!stopping) {
            const int ready = WaitForMessage(client, 20'000);
            if (ready == 0) continue;
            std::lock_guard lock(io);
            if (ready > 0 && HandleRFBServerMessage(client)) continue;
            if (stopping) break;
            // The emulator resizes its screen without telling a client whose encodings it has
            // not read yet (as at a guest's first mode change), and its next update no longer
            // fits: a fresh handshake learns the size. A server that is gone refuses it.
            rfbClientCleanup(client);
            client = connectClient(this);
            if (client == nullptr) break;
        }
        alive = false;
    }
};

std::shared_ptr<QemuVNCConnection> QemuVNCConnection::open(const std::filesystem::path& socket,
                                                           std::chrono::milliseconds timeout) {
    installQemuVNCLog();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (isUnixSocket(socket)) {
            auto state = std::make_shared<State>();
            state->socket = socket;
            const SIGPIPEBlock block;
            if (rfbClient* client = State::connectClient(state.get())) {
                state->client = client;
                state->alive = true;
                state->reader = std::thread([raw = state.get()] { raw->run(); });
                return std::shared_ptr<QemuVNCConnection>(new QemuVNCConnection(std::move(state)));
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

QemuVNCConnection::QemuVNCConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}

QemuVNCConnection::~QemuVNCConnection() {
    close();
}

void QemuVNCConnection::close() {
    state_->alive = false;
    state_->stopping = true;
    if (state_->reader.joinable()) state_->reader.join();
    std::lock_guard lock(state_->io);
    if (state_->client) rfbClientCleanup(state_->client);
    state_->client = nullptr;
}

bool QemuVNCConnection::connected() const {
    return state_->alive;
}

std::optional<GuestFrame> QemuVNCConnection::frame() const {
    std::lock_guard lock(state_->frameMutex);
    return state_->latest;
}

std::uint64_t QemuVNCConnection::updates() const {
    return state_->updateCount;
}
int QemuVNCConnection::width() const {
    return state_->width;
}
int QemuVNCConnection::height() const {
    return state_->height;
}

bool QemuVNCConnection::sendPointer(int x, int y, int buttonMask) {
    std::lock_guard lock(state_->io);
    if (!state_->alive || !state_->client) return false;
    const int maxX = std::max(state_->client->width - 1, 0);
    const int maxY = std::max(state_->client->height - 1, 0);
    const SIGPIPEBlock block;
    return SendPointerEvent(state_->client, std::clamp(x, 0, maxX), std::clamp(y, 0, maxY), buttonMask);
}

bool QemuVNCConnection::sendKey(std::uint32_t keysym, bool down) {
    std::lock_guard lock(state_->io);
    if (!state_->alive || !state_->client) return false;
    const SIGPIPEBlock block;
    return SendKeyEvent(state_->client, keysym, down ? TRUE : FALSE);
}

namespace {

// Where destination index `index` of `target` samples falls in `source` samples, as the first
// sample and the weight (0–255) of the one after it: centres of pixels are matched.
struct GuestFrameTap {
    int first = 0;
    int next = 0;
    int weight = 0;
};

std::vector<GuestFrameTap> guestFrameTaps(int source, int target) {
    std::vector<GuestFrameTap> taps(static_cast<std::size_t>(target));
    for (int index = 0; index < target; ++index) {
        // ((index + ½) · source / target − ½) in 1/256 steps.
        const std::int64_t scaled = ((2 * static_cast<std::int64_t>(index) + 1) * source - target) * 256 /
                                    (2 * static_cast<std::int64_t>(target));
        const std::int64_t position = std::max<std::int64_t>(scaled, 0);
        GuestFrameTap& tap = taps[static_cast<std::size_t>(index)];
        tap.first = static_cast<int>(std::min<std::int64_t>(position >> 8, source - 1));
        tap.next = std::min(tap.first + 1, source - 1);
        tap.weight = tap.first == source - 1 ? 0 : static_cast<int>(position & 0xff);
    }
    return taps;
}

std::vector<std::uint8_t> scaleGuestFrame(const GuestFrame& frame, int width, int height) {
    if (frame.width == width && frame.height == height) return frame.rgb;
    const std::vector<GuestFrameTap> columns = guestFrameTaps(frame.width, width);
    const std::vector<GuestFrameTap> rows = guestFrameTaps(frame.height, height);
    std::vector<std::uint8_t> scaled(static_cast<std::size_t>(width) * height * 3);
    const std::size_t stride = static_cast<std::size_t>(frame.width) * 3;
    std::uint8_t* out = scaled.data();
    for (const GuestFrameTap& row : rows) {
        const std::uint8_t* top = frame.rgb.data() + row.first * stride;
        const std::uint8_t* bottom = frame.rgb.data() + row.next * stride;
        for (const GuestFrameTap& column : columns) {
            const std::size_t a = static_cast<std::size_t>(column.first) * 3;
            const std::size_t b = static_cast<std::size_t>(column.next) * 3;
            for (int sample = 0; sample < 3; ++sample) {
                const int upper = top[a + sample] * (256 - column.weight) + top[b + sample] * column.weight;
                const int lower =
                    bottom[a + sample] * (256 - column.weight) + bottom[b + sample] * column.weight;
                *out++ = static_cast<std::uint8_t>(
                    (upper * (256 - row.weight) + lower * row.weight + 32768) >> 16);
            }
        }
    }
    return scaled;
}

} // namespace

namespace {

// The coder reports failure through its error handler, which must not return.
struct GuestFrameJPEGErrors {
    jpeg_error_mgr manager;
    std::jmp_buf escape;
};

[[noreturn]] void guestFrameJPEGFail(j_common_ptr coder) {
    std::longjmp(reinterpret_cast<GuestFrameJPEGErrors*>(coder->err)->escape, 1);
}

void guestFrameJPEGQuiet(j_common_ptr) {}

// The libjpeg interface rather than the TurboJPEG one: the VNC client library carries its own
// copy of the TurboJPEG functions, under the same names.
bool guestFrameJPEGCode(const std::vector<std::uint8_t>& pixels, int width, int height, int quality,
                        unsigned char** coded, unsigned long* size) {
    jpeg_compress_struct coder{};
    GuestFrameJPEGErrors errors{};
    coder.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = guestFrameJPEGFail;
    errors.manager.output_message = guestFrameJPEGQuiet;
    if (setjmp(errors.escape) != 0) {
        jpeg_destroy_compress(&coder);
        return false;
    }
    jpeg_create_compress(&coder);
    jpeg_mem_dest(&coder, coded, size);
    coder.image_width = static_cast<JDIMENSION>(width);
    coder.image_height = static_cast<JDIMENSION>(height);
    coder.input_components = 3;
    coder.in_color_space = JCS_RGB;
    // The defaults: baseline, Huffman tables of the standard, 4:2:0 chroma.
    jpeg_set_defaults(&coder);
    jpeg_set_quality(&coder, std::clamp(quality, 1, 100), TRUE);
    coder.dct_method = JDCT_ISLOW;
    jpeg_start_compress(&coder, TRUE);
    const std::size_t stride = static_cast<std::size_t>(width) * 3;
    while (coder.next_scanline < coder.image_height) {
        JSAMPROW row = const_cast<JSAMPLE*>(pixels.data() + coder.next_scanline * stride);
        jpeg_write_scanlines(&coder, &row, 1);
    }
    jpeg_finish_compress(&coder);
    jpeg_destroy_compress(&coder);
    return true;
}

} // namespace

std::optional<std::vector<std::uint8_t>> encodeGuestFrameJPEG(const GuestFrame& frame, int width, int height,
                                                              int quality) {
    if (!frame.valid() || width <= 0 || height <= 0) return std::nullopt;
    const std::vector<std::uint8_t> pixels = scaleGuestFrame(frame, width, height);
    unsigned char* coded = nullptr;
    unsigned long size = 0;
    const bool done = guestFrameJPEGCode(pixels, width, height, quality, &coded, &size);
    std::optional<std::vector<std::uint8_t>> result;
    if (done && coded != nullptr) result.emplace(coded, coded + size);
    std::free(coded);
    return result;
}

std::optional<GuestFrame> readGuestFramePPM(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // The header: "P6", width, height and maximum value, separated by blanks and comments.
    auto token = [&in]() -> std::string {
        std::string text;
        for (int c = in.get(); c != EOF; c = in.get()) {
            if (c == '#' && text.empty()) {
                while (c != EOF && c != '\n')
                    c = in.get();
                continue;
            }
            if (std::isspace(c)) {
                if (!text.empty()) return text;
                continue;
            }
            text.push_back(static_cast<char>(c));
        }
        return text;
    };
    auto number = [&token]() -> long {
        const std::string text = token();
        if (text.empty() || text.size() > 6 || !std::all_of(text.begin(), text.end(), ::isdigit)) return -1;
        return std::stol(text);
    };
    if (token() != "P6") return std::nullopt;
    const long width = number();
    const long height = number();
    const long maximum = number();
    if (width <= 0 || height <= 0 || maximum != 255) return std::nullopt;
    GuestFrame frame;
    frame.width = static_cast<int>(width);
    frame.height = static_cast<int>(height);
    frame.rgb.resize(static_cast<std::size_t>(width) * height * 3);
    in.read(reinterpret_cast<char*>(frame.rgb.data()), static_cast<std::streamsize>(frame.rgb.size()));
    if (in.gcount() != static_cast<std::streamsize>(frame.rgb.size())) return std::nullopt;
    return frame;
}

} // namespace morvane
