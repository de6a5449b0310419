/*
 * Keeps the station's identity in one PEM file: it finds the folder, makes a key and its
 * self-signed certificate when no file is there, and reads them back. Load and LoadOrCreate both
 * end in readFile, so a key made a moment ago passes the same checks of owner, mode and content as
 * an old one.
 */
#include "StationKey.h"

#include "Errors.h"
#include "PrivateFiles.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace {
// A key file is two PEM blocks; anything this large is no key of ours.
constexpr size_t kMaxKeyFile = 64 * 1024;

struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// A key file never asks for a pass phrase: an encrypted one is read as damaged, not prompted for.
int noPassphrase(char *, int, int, void *) { return -1; }

[[noreturn]] void damaged(const std::string &path, const std::string &why)
{
    throw KalvoError("A chave da estação em " + path + " está danificada: " + why +
                     ". Ela não foi substituída; para criar uma chave nova (as estações que conhecem esta "
                     "deixarão de aceitá-la), mova o arquivo para outro lugar.");
}

// HOME counts when it is an absolute path; otherwise the password database is asked for the
// effective user. An empty result means neither gave an absolute path, and ConfigFolder turns that
// into an error.
std::string homeFolder()
{
    const char *home = std::getenv("HOME");
    if (home && home[0] == '/')
        return home;
    if (const passwd *pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
        return pw->pw_dir;
    return {};
}

std::string makeKeyFile()
{
    EVP_PKEY *raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!raw)
        throw KalvoError("Não foi possível gerar a chave da estação (Ed25519).");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    unsigned char serial[16];
    bool ok = cert && RAND_bytes(serial, sizeof serial) == 1;
    if (ok) {
        serial[0] &= 0x7f; // a positive serial number
        // Setting this bit keeps the first byte from being zero, so the serial always fills 16
        // bytes: 0x85 becomes 0x05 above and 0x45 here.
        serial[0] |= 0x40;
        BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
        ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
        BN_free(bn);
    }
    // Trust lies in the key, not in dates: the certificate never expires.
    ok = ok && X509_set_version(cert.get(), X509_VERSION_3) && X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) &&
         ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "99991231235959Z") &&
         X509_set_pubkey(cert.get(), key.get());
    if (ok) {
        // The issuer is copied from the finished subject, because the peer's acceptSelfSigned
        // wants a certificate issued by itself. Signing comes last, as it covers every field set
        // before. Ed25519 takes no separate digest, hence the null.
        X509_NAME *name = X509_get_subject_name(cert.get());
        ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char *>("Kalvo Transmissor"), -1, -1, 0) &&
             X509_set_issuer_name(cert.get(), name) && X509_sign(cert.get(), key.get(), nullptr) > 0;
    }
    BioPtr out(BIO_new(BIO_s_mem()));
    ok = ok && out && PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) &&
         PEM_write_bio_X509(out.get(), cert.get());
    if (!ok)
        throw KalvoError("Não foi possível gerar o certificado da estação.");
    char *data = nullptr;
    // This points into the BIO's own memory, which is wiped after the copy; the returned string
    // still holds the private key, and the caller wipes that.
    const long length = BIO_get_mem_data(out.get(), &data);
    std::string text(data, size_t(length));
    OPENSSL_cleanse(data, size_t(length));
    return text;
}
} // namespace

std::string TStationKey::ConfigFolder()
{
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (xdg && xdg[0] == '/')
        base = xdg;
    else if (const std::string home = homeFolder(); !home.empty())
        base = home + "/.config";
    else
        throw KalvoError("Não foi possível achar a pasta de configuração: HOME não indica uma pasta.");
    // "/home/ana/cfg//" becomes "/home/ana/cfg" before the folder name is joined on.
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base + "/kalvo-transmissor";
}

TStationKey TStationKey::readFile(const std::string &path)
{
    std::string text;
    mode_t mode = 0;
    uid_t owner = 0;
    const int err = secure_files::ReadSmallFile(path, kMaxKeyFile, text, mode, owner);
    if (err == EFBIG)
        damaged(path, "o arquivo é grande demais para ser uma chave");
    if (err == EINVAL)
        throw KalvoError("A chave da estação em " + path + " não é um arquivo comum; ela não foi substituída.");
    if (err != 0)
        throw KalvoError("Não foi possível ler a chave da estação em " + path + ": " + kalvo::errnoReasonWithCode(err));
    // Wipes the private key's text on every way out, the throws below included. It is declared
    // after `text`, so it runs while the string still exists.
    struct Cleanse {
        std::string &t;
        ~Cleanse() { OPENSSL_cleanse(t.data(), t.size()); }
    } cleanse{text};
    if (owner != ::geteuid())
        throw KalvoError("A chave da estação em " + path + " pertence a outro usuário; ela não foi usada.");
    // Any permission bit for group or others refuses the key: 0640 & 077 leaves 040, while 0600
    // leaves 0.
    if (mode & 077)
        throw KalvoError("A chave da estação em " + path + " pode ser lida por outros usuários (modo " +
                         secure_files::ModeText(mode) + "); proteja-a com: chmod 600 " + path);
    if (text.empty())
        damaged(path, "o arquivo está vazio");

    // Both PEM reads share this BIO, and the second goes on where the first stopped, so the
    // certificate must follow the key. The BIO reads straight from `text`, and kMaxKeyFile keeps
    // the size well within an int.
    BioPtr in(BIO_new_mem_buf(text.data(), int(text.size())));
    std::shared_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(in.get(), nullptr, noPassphrase, nullptr), EVP_PKEY_free);
    if (!key)
        damaged(path, "não contém uma chave privada legível");
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        damaged(path, "a chave não é do tipo Ed25519");
    std::shared_ptr<X509> cert(PEM_read_bio_X509(in.get(), nullptr, noPassphrase, nullptr), X509_free);
    if (!cert)
        damaged(path, "não contém um certificado legível depois da chave");
    if (X509_check_private_key(cert.get(), key.get()) != 1)
        damaged(path, "o certificado não corresponde à chave");

    TStationKey station;
    station.m_key = std::move(key);
    station.m_certificate = std::move(cert);
    station.m_fingerprint = FingerprintOf(station.m_key.get());
    station.m_path = path;
    return station;
}

TStationKey TStationKey::Load(const std::string &folder) { return readFile(folder + "/" + kFileName); }

TStationKey TStationKey::LoadOrCreate(const std::string &folder)
{
    const std::string path = folder + "/" + kFileName;
    // Only a missing file leads to a new key. Any other failure of access() falls through to
    // readFile, which reports it and leaves the file alone.
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
        secure_files::MakePrivateFolder(folder);
        std::string text = makeKeyFile();
        // When another program made its key meanwhile, that one is the station's key.
        secure_files::WritePrivateFile(path, text, false);
        OPENSSL_cleanse(text.data(), text.size());
    }
    // Read back from disk rather than built from `text`, so that a program that lost the race uses
    // the key that is really there.
    return readFile(path);
}
