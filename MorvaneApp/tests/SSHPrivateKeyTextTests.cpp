#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "Settings/SSHPrivateKeyText.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

std::string sshFixtureText(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeSSHFixtureText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Runs a real tool to its end; the test fails with its output when it does not succeed.
void runKeyTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    ASSERT_TRUE(process.waitForFinished(30000)) << program.toStdString();
    ASSERT_EQ(process.exitCode(), 0) << program.toStdString() << ": " << process.readAll().toStdString();
}

// Keys as ssh-keygen and openssl write them, made once for the whole suite: one per format and
// protection the pane meets when a user pastes a key.
class SSHPrivateKeyFixtures : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new testing::TempDir("morvane-sshkeys");
        keys_ = new std::map<std::string, std::string>;
        auto keygen = [](const std::string& name, QStringList arguments, const std::string& passphrase) {
            const fs::path file = folder_->path / name;
            // Two KDF rounds keep the bcrypt step of encrypted OpenSSH keys cheap.
            arguments << "-q"
                      << "-a"
                      << "2"
                      << "-N" << QString::fromStdString(passphrase) << "-C"
                      << "fixture"
                      << "-f" << QString::fromStdString(file.string());
            runKeyTool("/usr/bin/ssh-keygen", arguments);
            (*keys_)[name] = sshFixtureText(file);
        };
        keygen("ed25519", {"-t", "ed25519"}, "");
        keygen("ed25519-pass", {"-t", "ed25519"}, "correct horse");
        keygen("rsa", {"-t", "rsa", "-b", "2048"}, "");
        keygen("rsa-pass", {"-t", "rsa", "-b", "2048"}, "correct horse");
        keygen("rsa-pem", {"-t", "rsa", "-b", "2048", "-m", "PEM"}, "");
        keygen("rsa-pem-pass", {"-t", "rsa", "-b", "2048", "-m", "PEM"}, "correct horse");
        keygen("rsa-pkcs8", {"-t", "rsa", "-b", "2048", "-m", "PKCS8"}, "");
        keygen("rsa-pkcs8-pass", {"-t", "rsa", "-b", "2048", "-m", "PKCS8"}, "correct horse");
        keygen("ecdsa-pem", {"-t", "ecdsa", "-m", "PEM"}, "");

        const QString plain = QString::fromStdString((folder_->path / "openssl-ed25519").string());
        const QString wrapped = QString::fromStdString((folder_->path / "openssl-ed25519-pass").string());
        runKeyTool("/usr/bin/openssl", {"genpkey", "-algorithm", "ed25519", "-out", plain});
        runKeyTool("/usr/bin/openssl", {"pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", plain, "-out",
                                        wrapped, "-passout", "pass:correct horse"});
        (*keys_)["openssl-ed25519"] = sshFixtureText(plain.toStdString());
        (*keys_)["openssl-ed25519-pass"] = sshFixtureText(wrapped.toStdString());
    }

    static void TearDownTestSuite() {
        delete keys_;
        delete folder_;
        keys_ = nullptr;
        folder_ = nullptr;
    }

    static const std::string& key(const std::string& name) { return keys_->at(name); }

    static testing::TempDir* folder_;
    static std::map<std::string, std::string>* keys_;
};

testing::TempDir* SSHPrivateKeyFixtures::folder_ = nullptr;
std::map<std::string, std::string>* SSHPrivateKeyFixtures::keys_ = nullptr;

TEST_F(SSHPrivateKeyFixtures, RealKeysAreToldApartByTheirStructure) {
    const struct {
        std::string name;
        SSHPrivateKeyKind kind;
    } cases[] = {
        // The OpenSSH format hides its cipher inside the Base64 body: no "ENCRYPTED" anywhere.
        {"ed25519", SSHPrivateKeyKind::unencrypted},
        {"ed25519-pass", SSHPrivateKeyKind::encrypted},
        {"rsa", SSHPrivateKeyKind::unencrypted},
        {"rsa-pass", SSHPrivateKeyKind::encrypted},
        {"rsa-pem", SSHPrivateKeyKind::unencrypted},
        {"rsa-pem-pass", SSHPrivateKeyKind::encrypted},
        {"rsa-pkcs8", SSHPrivateKeyKind::unencrypted},
        {"rsa-pkcs8-pass", SSHPrivateKeyKind::encrypted},
        {"ecdsa-pem", SSHPrivateKeyKind::unencrypted},
        {"openssl-ed25519", SSHPrivateKeyKind::unencrypted},
        {"openssl-ed25519-pass", SSHPrivateKeyKind::encrypted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classifySSHPrivateKey(key(c.name)), c.kind);
        // Pasted with blank lines and a note around it, as people do.
        EXPECT_EQ(classifySSHPrivateKey("\n# my laptop key\n" + key(c.name) + "\n\n"), c.kind);
    }
    EXPECT_EQ(key("ed25519-pass").find("ENCRYPTED"), std::string::npos)
        << "the fixture is the case it claims";
}

TEST_F(SSHPrivateKeyFixtures, TextThatOnlyLooksLikeAKeyIsNone) {
    const std::string& ed25519 = key("ed25519");
    const std::string body = ed25519.substr(ed25519.find('\n') + 1);
    std::string truncated = ed25519;
    truncated.erase(truncated.find('\n') + 40, 200);
    std::string flipped = ed25519;
    // A changed first check number of the private section (bytes 98 to 101 of the blob, Base64
    // characters 131 to 135, on the second line of 70): the key is damaged, not unencrypted.
    const std::size_t mid = ed25519.find('\n') + 1 + 71 + 62;
    flipped[mid] = flipped[mid] == 'A' ? 'B' : 'A';
    const std::string publicLine = sshFixtureText(folder_->path / "ed25519.pub");

    const struct {
        std::string name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"words", "PRIVATE KEY ENCRYPTED Proc-Type: 4,ENCRYPTED"},
        {"public key line", publicLine},
        {"body without its markers", body},
        {"markers around nothing",
         "-----BEGIN OPENSSH PRIVATE KEY-----\n-----END OPENSSH PRIVATE KEY-----\n"},
        {"markers around text",
         "-----BEGIN RSA PRIVATE KEY-----\nbm90IGEga2V5IGF0IGFsbA==\n-----END RSA PRIVATE KEY-----\n"},
        {"a truncated OpenSSH key", truncated},
        {"a damaged OpenSSH key", flipped},
        {"a certificate", "-----BEGIN CERTIFICATE-----\nbm90IGEga2V5\n-----END CERTIFICATE-----\n"},
        {"a putty key", "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classifySSHPrivateKey(c.text), SSHPrivateKeyKind::notAKey);
    }
}

TEST_F(SSHPrivateKeyFixtures, SavingStoresAPassphraseOnlyWithAnEncryptedKey) {
    const std::string notAKey(SSHKeyWording::notAKey);
    const std::string needed(SSHKeyWording::passphraseNeeded);
    const std::string wrong(SSHKeyWording::passphraseWrong);
    const struct {
        std::string name;
        std::string key;
        std::string passphrase;
        std::optional<std::string> warning;
        std::optional<std::string> storedPassphrase;
    } cases[] = {
        {"plain key, no passphrase", key("ed25519"), "", std::nullopt, std::nullopt},
        {"plain key, a passphrase typed anyway", key("rsa-pem"), "typed", std::nullopt, std::nullopt},
        {"encrypted OpenSSH key, no passphrase", key("ed25519-pass"), "", needed, std::nullopt},
        {"encrypted PEM key, no passphrase", key("rsa-pem-pass"), "", needed, std::nullopt},
        {"encrypted key, the passphrase that opens it", key("rsa-pass"), "correct horse", std::nullopt,
         std::string("correct horse")},
        {"encrypted OpenSSH key, the passphrase that opens it", key("ed25519-pass"), "correct horse",
         std::nullopt, std::string("correct horse")},
        {"encrypted PKCS#8 key, the passphrase that opens it", key("openssl-ed25519-pass"), "correct horse",
         std::nullopt, std::string("correct horse")},
        {"encrypted key, a wrong passphrase", key("ed25519-pass"), "wrong horse", wrong, std::nullopt},
        {"encrypted key, the passphrase with spaces it does not have", key("rsa-pem-pass"), " correct horse ",
         wrong, std::nullopt},
        {"garbage with a passphrase", "ssh-rsa AAAA not a private key", "typed", notAKey, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SSHKeySave save = decideSSHKeySave("\n\n  " + c.key + "\n \n", c.passphrase);
        EXPECT_EQ(save.warning, c.warning);
        EXPECT_EQ(save.passphrase, c.storedPassphrase);
        if (!c.warning) EXPECT_EQ(save.key, c.key.substr(0, c.key.find_last_not_of("\n") + 1));
    }
}

TEST(SSHKeyFiles, PathsExpandTheTildeAndUnreadableFilesSayWhy) {
    const struct {
        std::string typed;
        std::string expanded;
    } paths[] = {
        {"  ~/.ssh/id_ed25519 \n", "/home/someone/.ssh/id_ed25519"},
        {"~", "/home/someone"},
        {"/etc/key", "/etc/key"},
        {"~other/key", "~other/key"},
        {"  \n", ""},
    };
    for (const auto& p : paths)
        EXPECT_EQ(expandedKeyPath(p.typed, "/home/someone"), p.expanded) << p.typed;

    testing::TempDir dir("morvane-keyfile");
    writeSSHFixtureText(dir.path / "key", "\n-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n\n");
    writeSSHFixtureText(dir.path / "latin1", std::string("caf\xe9"));
    const KeyFileRead good = readKeyFile(dir.path / "key");
    EXPECT_EQ(good.text, "\n-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n\n") << "read exactly, untrimmed";

    const struct {
        fs::path path;
        std::string error;
    } failures[] = {
        {dir.path / "missing", "No such file or directory"},
        {dir.path, "Is a directory"},
        {dir.path / "latin1", "The file isn't UTF-8 text."},
    };
    for (const auto& f : failures) {
        const KeyFileRead read = readKeyFile(f.path);
        EXPECT_EQ(read.text, std::nullopt) << f.path;
        EXPECT_EQ(read.error, f.error) << f.path;
    }
}

} // namespace
} // namespace morvane
