/*
 * Models the outcome of an image update check as a tagged union whose "unknown" case alone carries
 * data, a detail text; the static functions build the cases, so callers need not spell the tags.
 */
#pragma once

#include <string>

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

struct ImageUpdateUnknown {
    std::string detail;
};
BOOST_DESCRIBE_STRUCT(ImageUpdateUnknown, (), (detail))
struct ImageUpdateNoPayload {};
BOOST_DESCRIBE_STRUCT(ImageUpdateNoPayload, (), ())

// State of the check for a newer agent container image.
struct ImageUpdateStatus
    : TaggedUnion<Case<"unknown", ImageUpdateUnknown>, Case<"idle", ImageUpdateNoPayload>,
                  Case<"checking", ImageUpdateNoPayload>, Case<"upToDate", ImageUpdateNoPayload>,
                  Case<"updateAvailable", ImageUpdateNoPayload>, Case<"notInstalled", ImageUpdateNoPayload>> {
    using TaggedUnion::TaggedUnion;
    // The returned `Case` converts to `ImageUpdateStatus` through the constructors inherited from
    // `TaggedUnion`.
    static ImageUpdateStatus unknown(std::string detail) {
        return Case<"unknown", ImageUpdateUnknown>{{std::move(detail)}};
    }
    // The five cases from here on share one empty payload type, so only the tag tells "idle" from
    // "upToDate".
    static ImageUpdateStatus idle() { return Case<"idle", ImageUpdateNoPayload>{}; }
    static ImageUpdateStatus checking() { return Case<"checking", ImageUpdateNoPayload>{}; }
    static ImageUpdateStatus upToDate() { return Case<"upToDate", ImageUpdateNoPayload>{}; }
    static ImageUpdateStatus updateAvailable() { return Case<"updateAvailable", ImageUpdateNoPayload>{}; }
    static ImageUpdateStatus notInstalled() { return Case<"notInstalled", ImageUpdateNoPayload>{}; }
};

} // namespace morvane
