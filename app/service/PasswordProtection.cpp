/*
 * Keeps device passwords in the configuration encrypted with AES-256-GCM under a 32-byte key held
 * in a separate file. protect loads the key, creating the key file on first use, then seals the
 * UTF-8 password with a fresh random 12-byte nonce and the entry's name as authenticated data. It
 * stores the marker followed by base64(nonce, ciphertext, 16-byte tag). reveal undoes this but
 * never creates a key file, so without a readable key nothing can be revealed. The key and the
 * clear text live in SecretBytes, which are zeroized when they go, and the key is read from the
 * file again on each call.
 */
#include "app/service/PasswordProtection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <mbedtls/base64.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/gcm.h>
#include <mbedtls/platform_util.h>

#include "app/Log.h"
#include "app/SystemErrorText.h"
#include "app/UniqueFd.h"
#include "app/WholeBuffer.h"

namespace {

// This prefix tells a protected value from a plain one; reveal strips exactly its length.
const char kMarker[] = "{aes-256-gcm}";
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
// Layout example: a 5-byte password seals to 12 + 5 + 16 = 33 bytes, which base64 writes as 44
// characters after the marker.
constexpr std::size_t kTagBytes = 16;

// Bytes that hold a key or a password: wiped when they go.
struct SecretBytes {
    std::vector<unsigned char> bytes;

    explicit SecretBytes(std::size_t size = 0) : bytes(size) {}
    // Copying is deleted, so no unwiped copy of the secret can be made.
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { wipe(); }
    void wipe() { mbedtls_platform_zeroize(bytes.data(), bytes.size()); }
    unsigned char* data() { return bytes.data(); }
    std::size_t size() const { return bytes.size(); }
};

void logFileError(const char* what, const wxString& path, int error)
{
    QN_LOG_ERROR("Error %d %s the password key file %s, %s", error, what, path, systemErrorText(error));
}

// A fresh CTR-DRBG is seeded from the platform entropy source on each call and freed afterwards;
// the personalisation string only separates this use of the generator.
bool randomBytes(unsigned char* out, std::size_t length)
{
    static const unsigned char personal[] = "qnclient saved device passwords";
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    // sizeof minus one leaves out the terminating zero.
    const bool made = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, personal,
                                            sizeof personal - 1) == 0 &&
                      mbedtls_ctr_drbg_random(&drbg, out, length) == 0;
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    return made;
}

// The file holds the key and nothing more.
bool readWholeKey(int fd, SecretBytes& key)
{
    // The extra read must return 0, meaning end of file. Another byte, or a read error, means the
    // file holds more than a key.
    unsigned char extra = 0;
    return readWholeBuffer(fd, key.data(), key.size()) == 0 && read(fd, &extra, 1) == 0;
}

// 0 once the key is written and on the disk, else the error number.
int writeWholeKey(int fd, SecretBytes& key)
{
    // The mode is set explicitly, because the mode given to open is reduced by the umask.
    if (fchmod(fd, 0600) != 0)
        return errno;
    if (const int error = writeWholeBuffer(fd, key.data(), key.size()))
        return error;
    // fsync makes sure a key reported as written is on disk before any password is sealed with it.
    return fsync(fd) == 0 ? 0 : errno;
}

enum class KeyRead { read, missing, failed };

// Only a regular file of the client's own user, closed to everyone else, is taken as the key.
KeyRead readKeyFile(const wxString& path, SecretBytes& key)
{
    // O_NOFOLLOW refuses a symbolic link. Only ENOENT counts as missing; any other open error is a
    // failure.
    UniqueFd fd(open(path.fn_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT)
            return KeyRead::missing;
        logFileError("opening", path, errno);
        return KeyRead::failed;
    }
    struct stat info {};
    // The file is checked on the open descriptor, so the file checked is the file read.
    const bool isPrivate = fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
                           info.st_uid == geteuid() && (info.st_mode & 077) == 0;
    const bool loaded = isPrivate && readWholeKey(fd.get(), key);
    fd.reset();
    if (!isPrivate)
        QN_LOG_ERROR("The password key file %s is not a private file of this user", path);
    else if (!loaded)
        QN_LOG_ERROR("The password key file %s does not hold a key", path);
    return loaded ? KeyRead::read : KeyRead::failed;
}

bool createKeyFile(const wxString& path, SecretBytes& key)
{
    if (!randomBytes(key.data(), key.size())) {
        QN_LOG_ERROR("No random key could be made for the saved device passwords");
        return false;
    }
    // O_EXCL makes creation fail if the file appeared meanwhile, so an existing key is never
    // overwritten.
    UniqueFd fd(open(path.fn_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        logFileError("creating", path, errno);
        return false;
    }
    const int error = writeWholeKey(fd.get(), key);
    fd.reset();
    if (error != 0) {
        logFileError("writing", path, error);
        // A partly written file is removed. Otherwise the next load would find it, fail to read
        // it, and never create a new key.
        unlink(path.fn_str());
    }
    return error == 0;
}

bool loadKey(const wxString& path, bool createWhenMissing, SecretBytes& key)
{
    // The key path is empty when there is no configuration file, since the path is derived from
    // it.
    if (path.empty()) {
        QN_LOG_ERROR("Saved device passwords need a configuration file beside their key file");
        return false;
    }
    switch (readKeyFile(path, key)) {
    case KeyRead::read:
        return true;
    case KeyRead::missing:
        // Only protect asks for creation.
        return createWhenMissing && createKeyFile(path, key);
    case KeyRead::failed:
        break;
    }
    return false;
}

// Encrypts `input` into `output` and writes `tag`, or decrypts and checks `tag`. The entry's
// name is authenticated along, so a protected form cannot be moved to another entry.
bool runGcm(const SecretBytes& key, bool encrypt, const unsigned char* nonce, const std::string& context,
            const unsigned char* input, std::size_t length, unsigned char* output, unsigned char* tag)
{
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    const auto* aad = reinterpret_cast<const unsigned char*>(context.data());
    // The key length in bits: 32 * 8 = 256.
    bool done = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key.bytes.data(), kKeyBytes * 8) == 0;
    // Decryption fails on a wrong key, nonce, tag or context; the caller then drops the output.
    if (done && encrypt)
        done = mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, length, nonce, kNonceBytes, aad,
                                         context.size(), input, output, kTagBytes, tag) == 0;
    else if (done)
        done = mbedtls_gcm_auth_decrypt(&gcm, length, nonce, kNonceBytes, aad, context.size(), tag,
                                        kTagBytes, input, output) == 0;
    mbedtls_gcm_free(&gcm);
    return done;
}

} // namespace

PasswordProtection::PasswordProtection(std::function<wxString()> keyFilePath)
    : keyFilePath(std::move(keyFilePath))
{
}

bool PasswordProtection::isProtected(const wxString& stored)
{
    return stored.StartsWith(kMarker);
}

std::optional<wxString> PasswordProtection::protect(const wxString& password, const wxString& context)
{
    SecretBytes key(kKeyBytes);
    if (!loadKey(keyFilePath(), true, key))
        return std::nullopt;

    // The UTF-8 copy is zeroized right after sealing, whether or not sealing succeeded.
    std::string clear = password.utf8_string();
    // One buffer holds nonce, ciphertext and tag back to back, and the three pointers index into
    // it.
    SecretBytes sealed(kNonceBytes + clear.size() + kTagBytes);
    unsigned char* nonce = sealed.data();
    unsigned char* body = nonce + kNonceBytes;
    unsigned char* tag = body + clear.size();
    const bool done = randomBytes(nonce, kNonceBytes) &&
                      runGcm(key, true, nonce, context.utf8_string(),
                             reinterpret_cast<const unsigned char*>(clear.data()), clear.size(), body, tag);
    mbedtls_platform_zeroize(clear.data(), clear.size());
    if (!done) {
        QN_LOG_ERROR("A device password could not be protected");
        return std::nullopt;
    }

    std::size_t textLength = 0;
    // The first call only measures, reporting a length that includes room for a terminating zero.
    // The second call fills the text, and the resize drops that extra byte.
    mbedtls_base64_encode(nullptr, 0, &textLength, sealed.data(), sealed.size());
    std::string text(textLength, '\0');
    mbedtls_base64_encode(reinterpret_cast<unsigned char*>(text.data()), text.size(), &textLength,
                          sealed.data(), sealed.size());
    text.resize(textLength);
    return kMarker + wxString::FromAscii(text.c_str());
}

std::optional<wxString> PasswordProtection::reveal(const wxString& stored, const wxString& context)
{
    if (!isProtected(stored))
        return std::nullopt;
    // Everything after the marker is the base64 text.
    const std::string text = stored.Mid(std::strlen(kMarker)).utf8_string();
    const auto* encoded = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t length = 0;
    // This measuring call sizes the buffer; the second call decodes and sets the real length.
    mbedtls_base64_decode(nullptr, 0, &length, encoded, text.size());
    SecretBytes sealed(length);
    // Anything shorter than nonce plus tag cannot be sealed data. An empty password gives exactly
    // 28 bytes, with a body length of 0.
    if (mbedtls_base64_decode(sealed.data(), sealed.size(), &length, encoded, text.size()) != 0 ||
        length < kNonceBytes + kTagBytes)
        return std::nullopt;

    SecretBytes key(kKeyBytes);
    // A missing key file is never created here, so reveal fails rather than make a key that could
    // not match.
    if (!loadKey(keyFilePath(), false, key))
        return std::nullopt;
    const std::size_t bodyLength = length - kNonceBytes - kTagBytes;
    SecretBytes clear(bodyLength);
    unsigned char* nonce = sealed.data();
    if (!runGcm(key, false, nonce, context.utf8_string(), nonce + kNonceBytes, bodyLength, clear.data(),
                nonce + kNonceBytes + bodyLength))
        return std::nullopt;
    // Built from exactly bodyLength bytes, so the clear text needs no terminating zero.
    return wxString::FromUTF8(reinterpret_cast<const char*>(clear.data()), clear.size());
}
