#pragma once

// Real peers of the approval: a private Xvfb, the fake settings window on it, and a surface
// host that captures that display (XGetImage, JPEG) and posts clicks and typing through XTest.
// Every wait is bounded generously.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Guests/MacVMSurfaceHost.h"

namespace morvane::testing {

class MDMChildProcess {
public:
    MDMChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                    const std::filesystem::path& outputPath, int descriptor3 = -1);
    ~MDMChildProcess();
    MDMChildProcess(const MDMChildProcess&) = delete;
    MDMChildProcess& operator=(const MDMChildProcess&) = delete;
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

class MDMXvfb {
public:
    MDMXvfb(int width, int height, const std::filesystem::path& logPath);
    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }

private:
    std::unique_ptr<MDMChildProcess> server_;
    std::string display_;
};

// The fake settings window on `display`, first showing `screen`.
class MDMFakeSettingsWindow {
public:
    struct Widget {
        int x = 0, y = 0, width = 0, height = 0;
        bool contains(std::int64_t px, std::int64_t py) const {
            return px >= x && px < x + width && py >= y && py < y + height;
        }
    };
    MDMFakeSettingsWindow(const std::string& display, const std::filesystem::path& folder,
                          const std::string& password, const std::string& screen = "list", bool fail = false);
    // The screen it shows ("" before it wrote one) and its widgets' places.
    std::string screen() const;
    std::map<std::string, Widget> widgets() const;
    // Waits until it shows `screen`.
    bool waitForScreen(const std::string& screen) const;

private:
    std::filesystem::path statePath_;
    std::unique_ptr<MDMChildProcess> child_;
};

// A surface over one X display, for every guest name.
class MDMXSurface : public MacVMSurfaceHost {
public:
    explicit MDMXSurface(std::string display);
    ~MDMXSurface() override;
    boost::asio::awaitable<void> attach(std::string, std::any) override;
    boost::asio::awaitable<void> detach(std::string) override;
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> capture(std::string) override;
    boost::asio::awaitable<void> send(std::string, MacVMSurfaceInput input) override;
    boost::asio::awaitable<std::optional<Point>> cursorPosition(std::string) override;

    std::optional<std::vector<std::uint8_t>> captureNow();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Baseline JPEG of quality 90 of packed RGB rows.
std::optional<std::vector<std::uint8_t>> mdmEncodeJPEG(const std::vector<std::uint8_t>& rgb, int width,
                                                       int height);

bool mdmWaitUntil(const std::function<bool()>& done, int seconds = 60);
std::string mdmFileText(const std::filesystem::path& path);

} // namespace morvane::testing
