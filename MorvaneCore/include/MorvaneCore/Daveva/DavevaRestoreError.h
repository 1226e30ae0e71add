#pragma once

// Why a Daveva snapshot could not be brought back onto this computer. Carries no sentence for
// the user; two errors are equal when their case and payloads are.

#include <exception>
#include <string>
#include <utility>
#include <variant>

namespace morvane {

class DavevaRestoreError final : public std::exception {
public:
    // A shard of the payload is not in this computer's store, cannot be read, or its bytes do
    // not match its name (the damaged file is then in quarantine). `id` is the shard's name as
    // the manifest gives it.
    struct MissingShard {
        std::string id;
        friend bool operator==(const MissingShard&, const MissingShard&) = default;
    };
    // A manifest of a chain is not stored here; also the tip of a worktree chain that lacks
    // the branch, its tip commit or the worktree tree, or names them in no usable form.
    struct MissingManifest {
        std::string id;
        friend bool operator==(const MissingManifest&, const MissingManifest&) = default;
    };
    // This computer holds no key of the project (upper-case UUID text).
    struct KeyMissing {
        std::string projectUUID;
        friend bool operator==(const KeyMissing&, const KeyMissing&) = default;
    };
    // No snapshot was named and the session has no worktree snapshot head.
    struct NoSnapshotForSession {
        std::string sessionID;
        friend bool operator==(const NoSnapshotForSession&, const NoSnapshotForSession&) = default;
    };
    // The session's branch exists here at another commit (`existing`, as git prints it).
    struct BranchCollision {
        std::string branch;
        std::string existing;
        friend bool operator==(const BranchCollision&, const BranchCollision&) = default;
    };
    // git's index-pack refused a payload; its standard error.
    struct PackApplyFailed {
        std::string stderr;
        friend bool operator==(const PackApplyFailed&, const PackApplyFailed&) = default;
    };
    // Something already lies at the path the worktree was to be made at.
    struct WorktreeExists {
        std::string path;
        friend bool operator==(const WorktreeExists&, const WorktreeExists&) = default;
    };
    // A manifest names a branch that is no valid branch name (or would read as an option).
    // Manifests come from other computers, so such a name never reaches git's command line.
    struct InvalidRef {
        std::string ref;
        friend bool operator==(const InvalidRef&, const InvalidRef&) = default;
    };
    using Case = std::variant<MissingShard, MissingManifest, KeyMissing, NoSnapshotForSession,
                              BranchCollision, PackApplyFailed, WorktreeExists, InvalidRef>;

    explicit DavevaRestoreError(Case which) : case_(std::move(which)) {}

    const Case& which() const { return case_; }
    // The payload when the error is of case T, else null.
    template <class T> const T* as() const { return std::get_if<T>(&case_); }
    // The case's name, for logs.
    const char* what() const noexcept override {
        static constexpr const char* names[] = {"missingShard",         "missingManifest", "keyMissing",
                                                "noSnapshotForSession", "branchCollision", "packApplyFailed",
                                                "worktreeExists",       "invalidRef"};
        return names[case_.index()];
    }

    friend bool operator==(const DavevaRestoreError& a, const DavevaRestoreError& b) {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

} // namespace morvane
