#pragma once

// How a run's gated tool calls are approved, and the rule for letting a call through without
// asking when the user turned auto-approval on.

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "MorvaneProtocol/Approval.h"

namespace morvane {

// Carried in a run's `RunSpec`. Runs are built `interactive`; the fixed form is part of
// the vocabulary, but nothing evaluates its rules yet.
class ApprovalPolicy {
public:
    struct FixedRule {
        enum class Effect { allow, deny };

        std::string toolName;
        std::optional<std::string> pattern;
        Effect effect = Effect::deny;

        friend bool operator==(const FixedRule&, const FixedRule&) = default;
    };

    static ApprovalPolicy fixed(std::vector<FixedRule> rules) {
        return ApprovalPolicy(Fixed{std::move(rules)});
    }
    static ApprovalPolicy interactive() { return ApprovalPolicy(Interactive{}); }

    bool isInteractive() const { return std::holds_alternative<Interactive>(value_); }
    // The rules of a fixed policy; nothing for an interactive one.
    const std::vector<FixedRule>* fixedRules() const {
        const auto* f = std::get_if<Fixed>(&value_);
        return f ? &f->rules : nullptr;
    }

    friend bool operator==(const ApprovalPolicy&, const ApprovalPolicy&) = default;

private:
    struct Fixed {
        std::vector<FixedRule> rules;
        friend bool operator==(const Fixed&, const Fixed&) = default;
    };
    struct Interactive {
        friend bool operator==(const Interactive&, const Interactive&) = default;
    };

    explicit ApprovalPolicy(std::variant<Fixed, Interactive> value) : value_(std::move(value)) {}

    std::variant<Fixed, Interactive> value_;
};

namespace MorvaneApprovalPolicy {

// Auto-approval never covers a question for the user, nor a call rated destructive, one whose
// risk nobody could tell, or a command on the host (the host-exec tool tells the model its calls
// are never auto-approved; only the user's own allow-always may let one through).
constexpr bool shouldAutoApprove(bool autoApprove, Risk risk, bool requiresUserInput) {
    return autoApprove && !requiresUserInput && risk != Risk::destructive && risk != Risk::unknown &&
           risk != Risk::hostExec;
}

} // namespace MorvaneApprovalPolicy

} // namespace morvane
