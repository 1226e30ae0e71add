// The kernel formats of the Linux base's kernel download, the byte readers, the decompressors
// (the real gunzip and zstd of the host, or stand-ins found first), the release reader and the
// refusals of unpinned download sources.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "GuestBases/LinuxBaseTestContext.h"
#include "MorvaneCore/GuestBases/LinuxKernel.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Settings/MacVMSettings.h"
#include "Support/TempDir.h"
#include "Support/ThreadLoop.h"

namespace {

namespace fs = std::filesystem;
using morvane::LinuxKernelFormat;
using morvane::MacVMError;

// A file that cannot be opened reads as an empty string.
std::string linuxKernelTestRead(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The stream is a temporary and closes at the end of the statement, so the bytes are on disk
// before the next step reads them.
void linuxKernelTestWrite(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// `text` gzip-compressed by the host's gzip.
std::string linuxKernelTestGzip(const fs::path& folder, const std::string& text) {
    // The names "plain" and "plain.gz" are reused, so a second call in the same folder overwrites
    // the first. The result is returned as a string and is not affected.
    linuxKernelTestWrite(folder / "plain", text);
    // The option -n keeps file name and time out of the gzip header. The command goes through a
    // shell with the paths in single quotes, so the folder's path must not contain one.
    EXPECT_EQ(std::system(("gzip -n -c '" + (folder / "plain").string() + "' > '" +
                           (folder / "plain.gz").string() + "'")
                              .c_str()),
              0);
    return linuxKernelTestRead(folder / "plain.gz");
}

// An EFI zboot image: "MZ", the header with "zimg" at offset 4, the payload size at header 12
// and the compression name at header 24, then padding and the payload.
std::string linuxKernelTestZboot(const std::string& compression, const std::string& payload,
                                 std::uint32_t size) {
    // The header is filled with zeros, which also end the compression name written at offset 24.
    std::string image(64, '\0');
    image[0] = 'M';
    image[1] = 'Z';
    image.replace(4, 4, "zimg");
    // Stores the size with its low byte first: 1000 is 0x3E8 and becomes E8 03 00 00.
    for (int i = 0; i < 4; ++i)
        image[12 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    image.replace(24, compression.size(), compression);
    // 64 header bytes and 16 of padding put the payload at offset 80. The padding holds no
    // compression magic, so a search for the payload cannot stop early.
    return image + std::string(16, 'p') + payload;
}

// `size` must be at least 2. The "ARMd" magic fills bytes 56 to 59, so it is written only from 60
// bytes on.
std::string linuxKernelTestRawArm64(std::size_t size) {
    std::string image(size, 'k');
    image[0] = 'M';
    image[1] = 'Z';
    if (size >= 60) image.replace(56, 4, "ARMd");
    return image;
}

// Returns the message of a MacVMError, or a fixed text that matches no expected message when
// nothing is thrown. Another exception type is not caught and fails the test.
std::string linuxKernelTestThrown(auto action) {
    try {
        action();
    } catch (const MacVMError& error) {
        return error.what();
    }
    return "(nothing thrown)";
}

// Several formats begin with "MZ", so those two bytes decide nothing: "ARMd" at 56 makes an arm64
// Image, "zimg" at 4 an EFI zboot image, and anything else is `other`.
TEST(LinuxKernelFormat, IsRecognisedFromTheBytes) {
    const struct {
        std::string bytes;
        LinuxKernelFormat format;
    } cases[] = {
        {linuxKernelTestRawArm64(61), LinuxKernelFormat::rawArm64Image},
        // "ARMd" at 56 in a file of exactly 60 bytes: too short for an Image.
        {linuxKernelTestRawArm64(60), LinuxKernelFormat::other},
        {"\x1F\x8B\x08rest", LinuxKernelFormat::gzip},
        {linuxKernelTestZboot("gzip", "x", 0), LinuxKernelFormat::efiZboot},
        {"MZ but no header magic", LinuxKernelFormat::other},
        // An x86_64 bzImage: "MZ", then "HdrS" in its setup header.
        {std::string("MZ") + std::string(0x200, '\0') + "HdrS", LinuxKernelFormat::other},
        {"", LinuxKernelFormat::other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(morvane::linuxKernelFormat(c.bytes), c.format) << c.bytes.size() << " bytes";
}

TEST(LinuxKernelFormat, ByteReadersStopAtTheirBounds) {
    // The length is passed explicitly, so the string holds exactly these five bytes and the bounds
    // below can be counted.
    const std::string data("\x01\x02\x03\x04\x05", 5);
    // The lowest address holds the lowest byte, so 01 02 03 04 reads as 0x04030201.
    EXPECT_EQ(morvane::readLE32(data, 0), 0x04030201u);
    EXPECT_EQ(morvane::readLE32(data, 1), 0x05040302u);
    // Offset 2 would need bytes 2 to 5, but the last one is 4. The result is 0 instead of an
    // error, so a caller cannot tell it from a stored 0.
    EXPECT_EQ(morvane::readLE32(data, 2), 0u) << "only three bytes remain";
    EXPECT_EQ(morvane::readLE32(data, 9), 0u);
    // A name without a terminator is cut after 32 bytes, so a broken header cannot yield an
    // endless one.
    EXPECT_EQ(morvane::readCString(std::string(40, 'a'), 0), std::string(32, 'a'));
    EXPECT_EQ(morvane::readCString(std::string("gzip\0zstd", 9), 0), "gzip");
    // A start beyond the end gives an empty string.
    EXPECT_EQ(morvane::readCString("ab", 5), "");
    // The byte FF cannot occur in UTF-8 and is replaced by U+FFFD, encoded as EF BF BD. Names that
    // end up in error messages thus stay valid text.
    EXPECT_EQ(morvane::readCString("\xFFok", 0), "\xEF\xBF\xBDok");
}

TEST(LinuxKernelFormat, ZbootPayloadIsFoundByItsCompressionMagic) {
    const std::string gz("\x1F\x8B\x08payload-and-more", 19);
    // The header says "GZIP" and the result "gzip", so the name is compared without regard to case
    // and returned in lower case.
    auto found = morvane::locateZbootPayload(linuxKernelTestZboot("GZIP", gz, 10));
    EXPECT_EQ(found.compression, "gzip");
    EXPECT_EQ(found.offset, 80u);
    // The stored size is used because it fits: the payload begins at 80 with 19 bytes, and 10 of
    // them are asked for.
    EXPECT_EQ(found.size, 10u);
    // Size 0, or one past the end, runs to the end of the file.
    EXPECT_EQ(morvane::locateZbootPayload(linuxKernelTestZboot("gzip", gz, 0)).size, gz.size());
    EXPECT_EQ(morvane::locateZbootPayload(linuxKernelTestZboot("gzip", gz, 1000)).size, gz.size());
    EXPECT_EQ(morvane::locateZbootPayload(linuxKernelTestZboot("lz4", "\x04\x22\x4D\x18z", 0)).compression,
              "lz4");

    // The xz magic is present, yet xz is refused by name. Its literal is split after FD because
    // the following 7 would otherwise be read as part of the hex escape.
    EXPECT_NE(linuxKernelTestThrown([&] {
                  morvane::locateZbootPayload(linuxKernelTestZboot("xz",
                                                                   "\xFD"
                                                                   "7zXZ",
                                                                   0));
              }).find("unsupported compression 'xz'"),
              std::string::npos);
    // Here the name is one the kernel code handles, but its magic occurs nowhere in the image. The
    // refusal has the same wording, so the message alone does not tell the two causes apart.
    EXPECT_NE(
        linuxKernelTestThrown(
            [&] { morvane::locateZbootPayload(linuxKernelTestZboot("zstd", "no magic", 0)); })
            .find("No Linux boot artifacts available: the kernel is an EFI-zboot image with unsupported "
                  "compression 'zstd'"),
        std::string::npos);
}

// The release is the run of characters right after "Linux version ", ended by a space, a line
// break or the end of the data.
TEST(LinuxKernelFormat, KernelReleaseIsTheWordAfterTheBanner) {
    EXPECT_EQ(morvane::kernelReleaseOf(
                  std::string("\0\0Linux version 6.1.0-59-amd64 (debian-kernel@lists) #1 SMP", 61)),
              "6.1.0-59-amd64");
    EXPECT_EQ(morvane::kernelReleaseOf("xxLinux version 6.8.0-rc1"), "6.8.0-rc1")
        << "cut off by the end of the file";
    EXPECT_EQ(morvane::kernelReleaseOf("Linux version 6.1\nnext"), "6.1");
    // The second space directly follows the banner, so the word is empty, and an empty release
    // counts as none.
    EXPECT_EQ(morvane::kernelReleaseOf("Linux version  two spaces"), std::nullopt);
    EXPECT_EQ(morvane::kernelReleaseOf("Linux versio 6.1"), std::nullopt);
    // The word is cut at 128 characters, which bounds the result when binary data follows the
    // banner.
    EXPECT_EQ(morvane::kernelReleaseOf("Linux version " + std::string(200, 'r'))->size(), 128u);
    // A file that cannot be read gives no release and does not throw.
    EXPECT_EQ(morvane::kernelRelease("/nonexistent/vmlinux"), std::nullopt);

    // A bzImage: "HdrS" at 0x202, the version string's offset (less 0x200) at 0x20E.
    std::string bzImage(0x400, '\0');
    bzImage.replace(0, 2, "MZ");
    bzImage.replace(0x202, 4, "HdrS");
    // The two bytes are little-endian: 00 01 is 0x100, and adding 0x200 gives 0x300, where the
    // version string is placed. The image has no "Linux version" banner, so the release can come
    // only from this pointer.
    bzImage[0x20E] = 0x00;
    bzImage[0x20F] = 0x01;
    bzImage.replace(0x300, 26, "6.1.0-59-amd64 (builder) #1");
    EXPECT_EQ(morvane::kernelReleaseOf(bzImage), "6.1.0-59-amd64");
    // The offset is now 0x500 + 0x200 = 0x700, beyond the roughly 0x400 bytes of the image, so it
    // must not be followed.
    bzImage[0x20F] = 0x05;
    EXPECT_EQ(morvane::kernelReleaseOf(bzImage), std::nullopt) << "pointing past the end";
}

TEST(LinuxKernelFormat, URLsAreCheckedBeforeAnyDownload) {
    // Plain http is accepted, and the scheme may be in upper case. Port and query are allowed.
    for (const char* good : {"https://deb.example.org/vmlinuz", "http://127.0.0.1:8080/k?x=1", "HTTPS://h"})
        EXPECT_TRUE(morvane::isLinuxArtifactURL(good)) << good;
    // Refused are a missing scheme, schemes other than http and https, an empty host, and a space
    // anywhere in the URL.
    for (const char* bad : {"", "deb.example.org/vmlinuz", "ftp://h/k", "https://", "https://h/with space",
                            "file:///etc/passwd"})
        EXPECT_FALSE(morvane::isLinuxArtifactURL(bad)) << bad;
}

class LinuxKernelFiles : public ::testing::Test {
protected:
    morvane::testing::TempDir dir{"linux-kernel"};
    fs::path path(const std::string& name) const { return dir.path / name; }
};

// Covers the three routes to a bootable kernel: decompress a gzip file, cut the payload out of a
// zboot image and decompress that, or copy the file. An existing output ends the work early, so a
// caller that wants a new kernel has to remove the old one first.
TEST_F(LinuxKernelFiles, BootableKernelIsMadeByFormat) {
    const std::string kernel = "Linux version 6.1.0-test (builder) kernel body";
    // gzip, as the distribution's compressed Image.
    linuxKernelTestWrite(path("k.gz"), linuxKernelTestGzip(dir.path, kernel));
    EXPECT_EQ(morvane::prepareBootableKernel(path("k.gz"), path("out-gz")), path("out-gz"));
    EXPECT_EQ(linuxKernelTestRead(path("out-gz")), kernel);
    // The release is read from the unpacked file; in the compressed download the banner is not
    // readable text.
    EXPECT_EQ(morvane::kernelRelease(path("out-gz")), "6.1.0-test");

    // An EFI zboot image wrapping the gzip stream; its cut-out payload does not stay.
    linuxKernelTestWrite(path("k.efi"),
                         linuxKernelTestZboot("gzip", linuxKernelTestGzip(dir.path, kernel), 0));
    morvane::prepareBootableKernel(path("k.efi"), path("out-efi"));
    EXPECT_EQ(linuxKernelTestRead(path("out-efi")), kernel);
    // The payload is cut into a file next to the output, named after its compression, and has to
    // be removed once it is unpacked.
    EXPECT_FALSE(fs::exists(path("kernel-payload.gzip")));

    // A bzImage (and a raw arm64 Image) is copied as it is.
    const std::string bzImage = std::string("MZ") + std::string(0x200, '\0') + "HdrS" + kernel;
    linuxKernelTestWrite(path("bzImage"), bzImage);
    morvane::prepareBootableKernel(path("bzImage"), path("out-bz"));
    // The copy is compared byte for byte: the banner text inside the image must not lead to
    // anything being cut out.
    EXPECT_EQ(linuxKernelTestRead(path("out-bz")), bzImage);

    // An existing bootable kernel is kept without reading the download.
    EXPECT_EQ(morvane::prepareBootableKernel(path("missing-download"), path("out-bz")), path("out-bz"));
}

TEST_F(LinuxKernelFiles, DecompressionFailuresNameTheirCause) {
    // gunzip exits 2 for trailing bytes but writes the kernel: that counts as done.
    linuxKernelTestWrite(path("trailing.gz"),
                         linuxKernelTestGzip(dir.path, "kernel bytes") + "trailing junk");
    // gunzip's warning status does not by itself mean failure, so the output is used when the
    // kernel was written in spite of it. This call must not throw.
    morvane::decompressKernel(path("trailing.gz"), "gzip", path("out"));
    EXPECT_EQ(linuxKernelTestRead(path("out")), "kernel bytes");

    linuxKernelTestWrite(path("junk"), "not compressed at all");
    // Bytes that are not gzip at all make gunzip fail without producing a kernel, which becomes
    // the general message naming the method.
    EXPECT_EQ(linuxKernelTestThrown([&] { morvane::decompressKernel(path("junk"), "gzip", path("out2")); }),
              "No Linux boot artifacts available: could not gzip-decompress the kernel image");
    // An unsupported method is refused by its name; the contents of the file play no part.
    EXPECT_EQ(linuxKernelTestThrown([&] { morvane::decompressKernel(path("junk"), "lz4", path("out3")); }),
              "No Linux boot artifacts available: unsupported kernel compression 'lz4'");
    // A zboot image naming lz4 passes the magic search and fails at the decompression.
    linuxKernelTestWrite(path("lz4.efi"), linuxKernelTestZboot("lz4", "\x04\x22\x4D\x18zz", 0));
    EXPECT_EQ(linuxKernelTestThrown([&] { morvane::prepareBootableKernel(path("lz4.efi"), path("out4")); }),
              "No Linux boot artifacts available: unsupported kernel compression 'lz4'");
    // Neither a partial kernel nor the cut-out payload may stay after the failure. A leftover
    // "out4" would be taken for a finished kernel by the next call, as an existing output is kept.
    EXPECT_FALSE(fs::exists(path("out4")));
    EXPECT_FALSE(fs::exists(path("kernel-payload.lz4")));
}

TEST_F(LinuxKernelFiles, ZstdIsTakenFromTheFirstFolderThatHasIt) {
    // A stand-in in the first folder is preferred to the host's own zstd.
    fs::create_directories(path("first"));
    // The script prints its arguments to standard output, which is what ends up as the kernel. The
    // output file therefore shows which program ran and how it was called.
    linuxKernelTestWrite(path("first/zstd"), "#!/bin/sh\necho stand-in \"$@\"\n");
    // Without the execute permission the script could not be run as a program.
    fs::permissions(path("first/zstd"), fs::perms::owner_all);
    linuxKernelTestWrite(path("payload.zst"), "x");
    morvane::decompressKernel(path("payload.zst"), "zstd", path("out"), {path("first"), "/usr/bin"});
    EXPECT_EQ(linuxKernelTestRead(path("out")), "stand-in -d -c " + path("payload.zst").string() + "\n");

    // None in the folders and none on the search path.
    fs::create_directories(path("empty"));
    // The value is copied into a string because the pointer from getenv may become invalid once
    // the variable is changed.
    const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", path("empty").c_str(), 1);
    // PATH names an empty folder during this call, so the fallback search finds nothing either.
    // The exception is turned into a string, so PATH is restored before the checks run and later
    // tests are not affected.
    const std::string thrown = linuxKernelTestThrown(
        [&] { morvane::decompressKernel(path("payload.zst"), "zstd", path("out2"), {path("empty")}); });
    ::setenv("PATH", savedPath.c_str(), 1);
    EXPECT_NE(thrown.find("the kernel payload is zstd-compressed but no `zstd` binary was found"),
              std::string::npos)
        << thrown;
    // With PATH restored, a name found in none of the folders is looked up by `which`. The host
    // has to have its sh at /usr/bin/sh for this to hold.
    EXPECT_EQ(morvane::findExecutable("sh", {path("empty")}), fs::path("/usr/bin/sh")) << "found by which";
}

// Configured sources are refused by settings alone: kernel and initrd URLs must both be present
// and valid, then the kernel's pin is checked before the initrd's. With neither pinned, the
// message names the kernel.
TEST(LinuxKernelSources, UnpinnedOrInvalidDownloadsAreRefusedBeforeAnyFetch) {
    morvane::testing::ThreadLoop loop(std::chrono::seconds(30));
    morvane::testing::TempDir dir("linux-sources");
    namespace Settings = morvane::MacVMSettings;
    // A pin of the right form, 64 hexadecimal digits, is enough to pass this check; "abc" is too
    // short and counts as unpinned. An image has no separate pin setting and must carry the digest
    // in its own reference.
    const std::string pin(64, 'a');
    const struct {
        std::vector<std::pair<std::string_view, std::string>> settings;
        std::string expected;
    } cases[] = {
        {{{Settings::linuxKernelURLKey, "not a url"}, {Settings::linuxInitrdURLKey, "https://h/initrd"}},
         "No Linux boot artifacts available: the configured Linux kernel/initrd URLs are invalid"},
        {{{Settings::linuxKernelURLKey, "https://h/vmlinuz"}},
         "No Linux boot artifacts available: the configured Linux kernel/initrd URLs are invalid"},
        {{{Settings::linuxKernelURLKey, "https://h/vmlinuz"},
          {Settings::linuxInitrdURLKey, "https://h/initrd"}},
         "No Linux boot artifacts available: the configured Linux kernel URL is not pinned: set "
         "morvane.linuxvm.kernelSHA256 to its SHA-256 (64 hexadecimal digits); an unverified download is "
         "never booted"},
        {{{Settings::linuxKernelURLKey, "https://h/vmlinuz"},
          {Settings::linuxInitrdURLKey, "https://h/initrd"},
          {morvane::linuxKernelSHA256Key, pin},
          {morvane::linuxInitrdSHA256Key, "abc"}},
         "No Linux boot artifacts available: the configured Linux initrd URL is not pinned: set "
         "morvane.linuxvm.initrdSHA256 to its SHA-256 (64 hexadecimal digits); an unverified download is "
         "never booted"},
        {{{Settings::linuxRootfsURLKey, "https://h/rootfs.tar.gz"}},
         "No Linux boot artifacts available: the configured Linux rootfs URL is not pinned: set "
         "morvane.linuxvm.rootfsSHA256 to its SHA-256 (64 hexadecimal digits); an unverified download is "
         "never booted"},
        {{{Settings::linuxRootfsImageKey, "registry.example/tavix:26.07"}},
         "Failed to build the base VM: the Linux root filesystem image registry.example/tavix:26.07 is not "
         "pinned by "
         "digest: name it as <repository>@sha256:<digest>"},
        {{{Settings::linuxRootfsURLKey, "https://h/rootfs.tar.gz"}, {morvane::linuxRootfsSHA256Key, pin}},
         "Failed to build the base VM: no downloads are available for the configured Linux sources"},
    };
    for (const auto& c : cases) {
        // A new context for each case gives it fresh settings in memory, so a pin from one case
        // cannot satisfy the next. The storage folder is shared.
        morvane::testing::LinuxBaseTestContext context(loop.executor(), dir.path / "storage");
        for (const auto& [key, value] : c.settings)
            context.settings().set(key, value);
        // The sources offer no way to download. The last case passes the pin check and gets just
        // as far as that message, which shows that the earlier refusals come before any fetch.
        morvane::LinuxArtifactSources sources;
        sources.agentExecutable = "/nonexistent/agent";
        EXPECT_EQ(linuxKernelTestThrown([&] { loop.run(morvane::resolveLinuxArtifacts(context, sources)); }),
                  c.expected);
        // A refused configuration must not leave a kernel in the cache, where a later run could
        // pick it up.
        EXPECT_FALSE(fs::exists(dir.path / "storage" / "linux-artifacts" / "vmlinux"));
    }
}

} // namespace
