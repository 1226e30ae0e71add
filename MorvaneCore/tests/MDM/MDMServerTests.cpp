/*
 * Tests the MDM server at three levels: the static functions that frame requests and format
 * responses on byte buffers, route() called directly with requests built by hand, and a listening
 * server reached over the loopback address. The fixture makes one CA and one device identity for
 * each suite, while configuration, queue, progress lines and directory are new for each test. A
 * request proves its origin by a base64 signature over its body in the mdm-signature header, and a
 * strict server checks this before it looks at the path. The live tests take the port from
 * start(), drive the server with curl, openssl, a Python client or bare sockets, and read its
 * trace log.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "../Support/SourceTree.h"
#include "../Support/TempDir.h"
#include "MDMTestSupport.h"
#include "MorvaneCore/MDM/MDMMessages.h"
#include "MorvaneCore/MDM/MDMProfileSigning.h"
#include "MorvaneCore/MDM/MDMServer.h"

namespace morvane {
namespace {

using testing::mdmBytes;
using testing::mdmRunProgram;
using testing::mdmTestReadFile;
using testing::mdmTestWriteFile;
using testing::mdmText;
using Kind = MorvaneMDMServer::ParseOutcome::Kind;

// Goes into the certificates' host names and is what clients connect to. It needs no DNS entry,
// since curl is told the address with --resolve and the Python client gets the name as an
// argument.
const std::string mdmServerTestDNS = "mdm.morvane.test";

// Encodes three bytes at a time as a 24-bit group cut into four 6-bit indexes. At the end missing
// bytes count as zero and their characters become '='. The single byte 0x4D gives the group
// 0x4D0000 with indexes 19 and 16, so the result is "TQ==". No bytes give an empty string.
std::string mdmServerTestBase64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The bounds checks keep the last, shorter group from reading past the end of the vector.
        const std::uint32_t group = (bytes[i] << 16) | ((i + 1 < bytes.size() ? bytes[i + 1] : 0) << 8) |
                                    (i + 2 < bytes.size() ? bytes[i + 2] : 0);
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
    }
    return text;
}

std::vector<std::uint8_t> mdmServerTestPlist(const MDMPlistDictionary& dictionary) {
    return MDMPlist::serialize(dictionary);
}

TEST(MDMServerParseTest, FramesRequestsByContentLength) {
    // One buffer with two requests and a loose tail, as pipelined input could arrive.
    // Content-Length 3 takes "abc", and the next request begins at the byte after it with no
    // separator.
    auto buffer = mdmBytes("POST /checkin?x=1 HTTP/1.1\r\nContent-Length: 3\r\nX-A: one\r\nx-a : two \r\n"
                           "no colon here\r\n\r\nabcGET /server HTTP/1.1\r\n\r\nrest");
    // parseRequest takes the buffer by reference and removes the bytes of the request it returns,
    // so calling it again yields the next one.
    const auto first = MorvaneMDMServer::parseRequest(buffer);
    ASSERT_EQ(first.kind, Kind::request);
    EXPECT_EQ(first.request.method, "POST");
    EXPECT_EQ(first.request.path, "/checkin?x=1");
    EXPECT_EQ(mdmText(first.request.body), "abc");
    // Names are lowercased and values trimmed, a repeated header keeps its last value ("one" gives
    // way to "two"), and the line without a colon is skipped.
    EXPECT_EQ(first.request.headers,
              (std::map<std::string, std::string>{{"content-length", "3"}, {"x-a", "two"}}));
    // The second request was already buffered; without a length its body is empty.
    const auto second = MorvaneMDMServer::parseRequest(buffer);
    ASSERT_EQ(second.kind, Kind::request);
    EXPECT_EQ(second.request.path, "/server");
    EXPECT_TRUE(second.request.body.empty());
    EXPECT_EQ(mdmText(buffer), "rest");
    // An unfinished request leaves the buffer as it was, so the caller can append more bytes and
    // try again.
    EXPECT_EQ(MorvaneMDMServer::parseRequest(buffer).kind, Kind::incomplete);
    EXPECT_EQ(mdmText(buffer), "rest");
}

TEST(MDMServerParseTest, WaitsForTheWholeRequestArrivingInPieces) {
    const std::string whole = "PUT /server HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
    std::vector<std::uint8_t> buffer;
    // Parses before adding byte i, so each shorter prefix is tried, from the empty buffer up to
    // the text without its final "o". None may be taken for a whole request or lose a byte.
    for (std::size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(MorvaneMDMServer::parseRequest(buffer).kind, Kind::incomplete) << i;
        buffer.push_back(static_cast<std::uint8_t>(whole[i]));
    }
    const auto done = MorvaneMDMServer::parseRequest(buffer);
    ASSERT_EQ(done.kind, Kind::request);
    EXPECT_EQ(mdmText(done.request.body), "hello");
    EXPECT_TRUE(buffer.empty());
}

TEST(MDMServerParseTest, ContentLengthAndHeadBounds) {
    // One row of the table: the input, the expected outcome, and the value that outcome carries.
    struct Case {
        std::string bytes;
        Kind kind;
        int status; // for refusals
        // Compared only for complete requests.
        std::size_t bodySize;
    };
    // A length that is not a number counts as 0, "+2" as 2 and "-0" as 0, while -5 gives 400. The
    // body limit is 8388608 bytes (8 * 1024 * 1024): that value is accepted and waits for its
    // body, one more gives 413, and a number too big for an integer also gives 413 instead of
    // wrapping. A head of 70000 bytes is refused even before its end arrives, while one of 60000
    // may still grow.
    const std::vector<Case> cases = {
        {"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\nxyz", Kind::request, 0, 0},
        {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", Kind::request, 0, 0},
        {"POST / HTTP/1.1\r\nContent-Length: +2\r\n\r\nab", Kind::request, 0, 2},
        {"POST / HTTP/1.1\r\nContent-Length: -0\r\n\r\n", Kind::request, 0, 0},
        {"POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", Kind::refused, 400, 0},
        {"POST / HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n", Kind::refused, 413, 0},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", Kind::refused, 413, 0},
        {"POST / HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n", Kind::incomplete, 0, 0},
        {"GARBAGE\r\n\r\n", Kind::refused, 400, 0},
        {"POST /\xff HTTP/1.1\r\n\r\n", Kind::refused, 400, 0},
        {"POST / HTTP/1.1\r\nX: " + std::string(70000, 'a'), Kind::refused, 431, 0},
        {"POST / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", Kind::refused, 431, 0},
        {"POST / HTTP/1.1\r\nX: " + std::string(60000, 'a'), Kind::incomplete, 0, 0},
    };
    // The 101 short headers come to less than a kilobyte, so this refusal is due to their number
    // and not to the size of the head.
    std::string manyHeaders = "POST / HTTP/1.1\r\n";
    for (int i = 0; i < 101; ++i)
        manyHeaders += "H" + std::to_string(i) + ": v\r\n";
    // The table is const, so the generated case goes into a copy.
    auto all = cases;
    all.push_back({manyHeaders + "\r\n", Kind::refused, 431, 0});
    for (const auto& c : all) {
        auto buffer = mdmBytes(c.bytes);
        const auto outcome = MorvaneMDMServer::parseRequest(buffer);
        // Failure messages show 60 bytes at most, otherwise a failing case would print 70000
        // letters.
        const auto shown = c.bytes.substr(0, 60);
        ASSERT_EQ(outcome.kind, c.kind) << shown;
        if (c.kind == Kind::refused) {
            EXPECT_EQ(outcome.refusal.status, c.status) << shown;
            // After a refusal the start of the next request is unknown, so the connection has to
            // close, and the bytes stay in the buffer.
            EXPECT_TRUE(outcome.refusal.closeAfter);
            EXPECT_EQ(buffer.size(), c.bytes.size()) << "a refusal consumed bytes";
        }
        if (c.kind == Kind::request) EXPECT_EQ(outcome.request.body.size(), c.bodySize) << shown;
    }
}

TEST(MDMServerParseTest, ResponseBytesAndBodyPreview) {
    MorvaneMDMServer::HTTPResponse empty;
    empty.status = 404;
    empty.statusText = "Not Found";
    // The zero length is sent explicitly. On a kept-alive connection the client would otherwise
    // not know that the response has ended.
    EXPECT_EQ(mdmText(MorvaneMDMServer::responseBytes(empty)),
              "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
    // Status and text are left at their defaults, which the expected bytes show to be 200 OK. The
    // Content-Type line appears only when a type is set.
    MorvaneMDMServer::HTTPResponse full;
    full.contentType = "application/xml";
    full.body = mdmBytes("<x/>");
    EXPECT_EQ(mdmText(MorvaneMDMServer::responseBytes(full)),
              "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: 4\r\nConnection: "
              "keep-alive\r\n\r\n<x/>");

    struct Case {
        std::vector<std::uint8_t> data;
        std::size_t limit;
        std::string preview;
    };
    const std::string thousand(1000, 'q');
    // Lines are trimmed, blank ones dropped and the rest joined by one space; U+0085, U+2028 and
    // the vertical tab also end a line. Bytes that are not UTF-8, or text that is white space
    // only, are shown as hex: " \n \n" gives 200a200a. Text over the limit is cut and followed by
    // an ellipsis and the full size. The literals are split after \x85 and \xA8 because the
    // letters b and c would be read as further hex digits.
    const std::vector<Case> cases = {
        {{}, 400, "<empty>"},
        {mdmBytes("  first  \n\n\r\n   second \n"), 400, "first second"},
        {mdmBytes("a\xC2\x85"
                  "b\xE2\x80\xA8"
                  "c\vd"),
         400, "a b c d"},
        {{0x00, 0xFF}, 400, "00ff"},
        {mdmBytes(" \n \n"), 400, "200a200a"},
        {mdmBytes(thousand), 400, std::string(400, 'q') + "\xE2\x80\xA6 (1000 bytes)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MorvaneMDMServer::bodyPreview(c.data, c.limit), c.preview);
}

// One CA and device for the suites below; each test gets its own server and queue.
class MDMServerFixture : public ::testing::Test {
protected:
    // Runs once per suite, as generating keys is slow. The tests share both objects and do not
    // change them.
    static void SetUpTestSuite() {
        ca_ = new MDMCertificateAuthority(MDMCertificateAuthority::generate(
            "Morvane MDM Root CA", "Morvane", 10, Date::now(), {mdmServerTestDNS, {"127.0.0.1"}}));
        device_ = new MDMDeviceIdentity(MDMDeviceIdentity::issue(*ca_, "Morvane Guest", Date::now()));
    }
    static void TearDownTestSuite() {
        // Deleted in the reverse order of creation, as the device was issued by the CA.
        delete device_;
        delete ca_;
    }
    static MDMCertificateAuthority* ca_;
    static MDMDeviceIdentity* device_;

    // Port 0 makes start() pick a free port. makeServer reads this member when it is called, so a
    // test can set another port before it makes its next server.
    MDMConfiguration config_ = MDMConfiguration::generate(mdmServerTestDNS, 0, "Morvane", "Morvane Guest",
                                                          "0f8a3c2e-1111-4222-8333-444455556666");
    // Shared with each server the test makes, so a test can queue commands and read their outcome
    // from outside the server.
    std::shared_ptr<MDMCommandQueue> queue_ = std::make_shared<MDMCommandQueue>();
    std::vector<std::string> progress_;
    testing::TempDir dir_{"mdm-server"};

    // The progress callback captures the fixture, so a server must not outlive its test; the tests
    // keep theirs in local variables.
    std::unique_ptr<MorvaneMDMServer> makeServer(bool strict, std::shared_ptr<MDMDebugLog> debug = nullptr) {
        return std::make_unique<MorvaneMDMServer>(
            config_, *ca_, *device_, queue_, strict, std::move(debug),
            [this](const std::string& line) { progress_.push_back(line); });
    }

    // Builds the request as the parser would deliver it, which is why the header name is in lower
    // case. The signature covers the body alone, so changing the body afterwards makes it invalid.
    MorvaneMDMServer::HTTPRequest request(const std::string& method, const std::string& path,
                                          const std::vector<std::uint8_t>& body, bool signedByDevice) {
        MorvaneMDMServer::HTTPRequest r{method, path, {}, body};
        if (signedByDevice)
            r.headers["mdm-signature"] = mdmServerTestBase64(MDMSignatureVerifier::sign(body, *device_));
        return r;
    }

    // The least a check-in needs in these tests, a message type and a UDID.
    static std::vector<std::uint8_t> checkIn(const std::string& type) {
        return mdmServerTestPlist(
            {{"MessageType", MDMPlistObject(type)}, {"UDID", MDMPlistObject("UDID-1234567890")}});
    }
    // Builds a device's report to /server. Without a UUID the CommandUUID key is left out
    // altogether, as in an Idle poll that answers no command.
    static std::vector<std::uint8_t> report(const std::string& status, std::optional<std::string> uuid = {}) {
        MDMPlistDictionary d{{"Status", MDMPlistObject(status)}, {"UDID", MDMPlistObject("UDID-1234567890")}};
        if (uuid) d.emplace("CommandUUID", MDMPlistObject(*uuid));
        return mdmServerTestPlist(d);
    }

    // Returns the full path so that it can go straight into a command line.
    std::filesystem::path writeFile(const std::string& name, const std::string& bytes) {
        mdmTestWriteFile(dir_.path / name, bytes);
        return dir_.path / name;
    }
};
MDMCertificateAuthority* MDMServerFixture::ca_ = nullptr;
MDMDeviceIdentity* MDMServerFixture::device_ = nullptr;

using MDMServerRouteTest = MDMServerFixture;

TEST_F(MDMServerRouteTest, StrictModeRefusesEveryRequestNotSignedByTheDevice) {
    const auto server = makeServer(true);
    const auto body = checkIn("Authenticate");
    // A certificate from the same CA with a key of its own: having a valid chain is not enough,
    // the signer must be this server's device.
    const auto foreign = MDMDeviceIdentity::issue(*ca_, "Another Guest", Date::now());
    auto byOther = request("POST", "/checkin", body, false);
    byOther.headers["mdm-signature"] = mdmServerTestBase64(MDMSignatureVerifier::sign(body, foreign));
    auto notBase64 = request("POST", "/checkin", body, true);
    // Dropping one character leaves a length of 4n - 1, so the header must fail at decoding.
    notBase64.headers["mdm-signature"].pop_back(); // no longer padded to a multiple of four
    auto otherBody = request("POST", "/checkin", body, true);
    // The extra space is added after signing, so the signature is genuine but belongs to a
    // different body.
    otherBody.body.push_back(' ');
    struct Case {
        const char* what;
        MorvaneMDMServer::HTTPRequest request;
        int status;
    };
    // The last row is the counterpart of the one before: signed, the same empty body passes the
    // signature check and fails only at parsing with 400. So the 403 of the unsigned one comes
    // from the signature and not from the body.
    const std::vector<Case> cases = {
        {"signed", request("POST", "/checkin", body, true), 200},
        {"unsigned", request("POST", "/checkin", body, false), 403},
        {"another device of the same CA", byOther, 403},
        {"header not base64", notBase64, 403},
        {"signature of another body", otherBody, 403},
        // Refused before the path is looked at, and an empty body is no way around the check.
        {"unsigned to an unknown path", request("POST", "/nowhere", body, false), 403},
        {"unsigned empty body", request("GET", "/server", {}, false), 403},
        {"signed empty body", request("GET", "/server", {}, true), 400},
    };
    for (const auto& c : cases)
        EXPECT_EQ(server->route(c.request, 1).status, c.status) << c.what;
    // A refusal is also reported to the progress sink, with method and path but without the
    // signature.
    EXPECT_NE(std::find(progress_.begin(), progress_.end(), "REJECT POST /checkin: Mdm-Signature invalid"),
              progress_.end());
}

// What a server keeps of its device's earlier check-ins belongs to that CA and enrolment: the
// device a server was not made for is refused there, in any order of check-ins.
TEST_F(MDMServerRouteTest, ADeviceIsRefusedByTheServerOfAnotherEnrolmentOrCA) {
    // Same CA and same common name as the shared device, but issued anew, so only the certificate
    // and key can tell the two apart.
    const auto reenrolled = MDMDeviceIdentity::issue(*ca_, "Morvane Guest", Date::now());
    // The name, organization and hosts equal those of the shared CA, so a check that went by names
    // would accept its device.
    const auto otherCA = MDMCertificateAuthority::generate("Morvane MDM Root CA", "Morvane", 10, Date::now(),
                                                           {mdmServerTestDNS, {"127.0.0.1"}});
    const auto otherCADevice = MDMDeviceIdentity::issue(otherCA, "Morvane Guest", Date::now());
    const auto first = makeServer(true);
    // The three servers share configuration and queue and differ in their CA and device, so a
    // different answer can only come from those.
    const auto afterReenrolment = std::make_unique<MorvaneMDMServer>(config_, *ca_, reenrolled, queue_, true,
                                                                     nullptr, MorvaneMDMServer::LogSink());
    const auto ofOtherCA = std::make_unique<MorvaneMDMServer>(config_, otherCA, otherCADevice, queue_, true,
                                                              nullptr, MorvaneMDMServer::LogSink());
    const auto body = checkIn("TokenUpdate");
    // One body for each signer, so the signature is the only thing that varies between steps.
    const auto signedBy = [&](const MDMDeviceIdentity& device) {
        MorvaneMDMServer::HTTPRequest r{"POST", "/checkin", {}, body};
        r.headers["mdm-signature"] = mdmServerTestBase64(MDMSignatureVerifier::sign(body, device));
        return r;
    };
    // Holds plain pointers to the servers and identities above, which live until the end of the
    // test.
    struct Step {
        const char* what;
        MorvaneMDMServer* server;
        const MDMDeviceIdentity* device;
        int status;
    };
    // The order is the point: each server accepts its own device before or after it meets a
    // stranger, and the first device returns at the end. An acceptance remembered across servers,
    // or a refusal that stuck, would change one of the statuses.
    const std::vector<Step> steps = {
        {"the first enrolment's device", first.get(), device_, 200},
        {"the first device after re-enrolment", afterReenrolment.get(), device_, 403},
        {"the re-enrolled device", afterReenrolment.get(), &reenrolled, 200},
        {"the re-enrolled device at the first server", first.get(), &reenrolled, 403},
        {"the first device at a server of another CA", ofOtherCA.get(), device_, 403},
        {"the other CA's device", ofOtherCA.get(), &otherCADevice, 200},
        {"the other CA's device at the first server", first.get(), &otherCADevice, 403},
        {"the first enrolment's device again", first.get(), device_, 200},
    };
    for (const auto& step : steps)
        EXPECT_EQ(step.server->route(signedBy(*step.device), 1).status, step.status) << step.what;
}

TEST_F(MDMServerRouteTest, RoutesByPathBeforeTheQuery) {
    // A lenient server, so unsigned requests reach the routing instead of stopping at 403.
    const auto server = makeServer(false);
    struct Case {
        std::string method;
        std::string path;
        std::vector<std::uint8_t> body;
        int status;
    };
    // The path is compared without its query and with case, and the method plays no part. A body
    // that is empty, no plist, or without MessageType or Status gives 400. An Idle poll on an
    // empty queue gives 200.
    const std::vector<Case> cases = {
        {"POST", "/checkin?a=b", checkIn("Authenticate"), 200},
        {"GET", "/checkin", checkIn("TokenUpdate"), 200},
        {"PUT", "/checkin", checkIn("CheckOut"), 200},
        {"POST", "/checkin", checkIn("DeclarativeManagement"), 200},
        {"POST", "/CheckIn", checkIn("Authenticate"), 404},
        {"POST", "/other", checkIn("Authenticate"), 404},
        {"POST", "/checkin", {}, 400},
        {"POST", "/checkin", mdmBytes("not a plist"), 400},
        {"POST", "/checkin", mdmServerTestPlist({{"UDID", MDMPlistObject("U")}}), 400},
        {"POST", "/server", mdmServerTestPlist({{"UDID", MDMPlistObject("U")}}), 400},
        {"PUT", "/server", report("Idle"), 200},
    };
    for (const auto& c : cases) {
        const auto response = server->route(request(c.method, c.path, c.body, false), 7);
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
        // No response in this table has a body or a content type, neither the errors nor the poll
        // that finds nothing to do.
        EXPECT_TRUE(response.body.empty());
        EXPECT_FALSE(response.contentType);
    }
    // Lenient: unsigned is answered as signed would be.
    EXPECT_EQ(server->route(request("POST", "/checkin", checkIn("Authenticate"), true), 7).status, 200);
}

TEST_F(MDMServerRouteTest, CommandEndpointDeliversQueuedCommandsOneByOne) {
    const auto server = makeServer(true);
    // Queued in this order, which is also the order of delivery: the second is held back until the
    // first is settled.
    queue_->enqueue({MDMCommand::installProfile(mdmBytes("profile-1"), "UUID-1"),
                     MDMCommand::installProfile(mdmBytes("profile-2"), "UUID-2")});
    const auto poll = [&](const std::vector<std::uint8_t>& body) {
        return server->route(request("PUT", "/server", body, true), 3);
    };
    // Reads the UUID out of the response body, so it may be used only on a response that carries a
    // command.
    const auto commandUUID = [](const MorvaneMDMServer::HTTPResponse& response) {
        const auto plist = MDMPlist::parse(response.body);
        return *plist.at("CommandUUID").as<std::string>();
    };
    auto response = poll(report("Idle"));
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.contentType, "application/xml");
    const auto served = writeFile("served.plist", mdmText(response.body));
    // A second plist reader checks the command, so a mistake shared by the project's writer and
    // parser would still show.
    const auto checked = mdmRunProgram({"plistutil", "-i", served.string(), "-f", "xml"}, dir_.path);
    EXPECT_EQ(checked.exitCode, 0) << checked.err;
    EXPECT_NE(checked.out.find("<string>InstallProfile</string>"), std::string::npos) << checked.out;
    EXPECT_EQ(commandUUID(response), "UUID-1");
    // A status that does not settle it, or a report for another command, gets the same one again.
    EXPECT_EQ(commandUUID(poll(report("NotNow", "UUID-1"))), "UUID-1");
    EXPECT_EQ(commandUUID(poll(report("Acknowledged", "UUID-2"))), "UUID-1");
    // Acknowledging the command in flight settles it, and the response already carries the next
    // one.
    EXPECT_EQ(commandUUID(poll(report("Acknowledged", "UUID-1"))), "UUID-2");
    // An Error settles a command just as an acknowledgement does. With nothing left to send, the
    // answer is an empty 200.
    response = poll(report("Error", "UUID-2"));
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.body.empty());
    EXPECT_FALSE(response.contentType);
    EXPECT_TRUE(queue_->isDrained());
    // The result of each command stays readable after the queue has drained.
    EXPECT_EQ(queue_->completionStatuses({"UUID-1", "UUID-2"}),
              (std::map<std::string, std::string>{{"UUID-1", "Acknowledged"}, {"UUID-2", "Error"}}));
    // A report the server cannot read leaves the queue alone.
    queue_->enqueue(MDMCommand::installProfile(mdmBytes("profile-3"), "UUID-3"));
    EXPECT_EQ(poll(mdmBytes("<plist")).status, 400);
    EXPECT_EQ(queue_->pendingCount(), 1);
    // A command the writer refuses is answered 500 and stays in flight.
    queue_->enqueue(MDMCommand{"UUID-4", "Bad", {{"Text", PlistValue::string("\x01")}}});
    EXPECT_EQ(commandUUID(poll(report("Idle"))), "UUID-3");
    // The acknowledgement is taken first, so UUID-3 is done and UUID-4 is in flight by the time
    // writing it fails. The failure does not drop the command.
    EXPECT_EQ(poll(report("Acknowledged", "UUID-3")).status, 500);
    EXPECT_EQ(queue_->inFlightUUID(), "UUID-4");
}

using MDMServerLiveTest = MDMServerFixture;

TEST_F(MDMServerLiveTest, ServesCurlOverTLSAndRefusesTheUnsigned) {
    // The log lies in a directory that does not exist yet, and the trace is read from there at the
    // end.
    auto debug = std::make_shared<MDMDebugLog>(dir_.path / "trace" / "mdm-server-debug.log");
    const auto server = makeServer(true, debug);
    const auto port = server->start("127.0.0.1", {});
    ASSERT_NE(port, 0);
    EXPECT_EQ(server->boundPort(), port);
    // The first progress line announces the address with the port actually bound, not the 0 of the
    // configuration.
    EXPECT_EQ(progress_.front(), "MDM server listening on 127.0.0.1:" + std::to_string(port) +
                                     " (TLS, CN=" + mdmServerTestDNS + ")");

    const auto root = writeFile("root.pem", ca_->rootCertificate().pem() + "\n");
    const auto body = checkIn("Authenticate");
    const auto bodyFile = writeFile("body.plist", mdmText(body));
    const std::string signature = mdmServerTestBase64(MDMSignatureVerifier::sign(body, *device_));
    // Valid for the same DNS name, so trust in the root is the only thing that separates it from
    // the real CA.
    const auto wrongCA =
        MDMCertificateAuthority::generate("Wrong", "Wrong", 1, Date::now(), {mdmServerTestDNS, {}});
    const auto wrongRoot = writeFile("wrong.pem", wrongCA.rootCertificate().pem() + "\n");
    const auto wrongDevice = MDMDeviceIdentity::issue(wrongCA, "Wrong Guest", Date::now());
    const auto wrongCert = writeFile("wrong-device.pem", wrongDevice.certificate.pem() + "\n");
    const auto wrongKey = writeFile("wrong-device.key", wrongDevice.privateKey.pkcs1PEM() + "\n");
    const auto deviceCert = writeFile("device.pem", device_->certificate.pem() + "\n");
    const auto deviceKey = writeFile("device.key", device_->privateKey.pkcs1PEM() + "\n");

    // Prints nothing but the status code, as the body goes to /dev/null. --resolve points the name
    // at the loopback address, so certificate checking still uses the real name. --data-binary
    // sends the file unchanged, which the signature over the body needs.
    const auto curl = [&](const std::filesystem::path& cafile, std::vector<std::string> extra) {
        std::vector<std::string> argv = {"curl",
                                         "-sS",
                                         "--max-time",
                                         "60",
                                         "-o",
                                         "/dev/null",
                                         "-w",
                                         "%{http_code}",
                                         "--cacert",
                                         cafile.string(),
                                         "--resolve",
                                         mdmServerTestDNS + ":" + std::to_string(port) + ":127.0.0.1",
                                         "--data-binary",
                                         "@" + bodyFile.string()};
        // The extra options go in before the URL, which is added last.
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back("https://" + mdmServerTestDNS + ":" + std::to_string(port) + "/checkin");
        return mdmRunProgram(argv, dir_.path);
    };
    auto run = curl(root, {"-H", "Mdm-Signature: " + signature});
    EXPECT_EQ(run.out, "200") << run.err;
    run = curl(root, {});
    EXPECT_EQ(run.out, "403") << run.err;
    // A TLS client certificate proves nothing here, the device's own included: only the
    // signature over the body does.
    run = curl(root, {"--cert", deviceCert.string(), "--key", deviceKey.string()});
    EXPECT_EQ(run.out, "403") << run.err;
    // Certificate and signature agree with each other here but belong to a device of the other CA,
    // so the answer is still 403.
    run =
        curl(root, {"--cert", wrongCert.string(), "--key", wrongKey.string(), "-H",
                    "Mdm-Signature: " + mdmServerTestBase64(MDMSignatureVerifier::sign(body, wrongDevice))});
    EXPECT_EQ(run.out, "403") << run.err;
    // The leaf chains to this CA only.
    run = curl(wrongRoot, {"-H", "Mdm-Signature: " + signature});
    // Exit code 60 is curl's own refusal of the server certificate.
    EXPECT_EQ(run.exitCode, 60) << run.err;

    // The leaf names the DNS name and comes from the CA's root.
    const auto leaf =
        mdmRunProgram({"sh", "-c",
                       "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -servername " +
                           mdmServerTestDNS + " -CAfile " + root.string() +
                           " -verify_return_error </dev/null 2>/dev/null | openssl x509 -noout -ext "
                           "subjectAltName,extendedKeyUsage"},
                      dir_.path);
    EXPECT_NE(leaf.out.find("DNS:" + mdmServerTestDNS), std::string::npos) << leaf.out << leaf.err;
    EXPECT_NE(leaf.out.find("TLS Web Server Authentication"), std::string::npos) << leaf.out;

    server->stop();
    run = curl(root, {"-H", "Mdm-Signature: " + signature});
    // Exit code 7 means that curl could not connect, so the listening socket is gone once stop()
    // has returned.
    EXPECT_EQ(run.exitCode, 7) << "still listening after stop: " << run.out;
    // Read after stop(), when the requests above have been traced.
    const auto trace = mdmTestReadFile(dir_.path / "trace" / "mdm-server-debug.log");
    EXPECT_NE(trace.find("READY (TLS handshake complete)"), std::string::npos);
    EXPECT_NE(trace.find("REJECTED 403"), std::string::npos);
    // The trace gives only the length of the signature header, so the log can be passed on without
    // the signature, as the check below confirms.
    EXPECT_NE(trace.find("header mdm-signature: <" + std::to_string(signature.size()) + " chars>"),
              std::string::npos);
    EXPECT_EQ(trace.find(signature), std::string::npos) << "the signature itself was traced";
}

TEST_F(MDMServerLiveTest, ScriptedClientEnrollsAndDrainsTheQueueOnOneConnection) {
    auto debug = std::make_shared<MDMDebugLog>(dir_.path / "mdm-server-debug.log");
    const auto server = makeServer(true, debug);
    // Short payloads with fixed UUIDs, so that the client's JSON output can be compared word for
    // word.
    queue_->enqueue({MDMCommand::installProfile(mdmBytes("first profile"), "AAAA-1"),
                     MDMCommand::installProfile(mdmBytes("second profile"), "BBBB-2")});
    const auto port = server->start("127.0.0.1", {});
    const auto root = writeFile("root.pem", ca_->rootCertificate().pem() + "\n");
    const auto cert = writeFile("device.pem", device_->certificate.pem() + "\n");
    const auto key = writeFile("device.key", device_->privateKey.pkcs1PEM() + "\n");
    const auto run = mdmRunProgram(
        {"python3", (testing::sourceTree() / "MorvaneCore/tests/MDM/mdm_client.py").string(), "enroll",
         "--port", std::to_string(port), "--dns", mdmServerTestDNS, "--ca", root.string(), "--cert",
         cert.string(), "--key", key.string(), "--topic", config_.topic},
        dir_.path);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto seen = boost::json::parse(run.out).as_object();
    EXPECT_EQ(seen.at("checkin"), boost::json::parse("[200, 200]"));
    // Four polls for two commands: three bring a command and the last finds the queue empty.
    EXPECT_EQ(seen.at("polls"), boost::json::parse("[200, 200, 200, 200]"));
    // AAAA-1 is listed twice because a poll that does not settle a command is given the same one
    // again.
    EXPECT_EQ(seen.at("commands"), boost::json::parse(R"([
        {"uuid": "AAAA-1", "type": "InstallProfile", "payload": "first profile"},
        {"uuid": "AAAA-1", "type": "InstallProfile", "payload": "first profile"},
        {"uuid": "BBBB-2", "type": "InstallProfile", "payload": "second profile"}])"));
    EXPECT_TRUE(queue_->isDrained());
    EXPECT_EQ(queue_->completionStatuses({"AAAA-1", "BBBB-2"}),
              (std::map<std::string, std::string>{{"AAAA-1", "Acknowledged"}, {"BBBB-2", "Acknowledged"}}));
    server->stop();
    const auto trace = mdmTestReadFile(dir_.path / "mdm-server-debug.log");
    // Two check-ins and four polls make the six requests, all counted on connection 1. A second
    // connection would have been traced with id 2.
    EXPECT_NE(trace.find("id=1 CLOSED after 6 request(s)"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("id=2 "), std::string::npos) << "keep-alive was not kept";
    // The token is traced by its size only.
    EXPECT_NE(
        trace.find("TokenUpdate udid=5A3C9E1B-0000-4000-8000-00000000AB12 pushMagic=magic tokenBytes=2"),
        std::string::npos);
}

TEST_F(MDMServerLiveTest, RefusesHostileRequestsAndKeepsServing) {
    const auto server = makeServer(true);
    const auto port = server->start("127.0.0.1", {});
    const auto root = writeFile("root.pem", ca_->rootCertificate().pem() + "\n");
    const auto cert = writeFile("device.pem", device_->certificate.pem() + "\n");
    const auto key = writeFile("device.key", device_->privateKey.pkcs1PEM() + "\n");
    // The CA is a temporary here: the identity holds what the test needs, its certificate and key.
    const auto wrong = MDMDeviceIdentity::issue(
        MDMCertificateAuthority::generate("Wrong", "Wrong", 1, Date::now(), {mdmServerTestDNS, {}}), "Guest",
        Date::now());
    // The outsider's certificate and key are written out so that the client can sign with them.
    const auto wrongCert = writeFile("wrong.pem", wrong.certificate.pem() + "\n");
    const auto wrongKey = writeFile("wrong.key", wrong.privateKey.pkcs1PEM() + "\n");
    const auto run =
        mdmRunProgram({"python3", (testing::sourceTree() / "MorvaneCore/tests/MDM/mdm_client.py").string(),
                       "hostile", "--port", std::to_string(port), "--dns", mdmServerTestDNS, "--ca",
                       root.string(), "--cert", cert.string(), "--key", key.string(), "--wrong-cert",
                       wrongCert.string(), "--wrong-key", wrongKey.string()},
                      dir_.path);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The cases run against one server, so a bad request must not stop it from answering the
    // others. Requests with a bad signature get a plain 403, while those that break the framing
    // get their status and then a closed connection. The comparison ignores the order of the
    // members but fails if one is missing or added.
    EXPECT_EQ(boost::json::parse(run.out), boost::json::parse(R"({
        "signed": "200",
        "unsigned": "403",
        "signatureOfAnotherBody": "403",
        "signatureByWrongCertificate": "403",
        "signatureNotBase64": "403",
        "oversizedContentLength": "413 closed",
        "negativeContentLength": "400 closed",
        "oversizedHead": "431 closed",
        "oneWordRequestLine": "400 closed",
        "notUTF8Head": "400 closed"})"));
}

// A run's server ends with the run: stopping it must also end the connections it accepted, or a
// silent peer would keep its thread (and the guest's view of the server) alive.
TEST_F(MDMServerLiveTest, StopClosesConnectionsItAccepted) {
    const auto server = makeServer(true);
    const auto port = server->start("127.0.0.1", {});
    // A bare TCP socket that never speaks TLS, so the server has accepted a peer that leaves it
    // waiting.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Half a TLS handshake's worth of nothing: the server waits in the handshake.
    server->stop();
    pollfd wait{fd, POLLIN, 0};
    // The socket becomes readable when the server closes it. The wait is limited to 60 seconds so
    // that a connection left open fails the test instead of hanging it.
    ASSERT_EQ(::poll(&wait, 1, 60'000), 1) << "the connection outlived stop()";
    char byte = 0;
    // 0 means an orderly close and -1 a reset, and both count as ended. Only a received byte would
    // be wrong.
    EXPECT_LE(::read(fd, &byte, 1), 0);
    ::close(fd);
}

// Returns a connected socket that the caller must close, or -1 if creating or connecting it
// failed. The kernel can complete the connection before the server accepts it, so success says
// nothing about whether the server will keep it.
int mdmServerTestConnect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whoever reaches the address may open connections; past the cap a newcomer is closed at once
// and those already held are kept.
TEST_F(MDMServerLiveTest, ClosesConnectionsPastTheCap) {
    auto debug = std::make_shared<MDMDebugLog>(dir_.path / "trace.log");
    const auto server = makeServer(true, debug);
    const auto port = server->start("127.0.0.1", {});
    std::vector<int> held;
    // Fills the server exactly to its limit with connections that stay silent.
    for (std::size_t i = 0; i < MorvaneMDMServer::maxConnections; ++i) {
        // Stored before it is checked, so the list holds each socket in the order of connecting.
        held.push_back(mdmServerTestConnect(port));
        ASSERT_GE(held.back(), 0);
    }
    // Accepted in order: once the cap is reached the next is refused.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Connecting can succeed before the server has accepted, so the test waits for the trace line
    // of the last held connection. The ids count from 1, so that one carries the number of held
    // sockets. Without the wait the extra connection might be tried before the cap is reached.
    while (testing::mdmTestReadFile(dir_.path / "trace.log")
                   .find("id=" + std::to_string(held.size()) + " ACCEPTED") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // This connect still succeeds, since the refusal comes as a close after the server has
    // accepted.
    const int extra = mdmServerTestConnect(port);
    ASSERT_GE(extra, 0);
    pollfd wait{extra, POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 60'000), 1) << "the connection past the cap was kept";
    char byte = 0;
    // As with a stopped server, an end of stream and a reset are both good.
    EXPECT_LE(::read(extra, &byte, 1), 0);
    ::close(extra);
    for (const int fd : held) {
        pollfd open{fd, POLLIN, 0};
        // With a timeout of 0 poll only looks at the present state: 0 means neither data nor a
        // close has arrived, so the connection is still held.
        EXPECT_EQ(::poll(&open, 1, 0), 0) << "a held connection was closed";
    }
    server->stop();
    for (const int fd : held)
        ::close(fd);
}

TEST_F(MDMServerLiveTest, StartRefusesBadAddressesAndPortsInUse) {
    const auto server = makeServer(true);
    // The address must be a numeric one; text that cannot be parsed is reported as a ServerError.
    EXPECT_THROW(server->start("not-an-address", {}), MorvaneMDMServer::ServerError);
    const auto first = makeServer(true);
    const auto port = first->start("127.0.0.1", {});
    // The configuration now names a port that the first server is holding, and the next makeServer
    // picks it up.
    config_.port = port;
    const auto second = makeServer(true);
    try {
        second->start("127.0.0.1", {});
        FAIL() << "a second server bound a port in use";
    } catch (const MorvaneMDMServer::ServerError& error) {
        // rfind with position 0 matches only at the start, so this checks the prefix and leaves
        // the system's own error text open.
        EXPECT_EQ(std::string(error.what()).rfind("MDM server bind failed: ", 0), 0u) << error.what();
    }
    // Beyond the 16-bit range of ports. Cut to 16 bits it would become 70000 - 65536 = 4464 and
    // bind a port nobody asked for, so it has to be refused.
    config_.port = 70000;
    EXPECT_THROW(makeServer(true)->start("127.0.0.1", {}), MorvaneMDMServer::ServerError);
    // The first server is still running, and a running server refuses a second start.
    EXPECT_THROW(first->start("127.0.0.1", {}), MorvaneMDMServer::ServerError);
}

} // namespace
} // namespace morvane
