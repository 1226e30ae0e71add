#pragma once

// Where the tests' and benchmarks' fixtures and Node peers live. The folder is compiled into one
// small file only, so that every other object stays the same wherever the tree is cloned and
// the compiler cache serves it to any clone.

#include <filesystem>

namespace morvane::testing {

// The top of the source tree.
std::filesystem::path sourceTree();

// MorvaneCore/tests/node: package.json, the pinned Node packages and our scripts for them.
std::filesystem::path nodeTestDirectory();

} // namespace morvane::testing
