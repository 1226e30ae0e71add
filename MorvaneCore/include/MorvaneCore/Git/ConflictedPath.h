#pragma once

#include <string>

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

// A file that could not be merged: its repository-relative path, with non-ASCII letters as they
// are (never git's quoted form).
struct ConflictedPath {
    std::string path;
};
BOOST_DESCRIBE_STRUCT(ConflictedPath, (), (path))

} // namespace morvane
