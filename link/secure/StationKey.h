#pragma once
// The station's own key: one Ed25519 key pair and a self-signed certificate, made on first use in the
// user's configuration folder and kept there in one file (the private key, then the certificate, both
// PEM). The file appears whole or not at all, so two programs starting at once end with one key; a
// file that is there but damaged, unreadable or open to others is an error, never replaced.
#include "Fingerprint.h"

#include <memory>
#include <string>

typedef struct x509_st X509;

class TStationKey {
public:
    // The key file's name in the configuration folder.
    static constexpr const char *kFileName = "estacao.pem";
    // $XDG_CONFIG_HOME/kalvo-transmissor when that variable holds an absolute path, else
    // ~/.config/kalvo-transmissor. Throws KalvoError when there is no home folder to put it in.
    static std::string ConfigFolder();

    // The key in `folder`; the folder (0700) and the key (0600) are made when there is no key yet.
    // Throws KalvoError, naming the file and the reason, when it cannot be made or read.
    static TStationKey LoadOrCreate(const std::string &folder = ConfigFolder());
    // The key in `folder`, which must be there.
    static TStationKey Load(const std::string &folder = ConfigFolder());

    const TFingerprint &Fingerprint() const { return m_fingerprint; }
    EVP_PKEY *Key() const { return m_key.get(); }
    X509 *Certificate() const { return m_certificate.get(); }
    const std::string &Path() const { return m_path; }

private:
    TStationKey() = default;
    static TStationKey readFile(const std::string &path);
    std::shared_ptr<EVP_PKEY> m_key;
    std::shared_ptr<X509> m_certificate;
    TFingerprint m_fingerprint{};
    std::string m_path;
};
