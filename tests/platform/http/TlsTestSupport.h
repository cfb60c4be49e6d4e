// A certificate for the https tests: self-signed P-256 for localhost and
// 127.0.0.1, in a scratch directory, the key readable by its owner only.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace HttpTest {

// Everything is made in the constructor, and the paths stay valid until the object is destroyed,
// so it must outlive whatever reads the files.
class CCertificate {
  public:
    CCertificate() : m_Dir(MakeDir()) {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        // Versions count from zero: 2 means X.509 v3, which extensions need.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Starts a minute in the past to allow for small clock differences, and lasts a day.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        // Issuer and subject are the same name, as a self-signed certificate requires.
        X509_set_issuer_name(cert, name);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* san =
            X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        X509_add_ext(cert, san, -1);
        // X509_add_ext stored a copy, so this one is still ours to free.
        X509_EXTENSION_free(san);
        // Comes last, because the signature covers all the fields set above.
        X509_sign(cert, key, EVP_sha256());
        m_Cert = m_Dir + "/cert.pem";
        m_Key = m_Dir + "/key.pem";
        FILE* out = std::fopen(m_Cert.c_str(), "w");
        PEM_write_X509(out, cert);
        std::fclose(out);
        out = std::fopen(m_Key.c_str(), "w");
        // No cipher and no passphrase, so a server can load the key unattended.
        PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(out);
        ::chmod(m_Key.c_str(), 0600);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    // The files go first, since rmdir removes only an empty directory.
    ~CCertificate() {
        std::remove(m_Cert.c_str());
        std::remove(m_Key.c_str());
        ::rmdir(m_Dir.c_str());
    }
    const std::string& Cert() const { return m_Cert; }
    const std::string& Key() const { return m_Key; }
    const std::string& Dir() const { return m_Dir; }

  private:
    static std::string MakeDir() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/tessaloom-tls-XXXXXX";
        return ::mkdtemp(pattern);
    }
    std::string m_Dir;
    std::string m_Cert;
    std::string m_Key;
};

}  // namespace HttpTest
