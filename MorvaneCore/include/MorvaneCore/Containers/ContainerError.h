#pragma once

#include <exception>
#include <string>

namespace morvane {

// Every failure of the container service that creates something (start, exec, pulls, builds).
// The description is the error's only text; it is what users see.
class ContainerError : public std::exception {
public:
    enum class Case {
        unavailable,
        notRunning,
        imagePullFailed,
        rootfsBuildFailed,
        startFailed,
        gatewayUnavailable
    };

    static ContainerError unavailable(std::string text) { return {Case::unavailable, std::move(text)}; }
    static ContainerError notRunning(std::string name) { return {Case::notRunning, std::move(name)}; }
    static ContainerError imagePullFailed(std::string text) {
        return {Case::imagePullFailed, std::move(text)};
    }
    static ContainerError rootfsBuildFailed(std::string text) {
        return {Case::rootfsBuildFailed, std::move(text)};
    }
    static ContainerError startFailed(std::string text) { return {Case::startFailed, std::move(text)}; }
    static ContainerError gatewayUnavailable() { return {Case::gatewayUnavailable, {}}; }

    Case errorCase() const { return case_; }
    // The text the case carries (the container name for `notRunning`); empty for
    // `gatewayUnavailable`.
    const std::string& payload() const { return payload_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const ContainerError& a, const ContainerError& b) {
        return a.case_ == b.case_ && a.payload_ == b.payload_;
    }

private:
    ContainerError(Case c, std::string payload);

    Case case_;
    std::string payload_;
    std::string description_;
};

} // namespace morvane
