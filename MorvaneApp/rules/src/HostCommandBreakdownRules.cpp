/*
 * Turns a host command summary into the rows, chips and texts of a breakdown view. The entry point
 * is model: it chooses between a detailed chip view for a lone plain command and a capped list of
 * one-line steps, filled through invocationView or stepRow. Apart from these, purposeRuns splits a
 * purpose sentence into plain and code stretches. No state is kept between calls.
 */
#include "MorvaneAppRules/HostCommandBreakdownRules.h"

#include "MorvaneCore/Intelligence/HeuristicSummary.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::HostBreakdown {

using HostCommandSummary::ControlFlow;
using HostCommandSummary::Invocation;

// Groups the pieces by kind, not by their place in the command: environment, then flags, then
// arguments. Displays of A=1 and -v with the argument x therefore read "A=1 -v x".
std::string stepTail(const Invocation& inv) {
    std::vector<std::string> parts;
    for (const auto& e : inv.env)
        parts.push_back(e.display());
    for (const auto& f : inv.flags)
        parts.push_back(f.display());
    for (const auto& a : inv.arguments)
        parts.push_back(a);
    return text::joined(parts, " ");
}

StepRow stepRow(const Invocation& inv) {
    StepRow row;
    row.id = inv.id;
    // Control flow wins over the risk symbols, so a loop that deletes shows the repeat symbol; the
    // tone below is chosen separately and still turns to danger.
    if (inv.control && inv.control->kind == ControlFlow::Kind::loop)
        row.symbol = "repeat";
    else if (inv.control)
        row.symbol = "arrow.triangle.branch";
    else if (inv.destructive)
        row.symbol = "trash";
    else if (inv.elevated)
        row.symbol = "lock.shield";
    else
        row.symbol = "terminal";
    row.tone = (inv.destructive || inv.elevated) ? Tone::danger : Tone::accent;
    row.headline = inv.headline();
    row.tail = stepTail(inv);
    return row;
}

InvocationView invocationView(const Invocation& inv) {
    InvocationView view;
    if (inv.elevated) view.chips.push_back({"sudo", Tone::danger, true});
    view.chips.push_back({inv.program, Tone::accent, true});
    for (const auto& a : inv.actions)
        view.chips.push_back({a, Tone::accent, false});
    if (inv.destructive) view.chips.push_back({"deletes", Tone::danger, false});
    if (!inv.env.empty()) {
        DetailRow row{"leaf", {}};
        for (const auto& e : inv.env)
            row.lines.push_back(e.display());
        view.details.push_back(std::move(row));
    }
    if (!inv.flags.empty()) {
        DetailRow row{"slider.horizontal.3", {}};
        for (const auto& f : inv.flags)
            row.lines.push_back(f.display());
        view.details.push_back(std::move(row));
    }
    if (!inv.arguments.empty()) view.details.push_back({"chevron.right", {text::joined(inv.arguments, " ")}});
    return view;
}

Model model(const HostCommandSummary::Summary& summary, bool showPurpose,
            const std::optional<std::string>& projectRoot, const std::optional<std::string>& worktreeRoot) {
    Model m;
    if (showPurpose) {
        m.purpose = summary.purpose;
        // At most one banner shows, and elevation is tested first: a summary that is both elevated
        // and destructive gets the sudo wording alone.
        if (summary.isElevated())
            m.risk = RiskBanner{"lock.shield", "Runs with elevated privileges (sudo)."};
        else if (summary.isDestructive())
            m.risk = RiskBanner{"trash", "Deletes files on the host."};
    }
    // Both roots have the same type and go to abbreviatePath in the reverse of this function's own
    // parameter order, so an accidental swap would still compile.
    if (summary.workingDirectory)
        m.workingDirectory =
            "in " + HeuristicSummary::abbreviatePath(*summary.workingDirectory, worktreeRoot, projectRoot);
    const auto& invs = summary.invocations;
    // An empty summary also takes the else branch and ends with neither an invocation nor steps.
    if (invs.size() == 1 && !invs[0].control) {
        m.invocation = invocationView(invs[0]);
    } else {
        for (std::size_t i = 0; i < invs.size() && i < shownSteps; ++i)
            m.steps.push_back(stepRow(invs[i]));
        if (invs.size() > shownSteps) {
            const std::size_t more = invs.size() - shownSteps;
            m.moreSteps = "+" + std::to_string(more) + " more step" + (more == 1 ? "" : "s");
        }
    }
    return m;
}

// Pairs backticks from the left: a sentence with ls in backticks between "Run " and " now" becomes
// plain, code, plain. A backtick without a partner ends the loop and stays in the plain text.
std::vector<PurposeRun> purposeRuns(std::string_view purpose) {
    std::vector<PurposeRun> runs;
    auto addPlain = [&runs](std::string_view s) {
        if (s.empty()) return;
        if (!runs.empty() && !runs.back().code)
            runs.back().text += s;
        else
            runs.push_back({std::string(s), false});
    };
    std::size_t i = 0;
    while (i < purpose.size()) {
        const std::size_t open = purpose.find('`', i);
        if (open == std::string_view::npos) break;
        const std::size_t close = purpose.find('`', open + 1);
        if (close == std::string_view::npos) break;
        addPlain(purpose.substr(i, open - i));
        runs.push_back({std::string(purpose.substr(open + 1, close - open - 1)), true});
        i = close + 1;
    }
    addPlain(purpose.substr(i));
    return runs;
}

} // namespace morvane::HostBreakdown
