#pragma once

// What a screen reader sees of the application, for the start-to-finish tests: a private
// accessibility stack (a session bus of its own with the accessibility bus launcher on it) and
// a small AT-SPI client in the test process that finds the application's controls by name and
// role, reads where they are and what they say, and presses them.
//
// The application under test is another process: a lookup polls its tree, with a short pause
// between tries, until what it looks for shows or its bound passes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct _AtspiAccessible;

namespace morvane::testing {

// A session bus and the accessibility bus launched on it, in one process group that the
// destructor ends whole (the launcher starts the accessibility bus, which starts the registry).
class AccessibilityBus {
public:
    // Sockets and the launcher's files go under `folder`; `display` is the X server the
    // launcher announces the bus on.
    AccessibilityBus(const std::filesystem::path& folder, const std::string& display);
    ~AccessibilityBus();
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;

    // Whether both buses came up; `failure()` says what did not.
    bool ok() const { return !accessibilityAddress_.empty(); }
    const std::string& failure() const { return failure_; }
    const std::string& sessionAddress() const { return sessionAddress_; }
    const std::string& accessibilityAddress() const { return accessibilityAddress_; }
    // What a Qt application needs to expose itself on these buses.
    std::map<std::string, std::string> applicationEnvironment() const;
    // Ends every process of the stack (the destructor does too); idempotent.
    void stop();
    // Whether a process the stack started still runs.
    bool anyRunning() const;

private:
    pid_t group_ = -1; // the session bus, leader of the group
    pid_t launcher_ = -1;
    bool stopped_ = false;
    std::string sessionAddress_;
    std::string accessibilityAddress_;
    std::string failure_;
};

struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int centreX() const { return x + width / 2; }
    int centreY() const { return y + height / 2; }
};

// One accessible object of the application. Reads go to the application each time.
class AtSpiElement {
public:
    explicit AtSpiElement(std::shared_ptr<_AtspiAccessible> accessible);

    std::string name() const;
    // AT-SPI's role name: "push button", "text", "label", "frame", ...
    std::string role() const;
    // The text of a text object, else its name.
    std::string text() const;
    std::string description() const;
    bool showing() const;
    // A check box, radio or toggle button that is on.
    bool checked() const;
    // Holds the keyboard focus.
    bool focused() const;
    // Where it is on the screen.
    std::optional<ScreenRect> extents() const;
    // Does its first action ("Press" for a button); false when it has none or it failed.
    bool doDefaultAction() const;
    // What a value object (a scroll bar, a slider) holds now and may hold at most; none without
    // the value interface.
    std::optional<double> value() const;
    std::optional<double> maximumValue() const;
    // Sets it as the user dragging it would; false when it has no value interface or refused.
    bool setValue(double value) const;
    std::vector<AtSpiElement> children() const;

    _AtspiAccessible* get() const { return accessible_.get(); }

private:
    std::shared_ptr<_AtspiAccessible> accessible_;
};

// What a lookup matches: an exact name and, when not empty, an exact role; only objects that
// show (and whose ancestors show) are searched.
struct AtSpiQuery {
    std::string name;
    std::string role;
};

// The test process's AT-SPI connection to `bus`'s accessibility bus. One per process: libatspi
// keeps its connection in globals.
class AtSpiClient {
public:
    explicit AtSpiClient(const AccessibilityBus& bus);
    ~AtSpiClient();
    AtSpiClient(const AtSpiClient&) = delete;
    AtSpiClient& operator=(const AtSpiClient&) = delete;

    bool ok() const { return ok_; }

    // The application of process `pid` once it registered, within `bound`.
    std::optional<AtSpiElement> application(pid_t pid, std::chrono::milliseconds bound);
    // The first match breadth-first under `root`, within `bound`.
    std::optional<AtSpiElement> find(const AtSpiElement& root, const AtSpiQuery& query,
                                     std::chrono::milliseconds bound);
    // Whether no showing object under `root` matches any more, within `bound`.
    bool gone(const AtSpiElement& root, const AtSpiQuery& query, std::chrono::milliseconds bound);
    // The showing tree under `root`, one object a line ("role 'name'"), for a failure message.
    std::string describe(const AtSpiElement& root);

private:
    std::optional<AtSpiElement> findOnce(const AtSpiElement& root, const AtSpiQuery& query);
    // Handles what arrived from the bus and forgets cached replies, so that the next read
    // sees the application as it is now.
    void refresh(const AtSpiElement& root);

    bool ok_ = false;
};

} // namespace morvane::testing
