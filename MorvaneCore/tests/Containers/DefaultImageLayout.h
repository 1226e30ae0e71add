#pragma once

// Where the tests find the default agent image: the OCI layout that guest/linux-base/build.sh
// builds once per recipe outside the clone. `tools/dev test` builds it before CTest runs and
// names it in MORVANE_DEFAULT_IMAGE_LAYOUT; without that variable the recipe's script is asked
// where its cache is, so call this before a test moves HOME.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Support/SourceTree.h"

namespace morvane::testing {

// The layout's folder, or an empty path after a test failure that says how to build it. A
// layout counts only once its build marked it complete.
inline std::filesystem::path defaultImageLayout() {
    std::filesystem::path layout;
    if (const char* named = std::getenv("MORVANE_DEFAULT_IMAGE_LAYOUT"); named && *named) {
        layout = named;
    } else {
        const std::string command =
            "'" + (sourceTree() / "guest" / "linux-base" / "build.sh").string() + "' --path";
        if (FILE* out = ::popen(command.c_str(), "r")) {
            char line[4096];
            if (std::fgets(line, sizeof line, out)) {
                std::string text = line;
                while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                    text.pop_back();
                layout = text;
            }
            ::pclose(out);
        }
    }
    if (!layout.empty() && std::filesystem::exists(layout.parent_path() / "complete") &&
        std::filesystem::exists(layout / "index.json"))
        return layout;
    ADD_FAILURE() << "The default agent image is not built"
                  << (layout.empty() ? std::string() : " (looked for " + layout.string() + ")")
                  << ". Build it with `tools/dev image` (`tools/dev test` does so before the tests run).";
    return {};
}

} // namespace morvane::testing
