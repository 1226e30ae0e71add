/*
 * Turns the raw value of a transfer rejection into a sentence for the user, through a fixed table
 * with a generic sentence for values not in it.
 */
#include "MorvaneProtocol/TransferMessages.h"

#include <array>
#include <utility>

namespace morvane {

std::string TransferRejectReason::message() const {
    // The size is written out, so a new entry must raise it: too many entries do not compile,
    // while too few leave blank pairs at the end that an empty raw value would match.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> sentences{{
        {"notQuiescent", "The agent is still working \u2014 wait for the turn to finish or interrupt it."},
        {"skerrow", "Shared-trunk (skerrow) sessions can't be moved yet."},
        {"nestedOrParent",
         "This session is part of a stack of dependent sessions and can't move on its own."},
        {"shallowRepo", "This project is a shallow clone, which can't be moved."},
        {"partialClone", "This project is a partial clone, which can't be moved."},
        {"lfsRepo", "This project uses Git LFS, which isn't supported for transfer yet."},
        {"submoduleRepo", "This project has submodules, which aren't supported for transfer yet."},
        {"noWorktree", "This session has no worktree to move."},
        {"projectNotFound", "The other computer doesn't have this project. Add it there, then try again."},
        {"branchCollision", "The other computer already has a branch with this session's name."},
        {"versionMismatch", "The other computer is running an older version that can't read this session."},
        {"unsupportedFormat", "The other computer doesn't support session transfer at this version."},
        {"alreadyTransferring", "This session is already being transferred."},
        {"verificationFailed", "The transfer data failed verification."},
        {"internalError", "The other computer hit an error importing the session."},
    }};
    // The match is exact, including case.
    for (const auto& [raw, sentence] : sentences)
        if (rawValue() == raw) return std::string(sentence);
    // An unknown reason stays visible: "diskFull" gives "This session can't be transferred
    // (diskFull)."
    return "This session can't be transferred (" + rawValue() + ").";
}

} // namespace morvane
