/*
 * Stands in front of the real inline parser in tests, keeping a list of the fragments asked for
 * and refusing chosen ones.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneAppRules/Markdown.h"

namespace morvane::markdown::testing {

// Counts what reaches the real parser; rejects the fragments it is told to.
class CountingParser final : public InlineParser {
public:
    std::optional<InlineText> parse(std::string_view fragment) override {
        // Recorded before the rejection check, so refused fragments are counted too, and stored as
        // a copy because the view may not outlive the call.
        seen.emplace_back(fragment);
        for (const auto& rejected : rejects)
            if (fragment == rejected) return std::nullopt;
        return cmarkInlineParser().parse(fragment);
    }
    std::size_t count(std::string_view fragment) const {
        std::size_t n = 0;
        for (const auto& s : seen)
            n += s == fragment ? 1 : 0;
        return n;
    }
    std::vector<std::string> seen;
    std::vector<std::string> rejects;
};

} // namespace morvane::markdown::testing
