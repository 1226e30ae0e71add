#pragma once

// The model jobs one device of the mesh hands to another that offers model work, and their
// answers, with the profile a worker announces and the ordering of chips by strength. Plain
// values; the kind, the priority and the device class keep any text they arrive with, so a
// newer peer's value survives the trip and behaves as the tables below say.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {

// Which job a request asks for. The named constants are the ones this system produces.
struct IntelligenceRequestKind : Identifier<IntelligenceRequestKind> {
    using Identifier::Identifier;

    static IntelligenceRequestKind classifyTurn() { return IntelligenceRequestKind("classifyTurn"); }
    static IntelligenceRequestKind sessionName() { return IntelligenceRequestKind("sessionName"); }
    static IntelligenceRequestKind summarizeSession() { return IntelligenceRequestKind("summarizeSession"); }
    static IntelligenceRequestKind summarizeTodos() { return IntelligenceRequestKind("summarizeTodos"); }
    static IntelligenceRequestKind summarizeTodo() { return IntelligenceRequestKind("summarizeTodo"); }
    static IntelligenceRequestKind triageTodos() { return IntelligenceRequestKind("triageTodos"); }
    static IntelligenceRequestKind summarizeBashCommand() {
        return IntelligenceRequestKind("summarizeBashCommand");
    }
    static IntelligenceRequestKind mergeBashSummaries() {
        return IntelligenceRequestKind("mergeBashSummaries");
    }
    static IntelligenceRequestKind summarizeToolFamily() {
        return IntelligenceRequestKind("summarizeToolFamily");
    }
    static IntelligenceRequestKind updateTrunkSummary() {
        return IntelligenceRequestKind("updateTrunkSummary");
    }
    static IntelligenceRequestKind auditHostExecReason() {
        return IntelligenceRequestKind("auditHostExecReason");
    }
};

// How urgent a job is; absent counts as `background` wherever a priority is needed.
struct IntelligencePriority : Identifier<IntelligencePriority> {
    using Identifier::Identifier;

    static IntelligencePriority background() { return IntelligencePriority("background"); }
    static IntelligencePriority completion() { return IntelligencePriority("completion"); }
    static IntelligencePriority bashSummary() { return IntelligencePriority("bashSummary"); }
    static IntelligencePriority interactive() { return IntelligencePriority("interactive"); }

    // 3 interactive, 2 bashSummary, 1 completion, 0 for anything else.
    std::int64_t rank() const {
        if (rawValue() == "interactive") return 3;
        if (rawValue() == "bashSummary") return 2;
        if (rawValue() == "completion") return 1;
        return 0;
    }
    // Whether a worker that is not a desktop may take the job.
    bool allowsMobileExecution() const { return rank() <= 1; }
};

// The class of a worker device; the only question ever asked of it is whether it is "desktop".
struct IntelligenceDeviceClass : Identifier<IntelligenceDeviceClass> {
    using Identifier::Identifier;

    static IntelligenceDeviceClass desktop() { return IntelligenceDeviceClass("desktop"); }
    static IntelligenceDeviceClass mobile() { return IntelligenceDeviceClass("mobile"); }
};

// The strength of a processor from its brand string, higher is stronger: every M-series chip
// above every A-series one, and within the M series the tier (Pro, Max, Ultra) above the
// generation. Any other brand, an x86 one included, ranks 0. The brand comes from a peer, so no
// input makes it fail; a number too large to rank saturates.
namespace AppleSiliconChip {
std::int64_t rank(std::string_view brand);
} // namespace AppleSiliconChip

// What a worker device tells about itself.
struct IntelligenceWorkerProfile {
    // A profile without its class is a phone's: only a device that says so is a desktop.
    IntelligenceDeviceClass deviceClass = IntelligenceDeviceClass::mobile();
    std::optional<std::string> chip; // the processor's brand string; kept as sent, even empty

    IntelligenceWorkerProfile() = default;
    // An empty chip is stored as none (decoding keeps an empty one: a peer's text is kept).
    IntelligenceWorkerProfile(IntelligenceDeviceClass deviceClass, std::optional<std::string> chip)
        : deviceClass(std::move(deviceClass)), chip(chip && chip->empty() ? std::nullopt : std::move(chip)) {}

    std::int64_t powerRank() const { return AppleSiliconChip::rank(chip.value_or(std::string())); }

    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "deviceClass" ? FieldRule::defaultWhenMissing : FieldRule::standard;
    }
};
BOOST_DESCRIBE_STRUCT(IntelligenceWorkerProfile, (), (deviceClass, chip))

// One delegated job.
struct WireIntelligenceRequest {
    std::string id; // chosen by the requester; the result carries it back
    IntelligenceRequestKind kind;
    std::vector<std::string> inputs; // a missing key reads as none
    std::optional<std::string> context;
    std::optional<double> deadlineSeconds; // how long the requester waits; 60 s when absent
    std::optional<IntelligencePriority> priority;

    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "inputs" ? FieldRule::defaultWhenMissing : FieldRule::standard;
    }
};
BOOST_DESCRIBE_STRUCT(WireIntelligenceRequest, (), (id, kind, inputs, context, deadlineSeconds, priority))

// The answer to one job: one output on success, or none and an error.
struct WireIntelligenceResult {
    std::string id;
    std::vector<std::string> outputs; // a missing key reads as none
    std::optional<std::string> error;

    static constexpr FieldRule fieldRule(std::string_view key) {
        return key == "outputs" ? FieldRule::defaultWhenMissing : FieldRule::standard;
    }
};
BOOST_DESCRIBE_STRUCT(WireIntelligenceResult, (), (id, outputs, error))

} // namespace morvane
