#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Containers/DefaultImageLayout.h"
#include "MorvaneCore/Containers/ImageUnpackerArguments.h"
#include "MorvaneCore/Containers/LinuxContainerManager.h"
#include "MorvaneCore/Containers/OCILayerUnpacker.h"
#include "MorvaneCore/Containers/RuncContainerRuntime.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Process/RunToCompletion.h"
#include "MorvaneProtocol/JSONValue.h"
#include "Support/SourceTree.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct Entry {
    enum Kind { file, folder, symlink, hardlink, device, fifo } kind = file;
    std::string name;
    std::string data; // a file's content; a link's target
    int mode = 0644;
    la_int64_t uid = 0;
    la_int64_t gid = 0;
    time_t mtime = 1'600'000'000;
    std::vector<std::pair<std::string, std::string>> xattrs;
};

Entry file(std::string name, std::string data, int mode = 0644) {
    return {Entry::file, std::move(name), std::move(data), mode};
}
Entry folder(std::string name, int mode = 0755) {
    return {Entry::folder, std::move(name), {}, mode};
}
Entry symlink(std::string name, std::string target) {
    return {Entry::symlink, std::move(name), std::move(target), 0777};
}
Entry hardlink(std::string name, std::string target) {
    return {Entry::hardlink, std::move(name), std::move(target)};
}
Entry owned(Entry e, la_int64_t uid, la_int64_t gid) {
    e.uid = uid;
    e.gid = gid;
    return e;
}

enum class Compression { none, gzip, zstd };

// A layer blob as image tools write them: a pax tar, compressed or not.
OCILayer writeLayer(const fs::path& blob, const std::vector<Entry>& entries,
                    Compression compression = Compression::gzip) {
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    std::string mediaType = "application/vnd.oci.image.layer.v1.tar";
    if (compression == Compression::gzip) {
        archive_write_add_filter_gzip(a);
        mediaType += "+gzip";
    } else if (compression == Compression::zstd) {
        archive_write_add_filter_zstd(a);
        mediaType += "+zstd";
    }
    if (archive_write_open_filename(a, blob.c_str()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a));
    for (const Entry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, mode_t(e.mode));
        archive_entry_set_uid(entry, e.uid);
        archive_entry_set_gid(entry, e.gid);
        archive_entry_set_mtime(entry, e.mtime, 0);
        for (const auto& [name, value] : e.xattrs)
            archive_entry_xattr_add_entry(entry, name.c_str(), value.data(), value.size());
        switch (e.kind) {
        case Entry::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, la_int64_t(e.data.size()));
            break;
        case Entry::folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case Entry::symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.data.c_str());
            break;
        case Entry::hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.data.c_str());
            break;
        case Entry::device:
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_rdev(entry, makedev(1, 3));
            break;
        case Entry::fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        }
        if (archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
        if (e.kind == Entry::file && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return {blob.string(), mediaType, "sha256:" + blob.filename().string()};
}

std::string bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void overwrite(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bool presentAt(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

std::vector<std::string> namesUnder(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    return names;
}

IdentityMap identity() {
    return {{{0, 0, 65536}}, {{0, 0, 65536}}};
}

struct Fixture : ::testing::Test {
    TempDir tmp{"morvane-unpack"};
    fs::path blobs = tmp.path / "blobs";
    fs::path parent = tmp.path / "rootfs";
    fs::path target = parent / "sha256-abc";

    void SetUp() override {
        fs::create_directories(blobs);
        fs::create_directories(parent);
    }
    OCILayer layer(const std::string& name, const std::vector<Entry>& entries,
                   Compression compression = Compression::gzip) {
        return writeLayer(blobs / name, entries, compression);
    }
    // A failed unpack leaves neither the tree nor its temporary sibling.
    void expectNothingLeft() {
        EXPECT_FALSE(presentAt(target));
        EXPECT_TRUE(namesUnder(parent).empty()) << namesUnder(parent).front();
    }
};

using OCILayerUnpackerTests = Fixture;

TEST_F(OCILayerUnpackerTests, LaterLayersHideWhatEarlierOnesWroteAndNothingOfTheirOwn) {
    const std::vector<OCILayer> layers{
        layer("l1",
              {folder("etc"), file("etc/a", "a"), file("etc/b", "b1"), folder("etc/gone"),
               file("etc/gone/inner", "x"), folder("opt/x"), file("opt/x/old", "old"),
               file("opt/x/sub/deep", "deep"), folder("keep"), file("keep/f", "f"), symlink("lnk", "etc")},
              Compression::gzip),
        layer("l2",
              {// written before the opaque marker of its own folder: this layer's, so it stays
               file("opt/x/new", "new"), file("opt/x/.wh..wh..opq", ""), file("etc/.wh.a", ""),
               file("etc/.wh.gone", ""), file("etc/.wh.never-was", ""), file("etc/b", "b2"),
               // a whiteout hides lower layers only, never this layer's own file
               file("etc/d", "d"), file("etc/.wh.d", ""),
               // a real folder where a symlink was: the entries below go into it, not through it
               folder("lnk"), file("lnk/inner", "in")},
              Compression::zstd),
        layer("l3", {file("keep/.wh.f", ""), file("./etc/c", "c")}, Compression::none),
    };
    OCILayerUnpacker::unpack(layers, target.string(), identity());

    EXPECT_FALSE(presentAt(target / "etc/a"));
    EXPECT_FALSE(presentAt(target / "etc/gone"));
    EXPECT_FALSE(presentAt(target / "etc/.wh.a"));
    EXPECT_FALSE(presentAt(target / "etc/.wh.never-was"));
    EXPECT_EQ(bytes(target / "etc/b"), "b2");
    EXPECT_EQ(bytes(target / "etc/c"), "c");
    EXPECT_EQ(bytes(target / "etc/d"), "d");
    EXPECT_EQ(namesUnder(target / "opt/x"), std::vector<std::string>{"new"});
    EXPECT_TRUE(fs::is_directory(target / "keep"));
    EXPECT_TRUE(namesUnder(target / "keep").empty());
    EXPECT_FALSE(fs::is_symlink(target / "lnk"));
    EXPECT_EQ(bytes(target / "lnk/inner"), "in");
    EXPECT_FALSE(presentAt(target / "etc/inner"));
    EXPECT_EQ(namesUnder(parent), std::vector<std::string>{"sha256-abc"});
}

TEST_F(OCILayerUnpackerTests, WritesThroughSymlinksStayInsideTheTree) {
    const fs::path outside = tmp.path / "outside";
    fs::create_directories(outside);
    const fs::path outsideInTree = target / outside.relative_path();
    // The tree has a folder at the outside folder's path, as an image has an /etc like the host's.
    const std::vector<OCILayer> layers{
        layer("l1", {folder(outside.relative_path().string()), symlink("abs", outside.string()),
                     symlink("up", "../../../../../../.."),
                     symlink("rel", "up/" + outside.relative_path().string())}),
        layer("l2", {file("abs/pwned", "1"), file("up/pwned-up", "2"), folder("rel/sub"),
                     file("rel/sub/deep", "3")}),
    };
    OCILayerUnpacker::unpack(layers, target.string(), identity());

    EXPECT_TRUE(namesUnder(outside).empty());
    EXPECT_FALSE(presentAt(tmp.path / "pwned-up"));
    EXPECT_FALSE(presentAt(parent / "pwned-up"));
    EXPECT_EQ(bytes(outsideInTree / "pwned"), "1");
    EXPECT_EQ(bytes(target / "pwned-up"), "2");
    EXPECT_EQ(bytes(outsideInTree / "sub/deep"), "3");
    EXPECT_TRUE(fs::is_symlink(target / "abs"));
}

TEST_F(OCILayerUnpackerTests, HostileNamesAndLinksFailTheWholeUnpack) {
    const fs::path outside = tmp.path / "outside";
    fs::create_directories(outside);
    overwrite(outside / "secret", "host secret");
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        const char* reason;
    };
    const std::vector<Case> cases{
        {"a parent step", {file("ok", "1"), file("../evil", "x")}, "climbs out of the tree"},
        {"a parent step deeper down", {file("a/../../evil", "x")}, "climbs out of the tree"},
        {"an absolute name", {file("/evil", "x")}, "absolute name"},
        {"a hard link out", {hardlink("stolen", "../../outside/secret")}, "climbs out of the tree"},
        {"a hard link by an absolute name",
         {hardlink("stolen", outside.string() + "/secret")},
         "absolute name"},
        // the link's target is looked up in the tree, where the symlink leads to nothing
        {"a hard link through a symlink out",
         {symlink("esc", outside.string()), hardlink("stolen", "esc/secret")},
         "which the tree does not have"},
        {"a hard link to a folder", {folder("d"), hardlink("stolen", "d")}, "hard link to a folder"},
        // a folder the tree does not have is not made at a symlink's far end
        {"a write through a dangling symlink",
         {symlink("esc", "/no/such/folder"), file("esc/x", "x")},
         "cannot open the folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<OCILayer> layers{layer("good", {file("etc/os-release", "ID=x")}),
                                           layer("bad", c.entries)};
        try {
            OCILayerUnpacker::unpack(layers, target.string(), identity());
            ADD_FAILURE() << "unpacked";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("sha256:bad"), std::string::npos) << e.what();
        }
        expectNothingLeft();
        EXPECT_EQ(namesUnder(tmp.path).size(), 3u); // blobs, rootfs, outside: no "evil"
        EXPECT_EQ(fs::hard_link_count(outside / "secret"), 1u);
        EXPECT_EQ(bytes(outside / "secret"), "host secret");
    }
}

TEST_F(OCILayerUnpackerTests, DamagedOrUnreadableLayersFailAndLeaveNothing) {
    std::vector<Entry> big{folder("usr"), file("usr/big", std::string(200'000, 'z') + "end"),
                           file("usr/after", std::string(50'000, 'q'))};
    for (int i = 0; i < 200; ++i)
        big.push_back(file("usr/f" + std::to_string(i), std::to_string(i * 7919)));
    const OCILayer good = layer("good", {file("etc/hostname", "h")});

    OCILayer corrupt = layer("corrupt", big, Compression::gzip);
    // The first deflate block after the 10-byte header now has the reserved block type. (A flip
    // further in may still inflate: libarchive does not check the gzip trailer's CRC, which is
    // what the store's digest check is for.)
    std::string gz = bytes(corrupt.blobPath);
    gz[10] = '\xff';
    overwrite(corrupt.blobPath, gz);

    OCILayer truncated = layer("truncated", big, Compression::none);
    overwrite(truncated.blobPath, bytes(truncated.blobPath).substr(0, 100'000));

    OCILayer truncatedGzip = layer("truncated-gzip", big, Compression::gzip);
    overwrite(truncatedGzip.blobPath,
              bytes(truncatedGzip.blobPath).substr(0, bytes(truncatedGzip.blobPath).size() / 2));

    OCILayer garbage = layer("garbage", {}, Compression::none);
    overwrite(garbage.blobPath, std::string(4096, '\x7f') + "not a tar at all");

    OCILayer missing{(blobs / "missing").string(), "application/vnd.oci.image.layer.v1.tar",
                     "sha256:missing"};
    OCILayer unknownType = good;
    unknownType.mediaType = "application/vnd.oci.image.layer.v1.tar+bzip2";

    struct Case {
        const char* what;
        OCILayer layer;
    };
    for (const Case& c : std::vector<Case>{{"a corrupt gzip stream", corrupt},
                                           {"a truncated tar", truncated},
                                           {"a truncated gzip stream", truncatedGzip},
                                           {"not a tar", garbage},
                                           {"a missing blob", missing},
                                           {"an unknown media type", unknownType}}) {
        SCOPED_TRACE(c.what);
        try {
            OCILayerUnpacker::unpack({good, c.layer}, target.string(), identity());
            ADD_FAILURE() << "unpacked";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.layer.digest), std::string::npos) << e.what();
        }
        expectNothingLeft();
    }
}

TEST_F(OCILayerUnpackerTests, ALayerOrImageOverItsLimitOrTheFreeSpaceFailsAndLeavesNothing) {
    // Zeros compress to almost nothing: the compressed size says nothing of what unpacks.
    const OCILayer zeros = layer("zeros", {file("big", std::string(64'000, '\0'))});
    ASSERT_LT(fs::file_size(zeros.blobPath), 1'000u);
    const OCILayer small =
        layer("small", {file("a", std::string(30'000, 'a')), file("b", std::string(30'000, 'b'))});
    using Limits = OCILayerUnpacker::Limits;
    struct Case {
        const char* what;
        std::vector<OCILayer> layers;
        Limits limits;
        const char* message;
    };
    const std::uint64_t all = std::numeric_limits<std::uint64_t>::max() / 2;
    const Case cases[] = {
        {"a layer over its limit",
         {zeros},
         {.layerBytes = 63'999, .imageBytes = all, .keepFreeBytes = 0},
         "layer sha256:zeros unpacks to more than 63999 bytes"},
        {"layers each within theirs, the image over its own",
         {small, zeros},
         {.layerBytes = 64'000, .imageBytes = 100'000, .keepFreeBytes = 0},
         "the image unpacks to more than 100000 bytes"},
        {"a file the disk has no room for",
         {small},
         {.layerBytes = all, .imageBytes = all, .keepFreeBytes = all},
         "not enough free disk space"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            OCILayerUnpacker::unpack(c.layers, target.string(), identity(), c.limits);
            ADD_FAILURE() << "unpacked";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        expectNothingLeft();
    }
    // At the limits exactly, it unpacks.
    OCILayerUnpacker::unpack({small, zeros}, target.string(), identity(),
                             {.layerBytes = 64'000, .imageBytes = 124'000, .keepFreeBytes = 0});
    EXPECT_EQ(fs::file_size(target / "big"), 64'000u);
}

TEST_F(OCILayerUnpackerTests, DeviceNodesAndFifosAreSkipped) {
    const std::vector<OCILayer> layers{layer(
        "l1", {folder("dev"), {Entry::device, "dev/null"}, {Entry::fifo, "run/pipe"}, file("etc/ok", "ok")})};
    OCILayerUnpacker::unpack(layers, target.string(), identity());
    EXPECT_TRUE(fs::is_directory(target / "dev"));
    EXPECT_FALSE(presentAt(target / "dev/null"));
    EXPECT_FALSE(presentAt(target / "run/pipe"));
    EXPECT_EQ(bytes(target / "etc/ok"), "ok");
}

struct stat statOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

TEST_F(OCILayerUnpackerTests, OwnershipMovesThroughTheIdentityMap) {
    const IdentityMap shifted{{{0, 100000, 65536}}, {{0, 200000, 65536}}};
    const std::vector<OCILayer> layers{layer(
        "l1", {owned(file("root-owned", "r"), 0, 0), owned(file("user-owned", "u"), 501, 20),
               // no range covers 70000: it becomes the container's nobody
               owned(file("far", "f"), 70000, 4'000'000'000), owned(symlink("link", "user-owned"), 501, 501),
               owned(folder("home/agent", 0700), 501, 501), owned(file("suid", "s", 04755), 0, 0)})};
    OCILayerUnpacker::unpack(layers, target.string(), shifted);

    struct Expect {
        const char* path;
        uid_t uid;
        gid_t gid;
    };
    for (const Expect& e : std::vector<Expect>{{"", 100000, 200000},
                                               {"root-owned", 100000, 200000},
                                               {"user-owned", 100501, 200020},
                                               {"far", 165534, 265534},
                                               {"link", 100501, 200501},
                                               {"home/agent", 100501, 200501},
                                               {"home", 100000, 200000}}) {
        SCOPED_TRACE(e.path);
        const struct stat st = statOf(target / e.path);
        EXPECT_EQ(st.st_uid, e.uid);
        EXPECT_EQ(st.st_gid, e.gid);
    }
    // The change of owner clears set-id bits; the image's mode comes back after it.
    EXPECT_EQ(statOf(target / "suid").st_mode & 07777, 04755u);
    EXPECT_EQ(statOf(target / "home/agent").st_mode & 07777, 0700u);
    EXPECT_EQ(statOf(target).st_mode & 07777, 0755u);
}

TEST_F(OCILayerUnpackerTests, AnIdWithoutHostIdAndWithoutNobodyIsRefused) {
    const IdentityMap small{{{0, 100000, 1000}}, {{0, 100000, 1000}}};
    const std::vector<OCILayer> layers{
        layer("l1", {file("fine", "x"), owned(file("stranger", "s"), 5000, 0)})};
    try {
        OCILayerUnpacker::unpack(layers, target.string(), small);
        ADD_FAILURE() << "unpacked";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/stranger belongs to user 5000"), std::string::npos)
            << e.what();
    }
    expectNothingLeft();
}

TEST_F(OCILayerUnpackerTests, ModesTimesLinksAndUserAttributesAreKept) {
    Entry tagged = file("bin/tool", "#!/bin/sh\n", 0750);
    tagged.mtime = 1'000'000'000;
    tagged.xattrs = {{"user.origin", "layer"}, {"trusted.overlay.opaque", "y"}};
    Entry dir = folder("bin", 0711);
    dir.mtime = 1'100'000'000;
    const std::vector<OCILayer> layers{
        layer("l1", {dir, tagged, hardlink("bin/tool-again", "bin/tool"), symlink("usr-bin", "bin")})};
    OCILayerUnpacker::unpack(layers, target.string(), identity());

    EXPECT_EQ(statOf(target / "bin/tool").st_mode & 07777, 0750u);
    EXPECT_EQ(statOf(target / "bin/tool").st_mtime, 1'000'000'000);
    // set after the folder's entries were made, which moved its time
    EXPECT_EQ(statOf(target / "bin").st_mtime, 1'100'000'000);
    EXPECT_EQ(statOf(target / "bin").st_mode & 07777, 0711u);
    EXPECT_EQ(statOf(target / "bin/tool").st_ino, statOf(target / "bin/tool-again").st_ino);
    EXPECT_EQ(fs::read_symlink(target / "usr-bin"), "bin");
    char value[16] = {};
    const ssize_t n = ::getxattr((target / "bin/tool").c_str(), "user.origin", value, sizeof value);
    EXPECT_EQ(std::string(value, n > 0 ? std::size_t(n) : 0), "layer");
    EXPECT_LT(::getxattr((target / "bin/tool").c_str(), "trusted.overlay.opaque", value, sizeof value), 0);
}

// Image tools write names outside ASCII as UTF-8 pax records; the unpacker reads them in
// whatever locale the application runs with, often C, which cannot show them (the image's
// certificates have two such names).
struct NamesOutsideASCII : Fixture {
    // Past the 100 bytes of a tar header's own name field, so that only the pax record has it.
    const std::string longName = std::string(120, 'd') + "\u00e9";

    OCILayer writtenInUTF8() {
        const std::string before = std::setlocale(LC_CTYPE, nullptr);
        EXPECT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
        OCILayer written =
            layer("l1", {folder("F\u0151tan\u00fas\u00edtv\u00e1ny"),
                         file("F\u0151tan\u00fas\u00edtv\u00e1ny/caf\u00e9", "x"),
                         hardlink("caf\u00e9-again", "F\u0151tan\u00fas\u00edtv\u00e1ny/caf\u00e9"),
                         symlink("to-caf\u00e9", "F\u0151tan\u00fas\u00edtv\u00e1ny/caf\u00e9"),
                         file(longName, "long")});
        std::setlocale(LC_CTYPE, before.c_str());
        return written;
    }

    void expectEveryNameAsWritten() {
        std::vector<std::string> names = namesUnder(target);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"F\u0151tan\u00fas\u00edtv\u00e1ny", "caf\u00e9-again",
                                                   longName, "to-caf\u00e9"}));
        EXPECT_EQ(namesUnder(target / "F\u0151tan\u00fas\u00edtv\u00e1ny"),
                  std::vector<std::string>{"caf\u00e9"});
        EXPECT_EQ(bytes(target / "F\u0151tan\u00fas\u00edtv\u00e1ny/caf\u00e9"), "x");
        EXPECT_EQ(statOf(target / "F\u0151tan\u00fas\u00edtv\u00e1ny/caf\u00e9").st_ino,
                  statOf(target / "caf\u00e9-again").st_ino);
        EXPECT_EQ(fs::read_symlink(target / "to-caf\u00e9"), "F\u0151tan\u00fas\u00edtv\u00e1ny/caf\u00e9");
        EXPECT_EQ(bytes(target / longName), "long");
    }
};

// In the application's own process, whose locale is C when it runs without LANG.
TEST_F(NamesOutsideASCII, ComeThroughWholeUnderTheCLocaleLinksAmongThem) {
    const OCILayer written = writtenInUTF8();
    const std::string before = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    CapturedLog log;
    OCILayerUnpacker::unpack({written}, target.string(), identity());
    std::setlocale(LC_ALL, before.c_str());

    expectEveryNameAsWritten();
    for (const LogRecord& record : log.records())
        EXPECT_EQ(record.message.find("converted"), std::string::npos) << record.message;
}

// The unpacker that runs inside a user's namespace, started with LANG=C and LC_ALL=C.
TEST_F(NamesOutsideASCII, ComeThroughWholeInTheUnpackerProgramUnderLangC) {
    const OCILayer written = writtenInUTF8();
    // The layer's owner, root, is the test's own user.
    const image_unpacker::Arguments arguments{
        target.string(), {{{0, ::getuid(), 1}}, {{0, ::getgid(), 1}}}, {written}};
    RunToCompletionSpec spec;
    spec.path = RuncContainerRuntime::imageUnpackerPath();
    ASSERT_FALSE(spec.path.empty());
    spec.argv = {spec.path};
    for (std::string& argument : image_unpacker::formatArguments(arguments))
        spec.argv.push_back(std::move(argument));
    spec.environment = {"PATH=/usr/bin:/bin", "LANG=C", "LC_ALL=C"};
    spec.cwd = "/";
    spec.timeout = std::chrono::minutes(2);
    const CompletedRun done = runToCompletion(spec);
    ASSERT_EQ(done.end, CompletedRun::End::exited);
    ASSERT_EQ(done.termination.status, 0) << done.stderr;

    expectEveryNameAsWritten();
    EXPECT_EQ(done.stderr, "");
}

TEST_F(OCILayerUnpackerTests, AnExistingTargetIsLeftAlone) {
    fs::create_directories(target);
    overwrite(target / "mine", "keep");
    EXPECT_THROW(OCILayerUnpacker::unpack({layer("l1", {file("x", "x")})}, target.string(), identity()),
                 std::runtime_error);
    EXPECT_EQ(namesUnder(target), std::vector<std::string>{"mine"});
    EXPECT_EQ(namesUnder(parent), std::vector<std::string>{"sha256-abc"});
}

// The layers of the layout's one image, as its index and manifest list them.
std::vector<OCILayer> imageLayers(const fs::path& layout) {
    const auto blob = [&](const std::string& digest) {
        return layout / "blobs" / "sha256" / digest.substr(std::string("sha256:").size());
    };
    const JSONValue index = JSONValue::parse(bytes(layout / "index.json"));
    const JSONValue* manifestDigest = (*(*index["manifests"])[0])["digest"];
    const JSONValue manifest = JSONValue::parse(bytes(blob(*manifestDigest->stringValue())));
    std::vector<OCILayer> layers;
    for (const JSONValue& l : *manifest["layers"]->arrayValue()) {
        const std::string digest = *l["digest"]->stringValue();
        layers.push_back({blob(digest).string(), *l["mediaType"]->stringValue(), digest});
    }
    return layers;
}

// The version a package's package.json gives.
std::string packageVersion(const fs::path& package) {
    const JSONValue manifest = JSONValue::parse(bytes(package / "package.json"));
    const JSONValue* version = manifest["version"];
    return version && version->stringValue() ? *version->stringValue() : std::string();
}

TEST(OCILayerUnpackerImageTests, TheDefaultImageUnpacksWithItsBridgeNodeGitAndAgentTools) {
    const fs::path layout = testing::defaultImageLayout();
    ASSERT_FALSE(layout.empty());
    const JSONValue index = JSONValue::parse(bytes(layout / "index.json"));
    EXPECT_EQ(
        *(*(*(*index["manifests"])[0])["annotations"])["org.opencontainers.image.ref.name"]->stringValue(),
        "registry.trelbo.dev/trelbo/tavix-agent:26.07");

    TempDir tmp{"morvane-image"};
    const fs::path tree = tmp.path / "tree";
    const IdentityMap shifted{{{0, 100000, 65536}}, {{0, 100000, 65536}}};
    {
        CapturedLog log;
        OCILayerUnpacker::unpack(imageLayers(layout), tree.string(), shifted);
        for (const LogRecord& record : log.records())
            EXPECT_EQ(record.message.find("converted"), std::string::npos) << record.message;
    }

    EXPECT_TRUE(fs::is_regular_file(tree / "opt/morvane/control-bridge.js"));
    for (const char* tool : {"node", "git", "gh", "bash"}) {
        SCOPED_TRACE(tool);
        const struct stat st = statOf(tree / "usr/bin" / tool);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_TRUE(st.st_mode & S_IXUSR);
        EXPECT_EQ(st.st_uid, 100000u);
    }
    EXPECT_TRUE(fs::is_symlink(tree / "bin"));
    EXPECT_TRUE(fs::is_directory(tree / "dev"));
    // Some certificates have names outside ASCII, and their links in /etc/ssl/certs name them as
    // the files are named.
    std::size_t outsideASCII = 0;
    for (const std::string& name : namesUnder(tree / "etc/ssl/certs")) {
        if (std::all_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x80; })) continue;
        SCOPED_TRACE(name);
        ++outsideASCII;
        const fs::path link = fs::read_symlink(tree / "etc/ssl/certs" / name);
        EXPECT_TRUE(fs::is_regular_file(tree / link.relative_path())) << link;
    }
    EXPECT_GT(outsideASCII, 0u);
    EXPECT_FALSE(presentAt(tree / "dev/null"));

    // The agents' tools on PATH, at the versions the containers' tool update installs, for
    // Linux x64 with glibc alone.
    const fs::path agents = "opt/morvane/agents/node_modules";
    const struct {
        const char* command;
        fs::path target;
    } tools[] = {{"claude", agents / "@anthropic-ai/claude-code-linux-x64/claude"},
                 {"codex", agents / "@openai/codex/bin/codex.js"}};
    for (const auto& tool : tools) {
        SCOPED_TRACE(tool.command);
        const fs::path link = tree / "usr/bin" / tool.command;
        ASSERT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), "/" / tool.target);
        const struct stat st = statOf(tree / tool.target);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_TRUE(st.st_mode & S_IXOTH) << "every user of the container runs it";
        EXPECT_EQ(st.st_uid, 100000u);
    }
    const std::string claude(LinuxContainerManager::pinnedClaudeCodeVersion);
    const std::string codex(LinuxContainerManager::pinnedCodexVersion);
    EXPECT_EQ(packageVersion(tree / agents / "@anthropic-ai/claude-code"), claude);
    EXPECT_EQ(packageVersion(tree / agents / "@anthropic-ai/claude-code-linux-x64"), claude);
    EXPECT_EQ(packageVersion(tree / agents / "@openai/codex"), codex);
    EXPECT_EQ(packageVersion(tree / agents / "@openai/codex-linux-x64"), codex + "-linux-x64");
    std::vector<std::string> packages;
    for (const char* scope : {"@anthropic-ai", "@openai"})
        for (const auto& entry : fs::directory_iterator(tree / agents / scope))
            packages.push_back(std::string(scope) + "/" + entry.path().filename().string());
    std::sort(packages.begin(), packages.end());
    EXPECT_EQ(packages,
              (std::vector<std::string>{"@anthropic-ai/claude-code", "@anthropic-ai/claude-code-linux-x64",
                                        "@openai/codex", "@openai/codex-linux-x64"}));
}

// The image's recipe installs the very packages the tests run against: the same versions, checked
// against the same integrity.
TEST(OCILayerUnpackerImageTests, TheImageRecipePinsTheAgentPackagesTheTestsPin) {
    const auto lockOf = [](const fs::path& folder) {
        return JSONValue::parse(bytes(folder / "package-lock.json"));
    };
    const JSONValue recipe = lockOf(testing::sourceTree() / "guest/linux-base/agents");
    const JSONValue tests = lockOf(testing::sourceTree() / "MorvaneCore/tests/node");
    for (const char* package : {"@anthropic-ai/claude-code", "@anthropic-ai/claude-code-linux-x64",
                                "@openai/codex", "@openai/codex-linux-x64"}) {
        SCOPED_TRACE(package);
        const std::string key = std::string("node_modules/") + package;
        const JSONValue* mine = (*recipe["packages"])[key];
        const JSONValue* theirs = (*tests["packages"])[key];
        ASSERT_TRUE(mine && theirs);
        for (const char* field : {"version", "resolved", "integrity"}) {
            ASSERT_TRUE((*mine)[field] && (*theirs)[field]) << field;
            EXPECT_EQ(*(*mine)[field]->stringValue(), *(*theirs)[field]->stringValue()) << field;
        }
    }
}

// The image recipe's choice of agent packages (guest/linux-base/stage-agents.js): of the tree
// `npm ci` installed, the image gets what the lock names for Linux x64 with glibc, whatever the
// machine's npm made of its platform options. Run with node on trees of the test's own.
struct AgentStaging : ::testing::Test {
    TempDir tmp{"morvane-stage"};
    fs::path installed = tmp.path / "installed";
    fs::path staging = tmp.path / "staging";

    // A package as npm leaves it: its package.json, with the version given.
    void install(const std::string& key, const std::string& version) {
        fs::create_directories(installed / key);
        overwrite(installed / key / "package.json", "{\"version\":\"" + version + "\"}");
    }

    CompletedRun stage(const fs::path& lock) {
        RunToCompletionSpec spec;
        spec.path = testing::nodeExecutable();
        spec.argv = {spec.path, (testing::sourceTree() / "guest/linux-base/stage-agents.js").string(),
                     lock.string(), installed.string(), staging.string()};
        spec.environment = {"PATH=/usr/bin:/bin"};
        spec.cwd = "/";
        spec.timeout = std::chrono::minutes(1);
        CompletedRun done = runToCompletion(spec);
        EXPECT_EQ(done.end, CompletedRun::End::exited);
        return done;
    }

    // A lock of the one project whose packages are given as "<path>": {<fields>}.
    fs::path lockOf(const std::vector<std::pair<std::string, std::string>>& packages) {
        std::string text = R"({"lockfileVersion":3,"packages":{"":{"name":"agents"})";
        for (const auto& [key, fields] : packages)
            text += ",\"" + key + "\":{\"version\":\"1.0.0\"" + (fields.empty() ? "" : "," + fields) + "}";
        text += "}}";
        const fs::path lock = tmp.path / "package-lock.json";
        overwrite(lock, text);
        return lock;
    }

    // The lock's paths of the packages staged, each "<path> <version>".
    std::vector<std::string> staged() const {
        std::vector<std::string> found;
        if (!fs::exists(staging)) return found;
        for (const auto& e : fs::recursive_directory_iterator(staging))
            if (e.path().filename() == "package.json")
                found.push_back(e.path().parent_path().lexically_relative(staging).string() + " " +
                                packageVersion(e.path().parent_path()));
        std::sort(found.begin(), found.end());
        return found;
    }
};

// Debian 12's npm 9.2 does not know --libc and installs the musl build beside the glibc one; an
// npm on another machine may leave out nothing at all. Here every package of the recipe's own lock
// is installed.
TEST_F(AgentStaging, TheImageGetsTheLockedGlibcPackagesOfWhateverNpmInstalled) {
    const fs::path lock = testing::sourceTree() / "guest/linux-base/agents/package-lock.json";
    const JSONValue packages = *JSONValue::parse(bytes(lock))["packages"];
    for (const auto& [key, entry] : *packages.objectValue())
        if (!key.empty()) install(key, *entry["version"]->stringValue());
    const fs::path claude = "node_modules/@anthropic-ai/claude-code-linux-x64";
    overwrite(installed / claude / "claude", "binary");
    fs::permissions(installed / claude / "claude", fs::perms(0755));
    fs::create_symlink("claude", installed / claude / "claude-again");

    const CompletedRun done = stage(lock);
    ASSERT_EQ(done.termination.status, 0) << done.stderr;

    const std::string claudeVersion(LinuxContainerManager::pinnedClaudeCodeVersion);
    const std::string codexVersion(LinuxContainerManager::pinnedCodexVersion);
    EXPECT_EQ(staged(), (std::vector<std::string>{
                            "node_modules/@anthropic-ai/claude-code " + claudeVersion,
                            "node_modules/@anthropic-ai/claude-code-linux-x64 " + claudeVersion,
                            "node_modules/@openai/codex " + codexVersion,
                            "node_modules/@openai/codex-linux-x64 " + codexVersion + "-linux-x64",
                        }));
    EXPECT_EQ(bytes(staging / claude / "claude"), "binary");
    EXPECT_EQ(statOf(staging / claude / "claude").st_mode & 07777, 0755u);
    EXPECT_EQ(fs::read_symlink(staging / claude / "claude-again"), "claude");
}

// The lock's "os", "cpu" and "libc" read as npm reads them: a "!" entry refuses its value, plain
// entries admit only themselves.
TEST_F(AgentStaging, APackageIsStagedWhenItsPlatformFieldsAdmitLinuxX64WithGlibc) {
    const struct {
        const char* fields;
        bool staged;
    } cases[] = {
        {"", true},
        {R"("os":["linux"])", true},
        {R"("os":"linux")", true},
        {R"("os":["darwin","linux"])", true},
        {R"("os":["darwin"])", false},
        {R"("os":["!win32"])", true},
        {R"("os":["!linux"])", false},
        {R"("os":[])", true},
        {R"("cpu":["x64"])", true},
        {R"("cpu":["arm64"])", false},
        {R"("cpu":["!arm64","!ia32"])", true},
        {R"("libc":["glibc"])", true},
        {R"("libc":["musl"])", false},
        {R"("libc":["!musl"])", true},
        {R"("os":["linux"],"cpu":["x64"],"libc":["musl"])", false},
        {R"("os":["linux"],"cpu":["arm64"],"libc":["glibc"])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        fs::remove_all(staging);
        install("node_modules/p", "1.0.0");
        const CompletedRun done = stage(lockOf({{"node_modules/p", c.fields}}));
        ASSERT_EQ(done.termination.status, 0) << done.stderr;
        EXPECT_EQ(staged(),
                  c.staged ? std::vector<std::string>{"node_modules/p 1.0.0"} : std::vector<std::string>{});
    }
}

// A package nested in one is staged only with it, and by its own entry in the lock: a build left
// out there stays out of the folder it sits in.
TEST_F(AgentStaging, NestedPackagesGoWithTheirsAndOnlyByTheirOwnEntry) {
    for (const char* key :
         {"node_modules/a", "node_modules/a/node_modules/b", "node_modules/a/node_modules/musl",
          "node_modules/m", "node_modules/m/node_modules/c"})
        install(key, "1.0.0");
    const CompletedRun done = stage(lockOf({{"node_modules/a", ""},
                                            {"node_modules/a/node_modules/b", ""},
                                            {"node_modules/a/node_modules/musl", R"("libc":["musl"])"},
                                            {"node_modules/m", R"("libc":["musl"])"},
                                            {"node_modules/m/node_modules/c", ""}}));
    ASSERT_EQ(done.termination.status, 0) << done.stderr;
    EXPECT_EQ(staged(),
              (std::vector<std::string>{"node_modules/a 1.0.0", "node_modules/a/node_modules/b 1.0.0"}));
}

// What the lock names for the image and npm did not install as the lock says fails the build, and
// nothing is staged.
TEST_F(AgentStaging, APackageTheImageNeedsMissingOrAtAnotherVersionStagesNothing) {
    const struct {
        const char* name;
        const char* installedVersion; // none: not installed
        const char* says;
    } cases[] = {
        {"missing", nullptr,
         "node_modules/glibc 1.0.0, which the lock pins for Linux x64 with glibc, was not installed"},
        {"another version", "1.0.1", "node_modules/glibc was installed at 1.0.1, not at the lock's 1.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(installed);
        install("node_modules/first", "1.0.0");
        if (c.installedVersion) install("node_modules/glibc", c.installedVersion);
        const CompletedRun done =
            stage(lockOf({{"node_modules/first", ""}, {"node_modules/glibc", R"("libc":["glibc"])"}}));
        EXPECT_EQ(done.termination.status, 1);
        EXPECT_NE(done.stderr.find(c.says), std::string::npos) << done.stderr;
        EXPECT_FALSE(fs::exists(staging));
    }
}

} // namespace
} // namespace morvane
