#pragma once

// The state of the Daveva data layer as the settings pane and the Daveva viewer show it. Main
// thread.

#include <memory>
#include <string>

namespace morvane {

class DavevaDataLayer {
public:
    virtual ~DavevaDataLayer() = default;
    // Whether Copies are being taken on this computer.
    virtual bool running() const = 0;
    // One line for the user: what the layer is doing, or why it is not.
    virtual std::string stateLine() const = 0;

    // The layer of a build that has none yet.
    static std::shared_ptr<DavevaDataLayer> absent() {
        class Absent final : public DavevaDataLayer {
        public:
            bool running() const override { return false; }
            std::string stateLine() const override {
                return "Not running: this version takes no Daveva Copies yet.";
            }
        };
        return std::make_shared<Absent>();
    }
};

} // namespace morvane
