/*
 * Turns PEM text into a list of owned Ed25519 keys and checks detached signatures against them.
 * The constructor sorts each PEM block it finds either into the key list or into the list of
 * problems, and nothing changes either list afterwards. Verification tries the keys in turn and
 * succeeds at the first match, so with no usable key it refuses everything.
 */
#include "update/SignatureCheck.h"

#include <QRegularExpression>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {

const int ed25519SignatureBytes = 64;

struct MdContextFree
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

} // namespace

void SignatureCheck::KeyFree::operator()(EVP_PKEY *key) const
{
    EVP_PKEY_free(key);
}

SignatureCheck::SignatureCheck(const QByteArray &pem)
{
    // The body may not contain a hyphen, so a match cannot run on from one key block into the
    // next.
    static const QRegularExpression block(
        QStringLiteral("-----BEGIN PUBLIC KEY-----[A-Za-z0-9+/=\\s]+-----END PUBLIC KEY-----"));
    auto blocks = block.globalMatch(QString::fromLatin1(pem));
    while (blocks.hasNext()) {
        const QByteArray text = blocks.next().captured().toLatin1();
        // The BIO reads straight from text without copying it, so text has to outlive it.
        BIO *bio = BIO_new_mem_buf(text.constData(), text.size());
        EVP_PKEY *key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
        if (!key) {
            unreadable << QStringLiteral("a public key does not decode");
        } else if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
            unreadable << QStringLiteral("a public key is not an Ed25519 key");
            EVP_PKEY_free(key);
        } else {
            // The vector owns the key from here on; the rejected key above is freed by hand.
            keys.emplace_back(key);
        }
    }
}

SignatureCheck::~SignatureCheck() = default;

bool SignatureCheck::verify(const QByteArray &message, const QByteArray &signature) const
{
    if (signature.size() != ed25519SignatureBytes)
        return false;
    const auto *signatureBytes = reinterpret_cast<const unsigned char *>(signature.constData());
    const auto *messageBytes = reinterpret_cast<const unsigned char *>(message.constData());
    for (const auto &key : keys) {
        // Ed25519 signs the message itself: no digest is named, and the
        // whole message goes through one call.
        std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
        // Each key gets a new context, and a failure to set one up only passes over that key.
        if (!context ||
            EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
            continue;
        // Only 1 means a valid signature; OpenSSL reports a mismatch as 0 and other errors
        // possibly as negative values, which a plain truth test would accept.
        if (EVP_DigestVerify(context.get(), signatureBytes, size_t(signature.size()), messageBytes,
                             size_t(message.size())) == 1)
            return true;
    }
    return false;
}
