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

// The Node.js pinned beside the tests' Node packages (the pinned agents need a newer one than
// Debian's), as an absolute path: an agent started with a trimmed environment finds it, and no
// node the machine has instead is taken for it.
std::string nodeExecutable();

// The login shell the test programs' engines run (their SHELL): it gives no search path, so the
// one a test gives the programs it starts is the only one, and no folder of the machine's comes
// before it.
std::filesystem::path testLoginShell();

} // namespace morvane::testing
