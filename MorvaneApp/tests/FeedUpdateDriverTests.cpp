// The software updater against a feed it reads over loopback http: an archive signed in the
// test with its own Ed25519 key installs beside the running version and switches `current`;
// every archive that fails its signature or would leave its folder is refused, and the running
// install stays as it was.

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <QByteArray>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/ScriptedHTTPServer.h"
#include "Updates/AppUpdater.h"
#include "Updates/FeedUpdateDriver.h"
#include "Updates/UpdateFeed.h"
#include "Updates/UpdateInstall.h"
#include "Updates/UpdateSettings.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::ensureQtApplication;
using testing::processEventsUntil;

// An Ed25519 key pair made for the test.
class SigningKey {
public:
    // Generates a fresh pair through a key context. Init has to come before keygen, and the
    // context can be freed straight away, because the finished key does not depend on it.
    SigningKey() {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(context);
        EVP_PKEY_keygen(context, &key_);
        EVP_PKEY_CTX_free(context);
    }
    ~SigningKey() { EVP_PKEY_free(key_); }
    // The destructor frees key_, so a copy would free the same key a second time.
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    // Gives the key as the driver's options take it: the 32 raw bytes of an Ed25519 public key in
    // base64, which makes 44 characters.
    std::string publicKey() const {
        unsigned char raw[32];
        std::size_t length = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_, raw, &length);
        return QByteArray(reinterpret_cast<const char*>(raw), static_cast<qsizetype>(length))
            .toBase64()
            .toStdString();
    }
    // Signs the bytes in a single call. Ed25519 takes the whole message at once and has no
    // separately chosen digest, so the init call gets a null digest and there is no update step.
    // The 64 signature bytes are returned in base64, the form the feed carries.
    std::string sign(const std::string& bytes) const {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
        unsigned char signature[64];
        std::size_t length = sizeof signature;
        EVP_DigestSign(context, signature, &length, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size());
        EVP_MD_CTX_free(context);
        return QByteArray(reinterpret_cast<const char*>(signature), static_cast<qsizetype>(length))
            .toBase64()
            .toStdString();
    }

private:
    // Has to start as null: EVP_PKEY_keygen then creates a key and stores it here.
    EVP_PKEY* key_ = nullptr;
};

// Describes one entry of a test archive. Path and link target are free text, so a test can also
// describe entries that point outside the folder they are unpacked in.
struct ArchiveEntry {
    enum class Kind { file, folder, symlink, hardlink };
    std::string path;
    Kind kind = Kind::file;
    std::string content; // a file's bytes, a link's target
    // Used as given for files and links; tarball() replaces it with 0755 for folders.
    int mode = 0644;
};

// The program is a two-line shell script with its execute bits set. Its second line is "echo" and
// the given text, so reading the installed file back tells which version's program is on disk.
ArchiveEntry programEntry(const std::string& path, const std::string& text) {
    return {path, ArchiveEntry::Kind::file, "#!/bin/sh\necho " + text + "\n", 0755};
}

// A gzip-compressed tar of the entries, as a release would carry.
std::string tarball(const std::vector<ArchiveEntry>& entries) {
    // Collects the compressed bytes. The write callback receives the address of this string, so it
    // has to stay in place until the writer is closed.
    std::string out;
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    archive_write_open(
        writer, &out, nullptr,
        [](archive*, void* target, const void* data, size_t size) -> la_ssize_t {
            static_cast<std::string*>(target)->append(static_cast<const char*>(data), size);
            // Reports the whole block as taken; libarchive treats a negative result as a failed
            // write.
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    for (const ArchiveEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.kind) {
        case ArchiveEntry::Kind::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            // A tar header precedes its data and states the length, so the size must be set before
            // archive_write_header.
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
            break;
        case ArchiveEntry::Kind::folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            // Replaces the default 0644, which has no execute bits; a folder unpacked with that
            // mode could not be entered.
            archive_entry_set_perm(entry, 0755);
            break;
        case ArchiveEntry::Kind::symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.content.c_str());
            break;
        case ArchiveEntry::Kind::hardlink:
            // A hard link in a tar names another path and needs no bytes of its own, so no size is
            // set here and no data follows the header.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.content.c_str());
            break;
        }
        archive_write_header(writer, entry);
        if (e.kind == ArchiveEntry::Kind::file)
            archive_write_data(writer, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    // Closing pushes out what the gzip filter still holds. Before this call the string is an
    // incomplete archive.
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

// A file that is missing or cannot be opened reads as an empty string, so a comparison with the
// expected text fails instead of throwing.
std::string readInstalledFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// An install of version 1.0.0 in a folder of its own, with `current` linking to it, and the
// names beside the install that an escaping entry would reach.
struct InstallFolder {
    InstallFolder() {
        // The process id and the object's address keep apart test processes that run at once and
        // folders that are alive together in one process.
        base = fs::temp_directory_path() / ("morvane-updates-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        // The install sits one level below base, so a file written beside it still lands in base,
        // where besideInstall() sees it and the destructor removes it.
        root = base / "install";
        fs::create_directories(root / "1.0.0" / "bin");
        std::ofstream(root / "1.0.0" / "bin" / "morvane") << "#!/bin/sh\necho 1.0.0\n";
        fs::permissions(root / "1.0.0" / "bin" / "morvane", fs::perms::owner_all);
        // The target is relative and resolves from root, so read_symlink gives back "1.0.0" and
        // not a full path.
        fs::create_symlink("1.0.0", root / "current");
    }
    ~InstallFolder() {
        // Takes the overload with an error code, so a failed clean-up cannot throw out of the
        // destructor.
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }
    UpdateInstall::Layout layout() const { return {root, "bin/morvane"}; }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(root))
            found.push_back(entry.path().filename().string());
        // A directory iterator promises no order, and the tests compare the whole list. The link
        // `current` is listed by its own name, like a folder.
        std::sort(found.begin(), found.end());
        return found;
    }
    std::vector<std::string> besideInstall() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(base))
            found.push_back(entry.path().filename().string());
        return found;
    }
    fs::path base;
    fs::path root;
};

std::string feedOf(const std::string& version, const std::string& url,
                   const std::optional<std::string>& signature) {
    // The wanted entry comes after one for 0.9.0, so the first entry of the feed is not the right
    // answer. Without a signature the member is left out altogether, not written as an empty
    // string.
    std::string entry = R"({"version": ")" + version + R"(", "url": ")" + url + "\"";
    if (signature) entry += R"(, "signature": ")" + *signature + "\"";
    return R"({"versions": [{"version": "0.9.0", "url": "https://example.invalid/old.tar.gz"}, )" + entry +
           "}]}";
}

// The updater of the application over a driver that reads the test's server.
struct UpdateRig {
    UpdateRig() { ensureQtApplication(); }

    // Archive and signature come separately, so a test can serve bytes that changed after signing.
    // Call this before startUpdater(), because with automatic checks on the feed is read at the
    // start.
    void serve(const std::string& archive, const std::optional<std::string>& signature) {
        server.answer("/update.tar.gz", 200, archive);
        server.answer("/feed.json", 200, feedOf("1.1.0", server.url("/update.tar.gz"), signature));
    }
    void startUpdater(std::string publicKey) {
        FeedUpdateDriver::Options options;
        options.feedURL = server.url("/feed.json");
        options.publicKey = std::move(publicKey);
        options.allowLoopbackHTTP = true;
        options.currentVersion = "1.0.0";
        options.layout = install.layout();
        // The driver works on the rig's own settings, so a value that should count from the first
        // check must be set before startUpdater().
        options.settings = &settings;
        // Records the path instead of starting a program, which gives the tests an event to wait
        // for.
        options.relaunch = [this](const fs::path& executable) { relaunched = executable; };
        updater = std::make_unique<AppUpdater>(std::make_unique<FeedUpdateDriver>(std::move(options)));
    }
    // The user checks in the settings and installs what was found; answers once the updater
    // has come to rest.
    void checkAndInstall() {
        // A check may still be running from the start, so this waits until a new one is allowed. A
        // failed ASSERT leaves just this function; the calling test goes on to its own
        // expectations.
        ASSERT_TRUE(processEventsUntil([&] { return updater->canCheckForUpdates(); }));
        updater->checkNow();
        ASSERT_TRUE(processEventsUntil([&] { return updater->manual().kind == ManualState::Case::found; }))
            << updater->manual();
        updater->installManualUpdate();
        // Either outcome ends the wait: a refused archive gives an error, an accepted one a
        // relaunch.
        ASSERT_TRUE(processEventsUntil([&] {
            return updater->manual().kind == ManualState::Case::error || relaunched.has_value();
        })) << updater->manual();
    }

    InMemorySettingsStore settings;
    testing::ScriptedHTTPServer server;
    InstallFolder install;
    SigningKey key;
    // Declared after the settings, so it is destroyed before them; the driver it owns holds a
    // pointer to them.
    std::unique_ptr<AppUpdater> updater;
    std::optional<fs::path> relaunched;
};

TEST(FeedUpdateDriver, ABackgroundCheckOffersTheUpdateInTheBannerAndInstallingSwitchesCurrent) {
    UpdateRig rig;
    // There are no folder entries for lib and share, so unpacking has to create parent folders
    // itself. The list also holds a link that stays inside its folder and a path with a leading
    // "./", both of which must be accepted.
    const std::string archive =
        tarball({{"bin", ArchiveEntry::Kind::folder},
                 programEntry("bin/morvane", "1.1.0"),
                 {"lib/libmorvane.so.1", ArchiveEntry::Kind::file, "library"},
                 {"lib/libmorvane.so", ArchiveEntry::Kind::symlink, "libmorvane.so.1"},
                 {"./share/morvane/icon.svg", ArchiveEntry::Kind::file, "<svg/>"}});
    // The signature covers the compressed archive as it is downloaded, not the files in it.
    rig.serve(archive, rig.key.sign(archive));
    rig.startUpdater(rig.key.publicKey());
    // Automatic checks were on: the check at start found the update for the banner.
    ASSERT_TRUE(processEventsUntil([&] {
        return rig.updater->sidebar() == SidebarState::available("1.1.0");
    })) << rig.updater->sidebar();
    // The test stored no value, so this true was put there by the updater's side.
    EXPECT_EQ(rig.settings.boolValue(UpdateSettings::automaticChecksKey), true);

    std::vector<SidebarState> seen;
    // Connected before the install starts, so its first states are seen too. Equal neighbours are
    // folded into one, which leaves the list with the real steps of the sidebar.
    QObject::connect(rig.updater.get(), &AppUpdater::changed, [&] {
        if (seen.empty() || !(seen.back() == rig.updater->sidebar())) seen.push_back(rig.updater->sidebar());
    });
    rig.updater->installSidebarUpdate();
    ASSERT_TRUE(processEventsUntil([&] { return rig.relaunched.has_value(); })) << rig.updater->sidebar();
    EXPECT_EQ(rig.updater->sidebar(), SidebarState::relaunching());
    // The path runs through `current` and not through 1.1.0, so it depends on the link having been
    // switched.
    EXPECT_EQ(*rig.relaunched, rig.install.root / "current" / "bin" / "morvane");
    EXPECT_EQ(fs::read_symlink(rig.install.root / "current"), "1.1.0");
    EXPECT_EQ(readInstalledFile(rig.install.root / "current" / "bin" / "morvane"), "#!/bin/sh\necho 1.1.0\n");
    EXPECT_EQ(fs::read_symlink(rig.install.root / "1.1.0" / "lib" / "libmorvane.so"), "libmorvane.so.1");
    EXPECT_EQ(readInstalledFile(rig.install.root / "1.1.0" / "share" / "morvane" / "icon.svg"), "<svg/>");
    EXPECT_NE(fs::status(rig.install.root / "1.1.0" / "bin" / "morvane").permissions() &
                  fs::perms::owner_exec,
              fs::perms::none);
    // The running version is left as it was, and nothing half-made stays beside it.
    EXPECT_EQ(readInstalledFile(rig.install.root / "1.0.0" / "bin" / "morvane"), "#!/bin/sh\necho 1.0.0\n");
    // Compares the full list, so a leftover download or unpacking folder in the install would show
    // as an extra name.
    EXPECT_EQ(rig.install.names(), (std::vector<std::string>{"1.0.0", "1.1.0", "current"}));
    // The download ran to its whole length before the unpacking began again from 0.
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(std::find(seen.begin(), seen.end(), SidebarState::downloading(1.0)), seen.end());
    EXPECT_EQ(seen.back(), SidebarState::relaunching());
}

TEST(FeedUpdateDriver, ArchivesThatFailTheirSignatureOrLeaveTheirFolderAreRefusedAndNothingChanges) {
    const SigningKey otherKey;
    const std::string good = tarball({programEntry("bin/morvane", "1.1.0")});
    struct Case {
        const char* name;
        std::vector<ArchiveEntry> entries; // empty: the good archive
        // An empty {} in the table gives the first enumerator, right. The archives with bad
        // contents are therefore properly signed, and their refusal has to come from the
        // unpacking.
        enum class Signing { right, tampered, wrongKey, missing } signing = Signing::right;
        const char* message;
    };
    using Kind = ArchiveEntry::Kind;
    // Some paths look harmless until they are resolved. "bin/../../escaped" starts inside but ends
    // one level above the folder. With "here" linking to ".", the target "here/../escaped"
    // shortens as text to "escaped", yet on disk "here" is the folder itself and ".." its parent.
    // With "bin" linking to "..", the plain path "bin/morvane" would be written one level up.
    const std::vector<Case> cases = {
        {"tampered archive", {}, Case::Signing::tampered, "signature does not match"},
        {"signed by another key", {}, Case::Signing::wrongKey, "signature does not match"},
        {"no signature", {}, Case::Signing::missing, "not signed"},
        {"a parent path",
         {programEntry("bin/morvane", "x"), {"../escaped", Kind::file, "x"}},
         {},
         "leaves its folder"},
        {"a deep parent path",
         {programEntry("bin/morvane", "x"), {"bin/../../escaped", Kind::file, "x"}},
         {},
         "leaves its folder"},
        {"an absolute path",
         {programEntry("bin/morvane", "x"), {"/tmp/escaped", Kind::file, "x"}},
         {},
         "leaves its folder"},
        {"a link out",
         {programEntry("bin/morvane", "x"), {"lib", Kind::symlink, "../.."}},
         {},
         "leaves its folder"},
        {"an absolute link",
         {programEntry("bin/morvane", "x"), {"lib", Kind::symlink, "/etc"}},
         {},
         "leaves its folder"},
        {"a link out through another link",
         {programEntry("bin/morvane", "x"),
          {"here", Kind::symlink, "."},
          {"out", Kind::symlink, "here/../escaped"}},
         {},
         "leaves its folder"},
        {"a hard link out",
         {programEntry("bin/morvane", "x"), {"bin/copy", Kind::hardlink, "../escaped"}},
         {},
         "leaves its folder"},
        {"a file written through a link",
         {{"bin", Kind::symlink, ".."}, programEntry("bin/morvane", "x")},
         {},
         "leaves its folder"},
        {"no program in it", {{"README", Kind::file, "x"}}, {}, "does not hold the application"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateRig rig;
        const std::string archive = c.entries.empty() ? good : tarball(c.entries);
        // Signed before any change is made. In the tampered case the signature is good for the
        // original bytes and the served copy differs from them in one flipped bit.
        std::optional<std::string> signature = rig.key.sign(archive);
        std::string served = archive;
        if (c.signing == Case::Signing::tampered) served[served.size() / 2] ^= 0x20;
        if (c.signing == Case::Signing::wrongKey) signature = otherKey.sign(archive);
        if (c.signing == Case::Signing::missing) signature.reset();
        rig.serve(served, signature);
        // Turns off the check at the start, so the update is found by the user's check in
        // checkAndInstall().
        rig.settings.set(UpdateSettings::automaticChecksKey, false);
        rig.startUpdater(rig.key.publicKey());
        rig.checkAndInstall();
        EXPECT_EQ(rig.updater->manual().kind, ManualState::Case::error);
        // With position 0, rfind can match at the very beginning alone, so this tests for a
        // prefix.
        EXPECT_EQ(rig.updater->manual().text.rfind("Update failed: ", 0), 0u) << rig.updater->manual();
        EXPECT_NE(rig.updater->manual().text.find(c.message), std::string::npos) << rig.updater->manual();
        EXPECT_FALSE(rig.relaunched);
        EXPECT_EQ(fs::read_symlink(rig.install.root / "current"), "1.0.0");
        EXPECT_EQ(rig.install.names(), (std::vector<std::string>{"1.0.0", "current"}));
        // Looks one level higher than names(), for entries that climb out of the install folder as
        // well.
        EXPECT_EQ(rig.install.besideInstall(), std::vector<std::string>{"install"});
        // symlink_status does not follow links, so a dangling link left at this path would be
        // noticed too.
        EXPECT_FALSE(fs::exists(fs::symlink_status("/tmp/escaped")));
    }
}

TEST(FeedUpdateDriver, NothingNewerMeansUpToDateForTheUserAndNoBanner) {
    UpdateRig rig;
    // The first version equals the running one. The second has a high number but is a path: a
    // version also names its folder in the install, and this one would lead out of it. Neither may
    // be offered.
    rig.server.answer("/feed.json", 200,
                      R"({"versions": [{"version": "1.0.0", "url": "https://example.invalid/a.tar.gz"},
                                                  {"version": "../../2.0", "url": "https://example.invalid/b.tar.gz"}]})");
    rig.startUpdater(rig.key.publicKey());
    // Waiting for the request as well as for the idle state makes sure the check at the start has
    // really run; otherwise the empty sidebar below would prove nothing.
    ASSERT_TRUE(processEventsUntil(
        [&] { return rig.server.requestCount() == 1 && rig.updater->canCheckForUpdates(); }));
    EXPECT_EQ(rig.updater->sidebar(), SidebarState::none());
    rig.updater->checkNow();
    ASSERT_TRUE(processEventsUntil([&] { return rig.updater->manual() == ManualState::upToDate(); }))
        << rig.updater->manual();
    EXPECT_EQ(rig.updater->sidebar(), SidebarState::none());
}

TEST(FeedUpdateDriver, AFeedOverPlainHttpIsNotReadUnlessLoopbackHttpIsAllowed) {
    UpdateRig rig;
    rig.server.answer("/feed.json", 200, feedOf("1.1.0", rig.server.url("/update.tar.gz"), std::nullopt));
    // Built by hand because startUpdater() allows loopback http; here that option keeps its
    // default.
    FeedUpdateDriver::Options options;
    options.feedURL = rig.server.url("/feed.json");
    options.publicKey = rig.key.publicKey();
    options.currentVersion = "1.0.0";
    options.layout = rig.install.layout();
    options.settings = &rig.settings;
    AppUpdater updater(std::make_unique<FeedUpdateDriver>(std::move(options)));
    EXPECT_TRUE(updater.isConfigured());
    updater.checkNow();
    // Nothing is expected to happen, so there is no state to wait for. The loop gets some time in
    // which a request could have gone out.
    testing::processEventsFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(updater.canCheckForUpdates());
    EXPECT_EQ(rig.server.requestCount(), 0u);
    EXPECT_EQ(updater.manual(), ManualState::idle());
    EXPECT_EQ(updater.sidebar(), SidebarState::none());
}

TEST(FeedUpdateDriver, TheFeedIsOffUnlessASettingOrTheEnvironmentNamesIt) {
    InMemorySettingsStore settings;
    EXPECT_EQ(FeedUpdateDriver::fromSettings(settings, nullptr), nullptr);
    // A feed address of blanks counts as none.
    settings.set(UpdateSettings::feedURLKey, std::string("  "));
    EXPECT_EQ(FeedUpdateDriver::fromSettings(settings, nullptr), nullptr);
    settings.set(UpdateSettings::feedURLKey, std::string("https://updates.example.invalid/feed.json"));
    EXPECT_EQ(UpdateSettings::feedURL(settings), "https://updates.example.invalid/feed.json");
    // With no key in the settings, the pinned one applies.
    EXPECT_EQ(UpdateSettings::publicKey(settings), UpdateSettings::pinnedPublicKey);
    EXPECT_FALSE(UpdateSettings::allowsLoopbackHTTP(settings));
}

TEST(UpdateFeed, VersionsCompareByTheirNumbers) {
    // Parts compare as numbers, so 1.10.0 is above 1.9.0 although it sorts lower as text. A
    // missing part counts as 0, leading zeros do not matter, and a version with a suffix comes
    // before the same one without. Numbers inside the suffix follow the same rule: beta.2 is
    // before beta.10.
    const struct {
        const char* left;
        const char* right;
        int order;
    } cases[] = {
        {"1.10.0", "1.9.0", 1},
        {"1.8", "1.8.0", 0},
        {"1.8.0-beta", "1.8.0", -1},
        {"2.0", "10.0", -1},
        {"1.8.0-beta.2", "1.8.0-beta.10", -1},
        {"01.2", "1.2", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdateFeed::compareVersions(c.left, c.right), c.order) << c.left << " " << c.right;
}

TEST(UpdateInstall, TheLayoutIsFoundFromTheProgramThroughCurrent) {
    InstallFolder install;
    const std::optional<UpdateInstall::Layout> found =
        UpdateInstall::Layout::of(install.root / "current" / "bin" / "morvane");
    ASSERT_TRUE(found);
    // The result is a resolved path, so the expected side is resolved too; the temporary folder
    // may itself be reached through a link.
    EXPECT_EQ(found->root, fs::canonical(install.root));
    EXPECT_EQ(found->executableInVersion, "bin/morvane");
    fs::remove(install.root / "current");
    // The program still exists in its version folder, but without `current` there is no layout to
    // update.
    EXPECT_FALSE(UpdateInstall::Layout::of(install.root / "1.0.0" / "bin" / "morvane"));
}

} // namespace
} // namespace morvane
