// The station's key: made once, kept private, read back the same, and never replaced when it is
// damaged or cannot be read.
#include "StationKey.h"

#include "Errors.h"
#include "SecureScratch.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// Joins with one slash, so the folder passed in must not end in one: the result is compared as
// text with Path() and searched for inside error messages.
std::string keyPath(const std::string &folder) { return folder + "/" + TStationKey::kFileName; }

// Turns a call that should fail into its message. Only KalvoError is caught, so an exception of
// another type escapes and fails the test. When nothing is thrown, the text returned contains none
// of the reasons looked for, and the search on it fails.
std::string errorOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const KalvoError &e) {
        return e.what();
    }
    return "(nenhum erro)";
}

// The PEM blocks of a key file.
std::string blockOf(const std::string &text, const std::string &label)
{
    // The label must match whole, as "PRIVATE KEY" or "CERTIFICATE", and the block must be
    // present: with no match, substr gets npos and throws. The closing newline belongs to the
    // block, so blocks can be joined in another order and still be well-formed PEM text.
    const std::string begin = "-----BEGIN " + label + "-----";
    const std::string end = "-----END " + label + "-----\n";
    const size_t a = text.find(begin);
    const size_t b = text.find(end, a);
    return text.substr(a, b + end.size() - a);
}
} // namespace

TEST(StationKey, FirstUseMakesAPrivateFolderAndKeyThatReadsBackTheSame)
{
    SecureScratch scratch;
    // Neither "config" nor the folder below it exists yet, so LoadOrCreate has to make both
    // levels.
    const std::string folder = scratch.dir + "/config/kalvo-transmissor";
    const TStationKey made = TStationKey::LoadOrCreate(folder);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(keyPath(folder)), 0600u);
    EXPECT_EQ(made.Path(), keyPath(folder));

    // An Ed25519 key, a self-signed certificate for it, and the fingerprint of that public key.
    EXPECT_EQ(EVP_PKEY_get_id(made.Key()), EVP_PKEY_ED25519);
    // The first check compares the certificate's public key with the private key, the second
    // verifies its signature with that same key. Both must hold for a certificate that is
    // self-signed.
    EXPECT_EQ(X509_check_private_key(made.Certificate(), made.Key()), 1);
    EXPECT_EQ(X509_verify(made.Certificate(), made.Key()), 1);
    EXPECT_EQ(made.Fingerprint(), FingerprintOf(X509_get0_pubkey(made.Certificate())));

    // The same fingerprint as the openssl tool computes from the file's public key.
    const std::string digest = scratch.dir + "/digest";
    // Computed outside the program from the DER form of the public key, so that a mistake shared
    // by FingerprintOf and FingerprintHex cannot hide.
    ASSERT_EQ(std::system(("openssl pkey -in '" + keyPath(folder) + "' -pubout -outform DER | sha256sum > '" + digest +
                           "'").c_str()),
              0);
    // sha256sum prints 64 hex digits and then the name of its input, so only the digits are
    // compared.
    EXPECT_EQ(readText(digest).substr(0, 64), FingerprintHex(made.Fingerprint()));

    // The file's text is kept to show that a second LoadOrCreate reads the key and does not write
    // it again; equal fingerprints alone would not notice a rewritten certificate.
    const std::string before = readText(keyPath(folder));
    const TStationKey again = TStationKey::LoadOrCreate(folder);
    EXPECT_EQ(again.Fingerprint(), made.Fingerprint());
    EXPECT_EQ(TStationKey::Load(folder).Fingerprint(), made.Fingerprint());
    EXPECT_EQ(readText(keyPath(folder)), before);
    // Nothing else is left in the folder (no temporary file).
    EXPECT_EQ(std::system(("test \"$(ls -A '" + folder + "')\" = estacao.pem").c_str()), 0);

    // Another folder, another key.
    EXPECT_NE(TStationKey::LoadOrCreate(scratch.dir + "/other").Fingerprint(), made.Fingerprint());
}

TEST(StationKey, ConfigFolderFollowsXdgOnlyWhenAbsolute)
{
    // The values are copied into strings because setenv may invalidate the pointers getenv
    // returned. Afterwards the pointers serve only to tell whether a variable was set at all.
    const char *savedXdg = std::getenv("XDG_CONFIG_HOME");
    const std::string xdg = savedXdg ? savedXdg : "";
    const char *savedHome = std::getenv("HOME");
    const std::string home = savedHome ? savedHome : "";
    ::setenv("HOME", "/casa/ana", 1);
    ::setenv("XDG_CONFIG_HOME", "/xdg/conf/", 1);
    // The slash that ends the variable's value is not doubled in the result.
    EXPECT_EQ(TStationKey::ConfigFolder(), "/xdg/conf/kalvo-transmissor");
    ::setenv("XDG_CONFIG_HOME", "relativo/conf", 1);
    // A relative path is treated as if the variable were not set: the folder falls back to .config
    // under HOME.
    EXPECT_EQ(TStationKey::ConfigFolder(), "/casa/ana/.config/kalvo-transmissor");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(TStationKey::ConfigFolder(), "/casa/ana/.config/kalvo-transmissor");
    // The environment belongs to the whole process, so later tests would see these values. A
    // variable that was not set is removed, not left behind as an empty one.
    savedXdg ? ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    savedHome ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME");
}

TEST(StationKey, ProgramsStartingAtOnceEndWithOneKey)
{
    SecureScratch scratch;
    const std::string folder = scratch.dir + "/k";
    constexpr int kPrograms = 6;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kPrograms; ++i) {
        // Forked before the folder exists, so the six processes compete to make both the folder
        // and the key.
        const pid_t pid = ::fork();
        // The child sends one line, its fingerprint or its error, and leaves through _exit. That
        // skips destructors, so the child does not run the one of the scratch folder the others
        // still use, and it does not go on into the remaining tests.
        if (pid == 0) {
            std::string line;
            try {
                line = FingerprintHex(TStationKey::LoadOrCreate(folder).Fingerprint());
            } catch (const KalvoError &e) {
                line = e.what();
            }
            // The newline separates the answers. Each line goes out in a single short write, which
            // a pipe keeps whole, so lines of different children cannot mix.
            line += '\n';
            (void)!::write(fds[1], line.data(), line.size());
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(fds[1]);
    // Waiting before reading works because six short lines fit in the pipe; with much longer
    // output the children would block in write and this loop would not end.
    for (pid_t pid : children)
        ::waitpid(pid, nullptr, 0);
    std::string all;
    char buffer[4096];
    // read returns 0 only once every write end is closed, which is why the parent closed its own
    // copy before waiting.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        all.append(buffer, size_t(n));
    ::close(fds[0]);
    // Equal lines collapse in the set while count keeps the number of answers, so six children
    // with one key give count 6 and size 1.
    std::set<std::string> seen;
    std::istringstream lines(all);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count)
        seen.insert(line);
    EXPECT_EQ(count, kPrograms);
    ASSERT_EQ(seen.size(), 1u) << all;
    // Also rules out six identical error messages, which would pass the size check: the shared
    // line must be the fingerprint of the key now on disk.
    EXPECT_EQ(*seen.begin(), FingerprintHex(TStationKey::Load(folder).Fingerprint()));
}

TEST(StationKey, DamagedKeyIsAnErrorNamingTheFileAndIsLeftAlone)
{
    SecureScratch scratch;
    // Two folders give two unrelated keys, so the certificate of one can be joined to the private
    // key of the other.
    const std::string good = readText(TStationKey::LoadOrCreate(scratch.dir + "/a").Path());
    const std::string other = readText(TStationKey::LoadOrCreate(scratch.dir + "/b").Path());
    const std::string key = blockOf(good, "PRIVATE KEY");
    const std::string cert = blockOf(good, "CERTIFICATE");
    std::string flipped = good;
    // Picks a letter that differs from the one in place, so the text always changes. With a first
    // line of 28 bytes, newline included, offset 40 falls inside the base64 text, and the result
    // is still made of base64 characters.
    flipped[40] = flipped[40] == 'A' ? 'B' : 'A';

    // An RSA key with its own certificate: readable, but not the kind of key a station has.
    std::string rsa;
    {
        // The bit count travels through variable arguments, where no conversion takes place, so it
        // has to be passed as size_t.
        EVP_PKEY *k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
        X509 *x = X509_new();
        X509_set_pubkey(x, k);
        X509_sign(x, k, EVP_sha256());
        BIO *b = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
        PEM_write_bio_X509(b, x);
        char *d = nullptr;
        // d points into the memory of the BIO, so the bytes are copied into rsa before BIO_free
        // releases them.
        const long n = BIO_get_mem_data(b, &d);
        rsa.assign(d, size_t(n));
        BIO_free(b);
        X509_free(x);
        EVP_PKEY_free(k);
    }

    struct Case {
        const char *what;
        std::string content;
        const char *reason;
    };
    // Each content breaks one rule and the reason is a piece of the message expected for it. An
    // empty file counts as damaged, not as missing, so no key is made in its place. The last one
    // starts with a good key and certificate and is refused for its size alone.
    const Case cases[] = {
        {"empty", "", "está vazio"},
        {"not PEM at all", "isto não é uma chave\n", "chave privada legível"},
        {"key cut in half", key.substr(0, key.size() / 2), "chave privada legível"},
        {"one byte changed", flipped, "danificada"},
        {"key without certificate", key, "certificado legível"},
        {"certificate of another key", key + blockOf(other, "CERTIFICATE"), "não corresponde à chave"},
        {"certificate first", cert + key, "danificada"},
        {"RSA key", rsa, "não é do tipo Ed25519"},
        {"far too large", good + std::string(70000, 'x'), "grande demais"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share this folder. From the second one on mkdir finds it there and fails
        // without effect, and writeText replaces the previous content.
        const std::string folder = scratch.dir + "/case";
        ::mkdir(folder.c_str(), 0700);
        writeText(keyPath(folder), c.content);
        // LoadOrCreate is the call to try here, since it is the one that could write a new key
        // over the damaged one.
        const std::string error = errorOf([&] { TStationKey::LoadOrCreate(folder); });
        EXPECT_NE(error.find(keyPath(folder)), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_NE(error.find("não foi substituída"), std::string::npos) << error;
        EXPECT_EQ(readText(keyPath(folder)), c.content);
        EXPECT_EQ(modeOf(keyPath(folder)), 0600u);
    }
}

TEST(StationKey, KeyThatCannotBeReadOrIsOpenToOthersIsRefused)
{
    SecureScratch scratch;
    const std::string folder = scratch.dir + "/k";
    TStationKey::LoadOrCreate(folder);
    const std::string path = keyPath(folder);
    const std::string content = readText(path);

    struct Case {
        const char *what;
        std::function<void()> setUp;
        std::string reason;
    };
    // The lambdas hold path by reference, so it must outlive the list. In the last two cases the
    // good key is moved to ".x"; the link then leads to a valid key of mode 0600 and is still
    // refused for being a link.
    std::vector<Case> cases = {
        {"readable by the group", [&] { ::chmod(path.c_str(), 0640); }, "chmod 600 " + path},
        {"readable by everyone", [&] { ::chmod(path.c_str(), 0644); }, "modo 0644"},
        {"a folder in its place",
         [&] {
             ::rename(path.c_str(), (path + ".x").c_str());
             ::mkdir(path.c_str(), 0700);
         },
         "não é um arquivo comum"},
        {"a symbolic link in its place",
         [&] {
             ::rename(path.c_str(), (path + ".x").c_str());
             ::symlink((path + ".x").c_str(), path.c_str());
         },
         "não é um arquivo comum"},
    };
    // Root reads whatever the mode says; a file without permissions is unreadable only to others.
    if (::geteuid() != 0)
        cases.push_back({"no permission to read", [&] { ::chmod(path.c_str(), 0000); }, "permissão negada"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.setUp();
        const std::string error = errorOf([&] { TStationKey::LoadOrCreate(folder); });
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        // Put back as it was; the key itself was never touched.
        ::rmdir(path.c_str());
        // rmdir removes only the folder case and fails on a file or a link. The ".x" file tells
        // that the key was moved, so whatever link stands in its place goes first and the key
        // comes back.
        if (::access((path + ".x").c_str(), F_OK) == 0) {
            ::unlink(path.c_str());
            ::rename((path + ".x").c_str(), path.c_str());
        }
        ::chmod(path.c_str(), 0600);
        // Read after the mode is back at 0600, because the case with mode 0000 could not be read
        // before.
        EXPECT_EQ(readText(path), content);
    }

    // A configuration folder that cannot be made is an error naming it.
    writeText(scratch.dir + "/arquivo", "x");
    // "arquivo" is a plain file, so no folder can be made below it.
    const std::string error = errorOf([&] { TStationKey::LoadOrCreate(scratch.dir + "/arquivo/kalvo-transmissor"); });
    EXPECT_NE(error.find(scratch.dir + "/arquivo"), std::string::npos) << error;
}

TEST(Fingerprint, FormsAndParsing)
{
    TFingerprint fp{};
    // Gives 3, 20, 37, 54, which is 03 14 25 36 in hex. From byte 15 on the sum passes 255 and
    // wraps, as 258 becomes 2.
    for (size_t i = 0; i < fp.size(); ++i)
        fp[i] = static_cast<unsigned char>(i * 17 + 3);
    const std::string hex = FingerprintHex(fp);
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.substr(0, 16), "031425364758697a");
    EXPECT_EQ(FingerprintText(fp).substr(0, 20), "0314 2536 4758 697A ");
    // Sixteen groups of four digits with fifteen spaces between them, 79 characters and none at
    // the end.
    EXPECT_EQ(FingerprintText(fp).size(), 16u * 4 + 15);
    EXPECT_EQ(ShortFingerprint(fp), "0314 2536 4758 697A");

    std::string colons;
    // Pairs joined as "03:14:25", with no colon before the first.
    for (size_t i = 0; i < hex.size(); i += 2)
        colons += (i ? ":" : "") + hex.substr(i, 2);
    struct Case {
        std::string text;
        bool ok;
    };
    // A single space, colon or hyphen may stand between digits, and upper case reads the same as
    // lower. The last case has 64 good digits and then a zero byte; its length is given explicitly
    // because a plain literal would end at that byte and look valid.
    const Case cases[] = {
        {hex, true},
        {FingerprintText(fp), true},
        {colons, true},
        {hex.substr(0, 32) + "-" + hex.substr(32), true},
        {hex.substr(0, 63), false},               // one digit short
        {hex + "0", false},                       // one too many
        {" " + hex, false},                       // leading separator
        {hex + " ", false},                       // trailing separator
        {hex.substr(0, 4) + "  " + hex.substr(4), false}, // doubled separator
        {hex.substr(0, 63) + "g", false},         // not hex
        {"SHA256:" + hex, false},
        {"", false},
        {std::string(64, '0') + std::string("\0", 1), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = ParseFingerprint(c.text);
        // Has to stop the test on a mismatch, since the value is dereferenced below.
        ASSERT_EQ(parsed.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*parsed, fp);
        }
    }
}
