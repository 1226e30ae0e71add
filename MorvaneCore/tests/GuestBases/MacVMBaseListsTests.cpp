/*
 * Checks the list helpers for base contents against exact, ordered results: two drop duplicates
 * and keep the first occurrence, and one filters paths down to existing .app directories.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "MorvaneCore/GuestBases/MacVMBaseLists.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

using BaseListPaths = std::vector<std::string>;

TEST(MacVMBaseListsTest, UnionKeepsFirstOccurrencesInOrder) {
    EXPECT_EQ(orderedUnion({"a", "b", "a"}, {"b", "c"}), (BaseListPaths{"a", "b", "c"}));
    EXPECT_EQ(orderedUnion({}, {"c", "c"}), (BaseListPaths{"c"}));
    // Paths are compared by last component, and a trailing slash does not make B.app/ a different
    // bundle.
    EXPECT_EQ(dedupedByLeaf({"/x/A.app", "/y/A.app", "/z/B.app", "/w/B.app/"}),
              (BaseListPaths{"/x/A.app", "/z/B.app"}));
}

TEST(MacVMBaseListsTest, OnlyExistingBundleDirectoriesAreKept) {
    testing::TempDir dir;
    namespace fs = std::filesystem;
    fs::create_directories(dir.path / "Editor.app");
    std::ofstream(dir.path / "File.app") << "not a bundle";
    fs::create_directories(dir.path / "Tool");
    fs::create_symlink(dir.path / "Editor.app", dir.path / "Link.app");
    const std::string editor = (dir.path / "Editor.app").string();
    const std::string link = (dir.path / "Link.app").string();
    // The filter keeps order and duplicates, so editor appears twice. A link to a bundle directory
    // counts under its own path.
    EXPECT_EQ(existingAppBundles({editor, (dir.path / "File.app").string(), (dir.path / "Tool").string(),
                                  (dir.path / "Missing.app").string(), link, editor, editor + "X"}),
              (BaseListPaths{editor, link, editor}));
}

} // namespace
} // namespace morvane
