// Reading a follow-up's files for the store: what can be read goes in order, what cannot stays
// behind named.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "SessionDetailView/SendStoreServices.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

// Builds attachments that point at a path, for a test giving readComposerAttachments a readable
// text file, a path deleted before the read, an image held as bytes and a folder. The two readable
// ones must come back as pending in input order, and the other two as unread, with one problem for
// each.
ComposerAttachment sentAttachment(const std::string& id, const std::filesystem::path& path) {
    return ComposerAttachment{id, path.filename().string(), path, std::nullopt};
}

TEST(SendStoreServices, ReadsEachFileAndKeepsTheUnreadableOnesWithTheirSentence) {
    testing::TempDir tmp;
    const std::filesystem::path notes = tmp.write("notes.txt", "some notes\n");
    const std::filesystem::path gone = tmp.write("gone.txt", "soon gone");
    std::filesystem::remove(gone);
    const ComposerAttachment pasted{"p", "pasted-image.png", std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'},
                                    "image/png"};
    // Readable and unreadable entries alternate, so the checks show that the failure at "b"
    // neither stops the reading of the pasted image after it nor disturbs the order of what is
    // kept.
    const std::vector<ComposerAttachment> attachments{sentAttachment("a", notes), sentAttachment("b", gone),
                                                      pasted, sentAttachment("c", tmp.path)};

    const AttachmentReading<ComposerAttachment> read = readComposerAttachments(attachments);

    EXPECT_EQ(read.pending, (std::vector<PendingAttachment>{{"notes.txt", "some notes\n"},
                                                            {"pasted-image.png", "\x89PNG"}}));
    ASSERT_EQ(read.unread.size(), 2u);
    EXPECT_EQ(read.unread[0].id, "b");
    EXPECT_EQ(read.unread[1].id, "c") << "a folder is no file to send";
    ASSERT_EQ(read.problems.size(), 2u);
    EXPECT_NE(read.problems[0].find("gone.txt"), std::string::npos) << read.problems[0];
}

} // namespace
} // namespace morvane
