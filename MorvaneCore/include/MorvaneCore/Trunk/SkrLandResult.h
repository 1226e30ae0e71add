#pragma once

#include <string>

namespace morvane {

// How one landing of a chat's paths on its project's trunk ended.
struct SkrLandResult {
    enum class Kind {
        // A commit was made; `text` is the trunk's new HEAD (empty when it could not be read).
        landed,
        // The pre-land hook refused; `text` is what it said (redacted).
        rejected,
        // git could not commit; `text` is its standard error, or "git did not run".
        failed,
        // Nothing to commit.
        noop,
    };
    Kind kind = Kind::noop;
    std::string text;

    static SkrLandResult landed(std::string sha) { return {Kind::landed, std::move(sha)}; }
    static SkrLandResult rejected(std::string message) { return {Kind::rejected, std::move(message)}; }
    static SkrLandResult failed(std::string message) { return {Kind::failed, std::move(message)}; }
    static SkrLandResult noop() { return {}; }

    friend bool operator==(const SkrLandResult&, const SkrLandResult&) = default;
};

} // namespace morvane
