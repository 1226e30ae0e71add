#include <algorithm>

#include "MorvaneCore/Transport/TailnetBackend.h"
#include "MorvaneCore/Transport/TailnetError.h"

namespace morvane {

namespace {

// This build's backend: there is no tailnet node library for this platform, so no node is ever
// made, and the calls that only a running node could reach report the same.
class TailnetUnavailableBackend final : public TailnetBackend {
public:
    bool builtIn() const override { return false; }
    std::string defaultControlURL() const override { return {}; }

    std::shared_ptr<Node> createNode(NodeConfig, std::shared_ptr<LogSink>) override {
        throw TailnetError::notBuiltIn();
    }

    int dial(std::int32_t, std::string_view, std::string_view, int&) override { return -1; }
    int listen(std::int32_t, std::string_view, std::string_view, int&) override { return -1; }
    int accept(int, int&) override { return -1; }
    int remoteAddress(int, int, std::span<char>) override { return -1; }

    int lastErrorMessage(std::int32_t, std::span<char> buffer) override {
        if (buffer.empty()) return -1;
        const std::string text = TailnetError::notBuiltIn().errorDescription();
        const std::size_t length = std::min(text.size(), buffer.size() - 1);
        std::copy_n(text.data(), length, buffer.data());
        buffer[length] = '\0';
        return 0;
    }
};

} // namespace

std::shared_ptr<TailnetBackend> unavailableTailnetBackend() {
    static const auto backend = std::make_shared<TailnetUnavailableBackend>();
    return backend;
}

} // namespace morvane
