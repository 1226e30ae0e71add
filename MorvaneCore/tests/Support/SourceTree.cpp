#include "SourceTree.h"

namespace morvane::testing {

std::filesystem::path sourceTree() {
    return MORVANE_SOURCE_TREE;
}

std::filesystem::path nodeTestDirectory() {
    return sourceTree() / "MorvaneCore" / "tests" / "node";
}

} // namespace morvane::testing
