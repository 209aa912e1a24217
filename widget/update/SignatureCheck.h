#pragma once

#include <QByteArray>
#include <QStringList>
#include <memory>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

// Ed25519 signatures checked with OpenSSL's libcrypto against a fixed set of
// public keys, read once from PEM text (the keys compiled into the program;
// tests give their own). A key that is not an Ed25519 public key is left out
// and said in problems().
class SignatureCheck
{
public:
    explicit SignatureCheck(const QByteArray &pem);
    ~SignatureCheck();
    SignatureCheck(const SignatureCheck &) = delete;
    SignatureCheck &operator=(const SignatureCheck &) = delete;

    int keyCount() const { return int(keys.size()); }
    QStringList problems() const { return unreadable; }
    // Whether `signature` (64 bytes) is a signature of `message` by one of the keys.
    bool verify(const QByteArray &message, const QByteArray &signature) const;

private:
    struct KeyFree
    {
        void operator()(EVP_PKEY *key) const;
    };
    std::vector<std::unique_ptr<EVP_PKEY, KeyFree>> keys;
    QStringList unreadable;
};
