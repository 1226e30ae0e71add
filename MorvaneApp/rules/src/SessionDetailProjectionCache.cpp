/*
 * Turns a chat's events into the transcript rows to show, redoing as little as it can between
 * calls. While the token stays equal, projected() answers from stored rows; otherwise it updates
 * the projector, and filter() rebuilds the kept rows from the last sealed position or from the
 * start. The sealed positions, cut-offs and kept rows all describe the same pass, so they have to
 * change together.
 */
#include "MorvaneAppRules/SessionDetailProjectionCache.h"

#include <algorithm>

#include "MorvaneAppRules/TranscriptDisplay.h"

namespace morvane::SessionDetail {

ProjectionCache::Value ProjectionCache::projected(const ProjectionToken& token,
                                                  std::span<const SharedAgentEvent> events) {
    // The events themselves are not compared, so the token has to differ whenever they do, or the
    // old rows are returned.
    if (token_ && *token_ == token)
        return {items_, lockLines_ ? *lockLines_ : noLockLines_, unchangedPrefix_};
    ++computations_;

    const bool otherChat = !token_ || token_->session != token.session;
    const bool otherFilters =
        !token_ || token_->showDebug != token.showDebug || token_->showLock != token.showLock;
    if (otherChat) {
        projector_ = IncrementalTranscriptProjection();
        seenStartOvers_ = 0;
    }
    std::optional<std::string_view> root;
    if (token.worktree) root = *token.worktree;
    const IncrementalTranscriptProjection::Result& result = projector_.update(events, root);
    lockLines_ = &result.lockLines;
    // passes() reads token_, so this has to come before any row is tested, yet after the
    // comparisons above, which need the previous token.
    token_ = token;

    const bool startedOver = projector_.startOverCount() != seenStartOvers_;
    seenStartOvers_ = projector_.startOverCount();
    const std::vector<TranscriptItem>& rows = result.items;
    const std::size_t sealed = std::min(projector_.sealedItemCount(), rows.size());

    bool everything = otherChat || otherFilters || startedOver || sealedSource_ > sealed;
    if (!everything) {
        // A sign-in that completed or moved on among the new rows (or one gone from them)
        // changes which older traces are hidden.
        TranscriptDisplay::SignInCutOffs cutOff = sealedCutOff_;
        for (std::size_t i = sealedSource_; i < rows.size(); ++i)
            if (passes(rows[i])) cutOff = cutOff.laterOf(TranscriptDisplay::signInCutOffs({&rows[i], 1}));
        everything = cutOff != cutOff_;
    }

    if (everything) {
        ++fullFilterings_;
        sealedSource_ = 0;
        sealedOutput_ = 0;
        sealedCutOff_ = {};
        filter(rows, 0, sealed, {});
        unchangedPrefix_ = 0;
    } else {
        // filter() overwrites sealedOutput_, so the old value is taken first. If 6 source rows
        // were sealed as 4 kept rows, filtering resumes at source row 6 and the first 4 kept rows
        // are reported unchanged.
        const std::size_t kept = sealedOutput_;
        filter(rows, sealedSource_, sealed, sealedCutOff_);
        unchangedPrefix_ = kept;
    }
    return {items_, *lockLines_, unchangedPrefix_};
}

bool ProjectionCache::passes(const TranscriptItem& item) const {
    if (!token_->showDebug && item.isDebug()) return false;
    if (!token_->showLock && item.isLockEvent()) return false;
    return true;
}

// Filters rows [from, end) onto the rows kept from before `from`, whose sign-in notes end at
// `priorCutOff`, and notes where the sealed rows end.
void ProjectionCache::filter(const std::vector<TranscriptItem>& projected, std::size_t from,
                             std::size_t sealed, const TranscriptDisplay::SignInCutOffs& priorCutOff) {
    // The whole cut-off is worked out before any row is kept, because a sign-in further down can
    // hide a row above it.
    TranscriptDisplay::SignInCutOffs cutOff = priorCutOff;
    TranscriptDisplay::SignInCutOffs sealedCutOff =
        from >= sealed ? priorCutOff : TranscriptDisplay::SignInCutOffs{};
    for (std::size_t i = from; i < projected.size(); ++i) {
        if (i == sealed) sealedCutOff = cutOff;
        if (passes(projected[i]))
            cutOff = cutOff.laterOf(TranscriptDisplay::signInCutOffs({&projected[i], 1}));
    }
    // When every row is sealed the loop never meets i == sealed, so the end value is recorded
    // here; the second loop needs the same step.
    if (sealed >= projected.size()) sealedCutOff = cutOff;

    items_.erase(items_.begin() + std::ptrdiff_t(std::min(sealedOutput_, items_.size())), items_.end());
    std::size_t sealedOutput = items_.size();
    for (std::size_t i = from; i < projected.size(); ++i) {
        if (i == sealed) sealedOutput = items_.size();
        const TranscriptItem& item = projected[i];
        if (passes(item) && !TranscriptDisplay::isResolvedAuthArtifact(item, cutOff)) items_.push_back(item);
    }
    if (sealed >= projected.size()) sealedOutput = items_.size();

    sealedSource_ = sealed;
    sealedOutput_ = sealedOutput;
    sealedCutOff_ = sealedCutOff;
    cutOff_ = cutOff;
}

} // namespace morvane::SessionDetail
