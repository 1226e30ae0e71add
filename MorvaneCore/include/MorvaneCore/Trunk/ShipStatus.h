#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

struct ShipQueued {
    // The requests ahead of this one in its line when it was accepted, the one being integrated
    // included.
    std::int64_t position = 0;
};
BOOST_DESCRIBE_STRUCT(ShipQueued, (), (position))
struct ShipMerging {};
BOOST_DESCRIBE_STRUCT(ShipMerging, (), ())
struct ShipMerged {
    std::string commit;
};
BOOST_DESCRIBE_STRUCT(ShipMerged, (), (commit))
struct ShipConflicted {
    std::vector<std::string> paths;
};
BOOST_DESCRIBE_STRUCT(ShipConflicted, (), (paths))
struct ShipMessage {
    std::string message;
};
BOOST_DESCRIBE_STRUCT(ShipMessage, (), (message))

// The state of one chat's ship request. `queued` and `merging` are interim; the other four are
// final.
struct ShipStatus : TaggedUnion<Case<"queued", ShipQueued>, Case<"merging", ShipMerging>,
                                Case<"merged", ShipMerged>, Case<"conflicted", ShipConflicted>,
                                Case<"failed", ShipMessage>, Case<"skipped", ShipMessage>> {
    using Queued = Case<"queued", ShipQueued>;
    using Merging = Case<"merging", ShipMerging>;
    using Merged = Case<"merged", ShipMerged>;
    using Conflicted = Case<"conflicted", ShipConflicted>;
    using Failed = Case<"failed", ShipMessage>;
    using Skipped = Case<"skipped", ShipMessage>;

    using TaggedUnion::TaggedUnion;

    static ShipStatus queued(std::int64_t position) { return Queued{{position}}; }
    static ShipStatus merging() { return Merging{}; }
    static ShipStatus merged(std::string commit) { return Merged{{std::move(commit)}}; }
    static ShipStatus conflicted(std::vector<std::string> paths) { return Conflicted{{std::move(paths)}}; }
    static ShipStatus failed(std::string message) { return Failed{{std::move(message)}}; }
    static ShipStatus skipped(std::string reason) { return Skipped{{std::move(reason)}}; }

    bool isFinal() const { return !is<Queued>() && !is<Merging>(); }
};

} // namespace morvane
