#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>

#include "MorvaneCore/Platform/SafePathComponent.h"

namespace morvane {
namespace fs = std::filesystem;

TEST(SafePathComponent, EscapesWhatCouldLeaveTheFolder) {
    struct Row {
        std::string identifier;
        std::string component;
    };
    const Row rows[] = {
        {"9F1C2A3B-0000-4000-8000-000000000000", "9F1C2A3B-0000-4000-8000-000000000000"},
        {"my-project_1", "my-project_1"},
        {"..", "%2E."},
        {".", "%2E"},
        {".hidden", "%2Ehidden"},
        {"a/b", "a%2Fb"},
        {"../../etc/passwd", "%2E.%2F..%2Fetc%2Fpasswd"},
        {std::string("a\0b", 3), "a%00b"},
        {"line\nbreak", "line%0Abreak"},
        {"100%", "100%25"},
        {"", "%"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& r : rows) {
        const std::string c = safePathComponent(r.identifier);
        EXPECT_EQ(c, r.component);
        EXPECT_EQ(c.find('/'), std::string::npos);
        EXPECT_NE(c, "..");
        EXPECT_NE(c, ".");
    }
}

TEST(SafePathComponent, DistinctIdentifiersGiveDistinctComponents) {
    std::set<std::string> seen;
    for (const char* id : {"a/b", "a%2Fb", "a%b", "%", "", ".x", "%2Ex"})
        EXPECT_TRUE(seen.insert(safePathComponent(id)).second) << id;
}

TEST(SafePathComponent, RejectsOverlongNames) {
    EXPECT_THROW(safePathComponent(std::string(300, 'a')), UnsafePathError);
    EXPECT_THROW(safePathComponent(std::string(100, '/')), UnsafePathError); // 300 bytes once escaped
}

TEST(SafePathComponent, ContainmentCheck) {
    fs::path root = fs::temp_directory_path() / ("morvane-safepath-" + std::to_string(::getpid()));
    fs::create_directories(root / "sub");
    fs::create_symlink("/", root / "escape");
    EXPECT_TRUE(isStrictlyInside(root, root / "sub"));
    EXPECT_TRUE(isStrictlyInside(root, root / "not-yet" / "file"));
    EXPECT_TRUE(isStrictlyInside(root, pathUnder(root, "..")));
    EXPECT_FALSE(isStrictlyInside(root, root));
    EXPECT_FALSE(isStrictlyInside(root, root / "sub" / ".." / ".."));
    EXPECT_FALSE(isStrictlyInside(root, root.parent_path() / (root.filename().string() + "-sibling")));
    EXPECT_FALSE(isStrictlyInside(root, root / "escape" / "etc")); // through a link out of the root
    EXPECT_THROW(requireInside(root, root / ".."), UnsafePathError);
    fs::remove_all(root);
}

} // namespace morvane
