#pragma once

// Where the tests' and benchmarks' fixtures and Node peers live. The folder is compiled into one
// small file only, so that every other object stays the same wherever the tree is cloned and
// the compiler cache serves it to any clone.

#include <filesystem>
#include <string>

namespace morvane::testing {

// The top of the source tree.
std::filesystem::path sourceTree();

// MorvaneCore/tests/node: package.json, the pinned Node packages and our scripts for them.
std::filesystem::path nodeTestDirectory();

// The Node.js on the PATH as an absolute path, so an agent started with a trimmed environment
// still finds it; "node" when none is found.
std::string nodeExecutable();

} // namespace morvane::testing
