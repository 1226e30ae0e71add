// A client asking a host to start a chat or note a to-do, and the host's answer: the omitted
// empty list, the absent-or-false auto setting, and the origin under its current and older key.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/StartChatRequest.h"
#include "ProtocolTestSupport.h"
#include "SyncWirePeer.h"

namespace morvane {
namespace start_chat_tests {

using syncwire::fromHex;
using syncwire::hex;

// Baseline request that the tests below copy before changing a field. The checks on omitted keys
// depend on what it leaves out: `auto_` is unset and `attachments` is empty, so giving either a
// value here would break them.
StartChatRequest dispatched() {
    return StartChatRequest{.projectID = ProjectID("P-1"),
                            .message = "Fix the flaky test",
                            .model = "claude-opus",
                            .effort = std::nullopt,
                            .baseBranch = std::nullopt,
                            .useWorktree = true,
                            .auto_ = std::nullopt,
                            .attachments = {},
                            .requestID = "6f1c1c3e-8f0a-4a47-9a55-5d0f0d7e0b11",
                            .spanfieldOriginDeviceID = "mac-a"};
}

// An empty list has three readable forms: the key left out, the key set to null, and the list a
// writer fills. The first two must both read as zero attachments, while the writer itself picks
// leaving the key out.
TEST(StartChatRequestCoding, AttachmentsAreLeftOutWhenEmptyAndKeptInOrder) {
    const CBORValue tree = toCBOR(dispatched());
    EXPECT_FALSE(keysOf(tree).count("attachments"));
    EXPECT_EQ(throughBytes<StartChatRequest>(tree).attachments.size(), 0u);
    EXPECT_EQ(throughBytes<StartChatRequest>(with(tree, "attachments", CBORValue())).attachments.size(), 0u);

    StartChatRequest two = dispatched();
    // The second attachment holds no bytes, so a file with empty contents must survive the trip as
    // well as one with data. The filename checks fix the order before the whole value is compared.
    two.attachments = {WireAttachment{"a.png", {1, 2}}, WireAttachment{"b.txt", {}}};
    const StartChatRequest read = throughBytes<StartChatRequest>(toCBOR(two));
    ASSERT_EQ(read.attachments.size(), 2u);
    EXPECT_EQ(read.attachments[0].filename, "a.png");
    EXPECT_EQ(read.attachments[1].filename, "b.txt");
    EXPECT_EQ(read, two);
    // A broken attachment fails the whole request.
    EXPECT_THROW(throughBytes<StartChatRequest>(
                     with(toCBOR(two), "attachments", CBORValue(CBORArray{CBORValue(CBORMap{})}))),
                 CodingError);
}

TEST(StartChatRequestCoding, WorktreeIsRequiredAndAutoHasThreeValues) {
    const CBORValue tree = toCBOR(dispatched());
    // Passing `std::nullopt` to `with` takes the key away, whereas `CBORValue()` puts a null in
    // its place. A missing `useWorktree` must throw instead of quietly reading as false.
    EXPECT_THROW(throughBytes<StartChatRequest>(with(tree, "useWorktree", std::nullopt)), CodingError);
    StartChatRequest inPlace = dispatched();
    inPlace.useWorktree = false;
    // False is written out, not dropped as a default. Since the reader refuses a request without
    // this key, a writer that skipped false would produce requests nobody could read.
    EXPECT_EQ(*CodingFormat<CBORValue>::member(toCBOR(inPlace), "useWorktree")->boolValue(), false);

    EXPECT_FALSE(keysOf(tree).count("auto"));
    // An explicit false is a third state, apart from unset: it is written, it reads back as false,
    // and it compares unequal to the baseline, whose `auto_` is empty.
    for (const bool value : {false, true}) {
        StartChatRequest set = dispatched();
        set.auto_ = value;
        EXPECT_EQ(*CodingFormat<CBORValue>::member(toCBOR(set), "auto")->boolValue(), value);
        EXPECT_EQ(throughBytes<StartChatRequest>(toCBOR(set)).auto_, value);
        EXPECT_NE(set, dispatched());
    }
    for (const char* key : {"projectID", "message"})
        EXPECT_THROW(throughBytes<StartChatRequest>(with(tree, key, std::nullopt)), CodingError) << key;
}

TEST(StartChatRequestCoding, OriginTravelsUnderBothKeysAndTheCurrentOneWins) {
    const CBORValue tree = toCBOR(dispatched());
    // One field is written twice, so a reader that knows only one of the two keys still finds the
    // origin.
    EXPECT_EQ(*CodingFormat<CBORValue>::member(tree, "spanfieldOriginDeviceID")->textValue(), "mac-a");
    EXPECT_EQ(*CodingFormat<CBORValue>::member(tree, "davevaOriginDeviceID")->textValue(), "mac-a");
    StartChatRequest local = dispatched();
    // With the origin unset, neither key may appear, not even as null. This also makes `bare`
    // below a clean base, where the keys present are just those a row adds.
    local.spanfieldOriginDeviceID.reset();
    local.requestID.reset();
    EXPECT_FALSE(keysOf(toCBOR(local)).count("spanfieldOriginDeviceID"));
    EXPECT_FALSE(keysOf(toCBOR(local)).count("davevaOriginDeviceID"));
    EXPECT_FALSE(keysOf(toCBOR(local)).count("requestID"));

    const CBORValue bare = toCBOR(local);
    // For `current` and `older`, an empty optional means the key is absent, while an optional
    // holding `CBORValue()` means the key is present with null. `origin` is dereferenced in the
    // loop, so a row that expects no origin would need a guard there.
    struct Row {
        const char* what;
        std::optional<CBORValue> current, older;
        std::optional<std::string> origin;
    };
    // A null current key counts as missing, so the third row falls back to "mac-old". In the last
    // row the current key already gives "mac-new", so the integer 3 under the older key must not
    // cause an error.
    const std::vector<Row> rows{
        {"older key only", std::nullopt, CBORValue("mac-old"), "mac-old"},
        {"both, different", CBORValue("mac-new"), CBORValue("mac-old"), "mac-new"},
        {"current null", CBORValue(), CBORValue("mac-old"), "mac-old"},
        {"current set, older malformed", CBORValue("mac-new"), CBORValue::integer(3), "mac-new"},
    };
    for (const Row& row : rows) {
        CBORValue t = bare;
        if (row.current) t = with(t, "spanfieldOriginDeviceID", row.current);
        if (row.older) t = with(t, "davevaOriginDeviceID", row.older);
        const StartChatRequest read = throughBytes<StartChatRequest>(t);
        EXPECT_EQ(read.spanfieldOriginDeviceID, row.origin) << row.what;
        // Written again, the origin stands under both keys.
        EXPECT_EQ(*CodingFormat<CBORValue>::member(toCBOR(read), "davevaOriginDeviceID")->textValue(),
                  *row.origin)
            << row.what;
    }
    // The older key is read when the current one is missing, and then a wrong kind fails.
    EXPECT_THROW(throughBytes<StartChatRequest>(with(bare, "davevaOriginDeviceID", CBORValue::integer(3))),
                 CodingError);
}

// Round trips would still pass if writer and reader changed a key name together. Fixed bytes catch
// that, because they tie the encoding to what other builds already send and expect.
TEST(ChatStartAndTodoCoding, BytesOfTheSmallestForms) {
    const std::vector<std::pair<CBORBytes, std::string>> rows{
        {CBOREncoder().encode(WireChatStarted{"R", std::nullopt, std::nullopt}), "a169726571756573744944"
                                                                                 "6152"},
        {CBOREncoder().encode(CaptureTodoRequest{"x", std::nullopt}), "a16474657874"
                                                                      "6178"},
        {CBOREncoder().encode(CaptureTodoRequest{"x", ProjectID("P")}), "a2"
                                                                        "6474657874"
                                                                        "6178"
                                                                        "6970726f6a6563744944"
                                                                        "6150"},
    };
    for (const auto& [bytes, expected] : rows)
        EXPECT_EQ(hex(bytes), expected);
    // The first row's bytes are read back here, so the fixed form is checked in both directions
    // and the two absent fields come back as empty optionals.
    EXPECT_EQ(CBORDecoder().decode<WireChatStarted>(fromHex("a169726571756573744944"
                                                            "6152")),
              (WireChatStarted{"R", std::nullopt, std::nullopt}));

    // The two answers a host can give: a refusal carries a reason and no session, a success
    // carries a session and no reason. The request ID is needed in both, as it ties the answer to
    // its request.
    const WireChatStarted refused{"R-1", std::nullopt, "No such project on this host."};
    EXPECT_EQ(throughBytes<WireChatStarted>(toCBOR(refused)), refused);
    const WireChatStarted started{"R-1", SessionID("S-9"), std::nullopt};
    EXPECT_EQ(throughBytes<WireChatStarted>(toCBOR(started)), started);
    EXPECT_THROW(throughBytes<WireChatStarted>(with(toCBOR(started), "requestID", std::nullopt)),
                 CodingError);
    EXPECT_THROW(throughBytes<CaptureTodoRequest>(CBORValue(CBORMap{})), CodingError);
}

// Adds nothing to the base fixture; it gives these tests a suite name of their own.
class StartChatPeer : public syncwire::SyncWirePeer {};

TEST_F(StartChatPeer, ThePeerReadsTheRequestsInCanonicalForm) {
    // Fills in `auto_` and `attachments`, which the baseline omits, so the peer sees the request
    // both with and without those keys.
    StartChatRequest withFiles = dispatched();
    withFiles.auto_ = false;
    withFiles.attachments = {WireAttachment{"a.bin", {0, 24, 255}}};
    expectPeerReadsAsWritten({
        syncwire::fixture("dispatched", dispatched()),
        syncwire::fixture("with files", withFiles),
        syncwire::fixture("started", WireChatStarted{"R-1", SessionID("S-1"), std::nullopt}),
        syncwire::fixture("todo", CaptureTodoRequest{"Buy milk", ProjectID("P-1")}),
    });
}

} // namespace start_chat_tests
} // namespace morvane
