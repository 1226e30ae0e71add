#pragma once

// Whether the language models that serve the application's own model work can be reached: the
// local model, and the remote one that the choice "privateCloudCompute" names. Read whenever a
// view draws; it is not observed.

#include <memory>

namespace morvane {

class LanguageModelAvailability {
public:
    virtual ~LanguageModelAvailability() = default;
    virtual bool onDeviceModelAvailable() const = 0;
    virtual bool privateCloudComputeAvailable() const = 0;

    // No model at all, as long as no model provider is built in: the heuristics serve.
    static std::shared_ptr<LanguageModelAvailability> none() {
        class None final : public LanguageModelAvailability {
        public:
            bool onDeviceModelAvailable() const override { return false; }
            bool privateCloudComputeAvailable() const override { return false; }
        };
        return std::make_shared<None>();
    }
};

} // namespace morvane
