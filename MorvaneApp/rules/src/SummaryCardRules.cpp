/*
 * Works out how the summary card looks and where it stands. Its look follows from the input flags,
 * with working outranking completed and both outranking the plain summary. Its place is either
 * beside the centred text column or over the column's right edge, in whole units.
 */
#include "MorvaneAppRules/SummaryCardRules.h"

#include <algorithm>

#include "MorvaneCore/Intelligence/HeuristicSummary.h"

namespace morvane::SummaryCard {

Look look(const Inputs& inputs) {
    Look out;
    if (inputs.working) {
        out.status = Status::working;
        out.symbol = "gearshape";
        out.title = inputs.waiting ? waitingTitle : workingTitle;
    } else if (inputs.completed) {
        out.status = Status::done;
        out.symbol = "checkmark.circle.fill";
        out.symbolColour = SymbolColour::success;
        out.title = doneTitle;
    } else {
        out.symbol = "sparkles";
        out.title = summaryTitle;
    }
    // A working card is kept closed even if it was expanded; isExpanded itself is untouched, so
    // the card opens again once the work ends.
    out.open = inputs.isExpanded && !inputs.working;
    out.width = out.open ? openWidth : closedWidth;
    out.headerEnabled = !inputs.working;
    out.spinner = inputs.working || inputs.summarizing;
    if (!inputs.working) {
        out.regenerate = inputs.isExpanded;
        out.chevron = inputs.isExpanded ? "chevron.up" : "chevron.down";
    }
    if (out.open) {
        // A summary of only blanks is still a summary: emptiness is the untrimmed text's.
        if (!inputs.text.empty()) {
            out.body = Body::summary;
            out.shownText = inputs.completed ? HeuristicSummary::completedRecap(inputs.text) : inputs.text;
        } else {
            out.body = inputs.summarizing ? Body::summarizing : Body::noSummary;
        }
    }
    return out;
}

// Room is judged by cardMaxWidth, not cardWidth, so the card does not change sides as its own
// width changes. With width 1000, column 600, card maximum 180 and gap 20, 2 * 200 <= 400 holds
// and x is 800 + 20 = 820.
Placement placement(int width, int cardWidth, int columnMaxWidth, int columnInset, int cardMaxWidth,
                    int columnGap) {
    Placement out;
    // Compared doubled, so that an odd spare width is not rounded in the card's favour.
    out.beside = 2 * (cardMaxWidth + columnGap) <= width - columnMaxWidth;
    if (out.beside) {
        out.x = (width + columnMaxWidth) / 2 + columnGap;
        return out;
    }
    const int column = std::min(width, columnMaxWidth + 2 * columnInset);
    // The right edge of the column's content. With width 700, column 600 and inset 20, column is
    // 640 and the edge 650, so a card of 200 starts at 450.
    const int columnRight = (width + column) / 2 - columnInset;
    // A card wider than the space left of that edge starts at 0 instead of off screen.
    out.x = std::max(0, columnRight - cardWidth);
    return out;
}

} // namespace morvane::SummaryCard
