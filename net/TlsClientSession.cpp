#include "net/TlsClientSession.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mbedtls/error.h>
#include <mbedtls/platform_util.h>

#include "app/Application.h"
#include "app/EventIds.h"
#include "app/EventPayloads.h"
#include "app/Log.h"
#include "app/MessageTexts.h"
#include "app/ThreadEvents.h"
#include "net/KeyPasswordCache.h"

namespace {

// A server silent this long during the handshake has gone, whatever time the deadline leaves.
constexpr auto handshakeSilence = std::chrono::seconds(5);
// How often a wait that may be abandoned (a handshake, a key password) looks at its limits.
constexpr int abandonCheckMs = 250;
// How long a read or write waits for the channel before it looks at `closing` again.
constexpr int tlsWaitMs = 1500;
constexpr int keyPasswordRequests = 3;

// What a key password request shares with its answer. The request's event owns it as well,
// so a worker that gives up waiting leaves the answer nothing dangling to write to.
struct KeyPasswordExchange {
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    wxString answer;
};

// A wrong password decrypts an encrypted key into noise; now and then the noise passes the
// padding check and the key then fails as malformed rather than as a password mismatch.
bool isWrongPassword(int result, const char* password)
{
    if (result == MBEDTLS_ERR_PK_PASSWORD_MISMATCH)
        return true;
    constexpr int kHighLevelPart = 0xFF80;
    return password[0] != '\0' && ((-result) & kHighLevelPart) == -MBEDTLS_ERR_PK_KEY_INVALID_FORMAT;
}

} // namespace

wxString tlsLibraryErrorText(int code)
{
    char text[256];
    mbedtls_strerror(code, text, sizeof text);
    return wxString::FromUTF8(text);
}

TlsClientSession::TlsClientSession(TlsChannel& channel) : channel(channel) {}

TlsClientSession::~TlsClientSession()
{
    release();
}

// On a failure the random generator goes at once; the other objects stay until release.
wxString TlsClientSession::fail(TlsFailure failure, int code, const TlsFailureText& text)
{
    if (randomSeeded) {
        mbedtls_ctr_drbg_free(&random);
        mbedtls_entropy_free(&entropy);
        randomSeeded = false;
    }
    return text(failure, code, "");
}

wxString TlsClientSession::loadCredentials(Application* application, const wxString& host, std::int32_t port,
                                           const TlsFailureText& text, const TlsSetUpLimit& limit)
{
    {
        std::lock_guard<std::mutex> guard(tlsLock);
        releaseObjects(); // a repeated connect starts from fresh objects
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&config);
        mbedtls_x509_crt_init(&clientCertificate);
        mbedtls_x509_crt_init(&caChain);
        mbedtls_pk_init(&privateKey);
        objectsInitialised = true;
    }
    // The rest runs without the lock: it may wait for the user's key password, and no other
    // thread touches these objects before the handshake has succeeded.

    const wxString setting = application->readSetting(settings::sslClientCert);
    if (!setting.empty()) {
        const wxString path = selectAppropriateSSLClientCert(setting, host, port);
        if (path.empty())
            return wxString::Format("Invalid SSLClientCert path %s", setting);
        QN_LOG_MESSAGE("Using ClientSSLCert at %s", path);
        const wxString error = loadClientCertificate(path, text, limit);
        if (!error.empty())
            return error;
    }

    const wxString caFile = application->readSetting(settings::sslCaFile);
    if (caFile.empty())
        return text(TlsFailure::noCaFile, 0, "");
    const int result = mbedtls_x509_crt_parse_file(&caChain, caFile.utf8_str());
    if (result != 0)
        return text(TlsFailure::caFile, result, "");
    mbedtls_ssl_conf_ca_chain(&config, &caChain, nullptr);
    return "";
}

wxString TlsClientSession::loadClientCertificate(const wxString& path, const TlsFailureText& text,
                                                 const TlsSetUpLimit& limit)
{
    int result = mbedtls_x509_crt_parse_file(&clientCertificate, path.utf8_str());
    if (result != 0)
        return text(TlsFailure::clientCertificate, result, path);

    char password[passwordBufferSize] = "";
    const std::string cached = keyPasswordCache::lookup(path);
    std::strncpy(password, cached.c_str(), sizeof password - 1);
    int requestsLeft = keyPasswordRequests;
    wxString error;
    for (;;) {
        result = mbedtls_pk_parse_keyfile(&privateKey, path.utf8_str(), password[0] ? password : nullptr);
        if (result == 0) {
            if (password[0])
                keyPasswordCache::store(path, password);
            result = mbedtls_ssl_conf_own_cert(&config, &clientCertificate, &privateKey);
            if (result != 0)
                error = text(TlsFailure::clientCertificate, result, path);
            break;
        }
        if (isWrongPassword(result, password)) {
            QN_LOG_MESSAGE("Invalid password for Client Certificate %s", path);
            if (requestsLeft-- == 0) {
                error = wxString::Format("Error: Password incorrect for client certificate %s", path);
                break;
            }
        } else if (result == MBEDTLS_ERR_PK_PASSWORD_REQUIRED) {
            QN_LOG_MESSAGE("Password is required for Client Certificate %s", path);
            if (requestsLeft-- == 0) {
                error = wxString::Format("Error, password required for certificate %s, but none provided", path);
                break;
            }
        } else {
            error = text(TlsFailure::clientKey, result, path);
            break;
        }
        if (!requestKeyPassword(password, limit)) {
            error = wxString::Format("Error, password required for certificate %s, but none provided", path);
            break;
        }
    }
    mbedtls_platform_zeroize(password, sizeof password);
    return error;
}

wxString TlsClientSession::seedRandom(const TlsFailureText& text)
{
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&random);
    randomSeeded = true;
    const int result = mbedtls_ctr_drbg_seed(&random, mbedtls_entropy_func, &entropy, nullptr, 0);
    if (result != 0)
        return fail(TlsFailure::seed, result, text);
    return "";
}

wxString TlsClientSession::handshake(const char* serverName, const TlsSetUpLimit& limit, const TlsFailureText& text)
{
    int result = mbedtls_ssl_config_defaults(&config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                             MBEDTLS_SSL_PRESET_DEFAULT);
    if (result != 0)
        return fail(TlsFailure::configDefaults, result, text);
    mbedtls_ssl_conf_authmode(&config, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_rng(&config, mbedtls_ctr_drbg_random, &random);
    result = mbedtls_ssl_setup(&ssl, &config);
    if (result == 0 && serverName)
        result = mbedtls_ssl_set_hostname(&ssl, serverName);
    if (result != 0)
        return fail(TlsFailure::setup, result, text);
    mbedtls_ssl_set_bio(&ssl, this, bioSend, bioRecv, nullptr);

    handshakeLimit = &limit;
    auto lastHeard = std::chrono::steady_clock::now();
    result = setUpEnded(limit);
    while (result == 0 && ((result = mbedtls_ssl_handshake(&ssl)) == MBEDTLS_ERR_SSL_WANT_READ ||
                           result == MBEDTLS_ERR_SSL_WANT_WRITE))
        result = awaitHandshakeChannel(result, limit, lastHeard);
    handshakeLimit = nullptr;
    if (result != 0)
        return fail(TlsFailure::handshake, result, text);
    std::lock_guard<std::mutex> guard(tlsLock);
    sessionReady = true;
    return "";
}

int TlsClientSession::setUpEnded(const TlsSetUpLimit& limit) const
{
    if (closing || (limit.abandon && *limit.abandon))
        return MBEDTLS_ERR_SSL_CONN_EOF;
    return std::chrono::steady_clock::now() >= limit.deadline ? MBEDTLS_ERR_SSL_TIMEOUT : 0;
}

// Waits in short slices, so that an abandon flag is seen soon; a server is heard whenever the
// channel becomes ready, even for one byte, so only the deadline ends a trickle.
int TlsClientSession::awaitHandshakeChannel(int want, const TlsSetUpLimit& limit,
                                            std::chrono::steady_clock::time_point& lastHeard)
{
    for (;;) {
        if (const int ended = setUpEnded(limit))
            return ended;
        const auto now = std::chrono::steady_clock::now();
        const auto silenceEnds = lastHeard + handshakeSilence;
        if (now >= silenceEnds)
            return MBEDTLS_ERR_SSL_TIMEOUT;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::min(limit.deadline, silenceEnds) - now);
        const int waitMs = int(std::clamp<long long>(left.count(), 1, abandonCheckMs));
        if (channel.tlsWait(want, waitMs)) {
            lastHeard = std::chrono::steady_clock::now();
            return 0;
        }
    }
}

// During the handshake a peer that keeps the channel busy never lets the handshake return
// to its loop; the callbacks end it at the limit instead.
int TlsClientSession::bioSend(void* context, const unsigned char* buffer, std::size_t length)
{
    auto* self = static_cast<TlsClientSession*>(context);
    if (self->handshakeLimit)
        if (const int ended = self->setUpEnded(*self->handshakeLimit))
            return ended;
    const int result = self->channel.tlsSend(buffer, length);
    if (result < 0 && result != MBEDTLS_ERR_SSL_WANT_READ && result != MBEDTLS_ERR_SSL_WANT_WRITE)
        self->channelError = errno;
    return result;
}

int TlsClientSession::bioRecv(void* context, unsigned char* buffer, std::size_t length)
{
    auto* self = static_cast<TlsClientSession*>(context);
    if (self->handshakeLimit)
        if (const int ended = self->setUpEnded(*self->handshakeLimit))
            return ended;
    const int result = self->channel.tlsRecv(buffer, length);
    if (result < 0 && result != MBEDTLS_ERR_SSL_WANT_READ && result != MBEDTLS_ERR_SSL_WANT_WRITE)
        self->channelError = errno;
    return result;
}

template <typename Call>
std::int32_t TlsClientSession::call(Call tlsCall)
{
    for (;;) {
        int result;
        int error = 0;
        {
            std::lock_guard<std::mutex> guard(tlsLock);
            if (!sessionReady)
                return 0; // never connected, or already freed: the stream is closed
            channelError = 0;
            result = tlsCall();
            error = channelError;
        }
        const bool mustWait = result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE;
        if (mustWait && !closing) {
            channel.tlsWait(result, tlsWaitMs);
            continue;
        }
        if (result < 0) {
            lastSslError = result;
            // The framing tells failures apart by errno: a channel failure keeps its own, and a
            // TLS failure reads as a protocol error rather than whatever errno was left over
            // (a stale EAGAIN would make the framing retry a dead stream forever).
            errno = error ? error : EPROTO;
            if (result == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY)
                return 0; // the peer ended the stream in order
        }
        return closing ? 0 : result;
    }
}

std::int32_t TlsClientSession::read(void* buffer, std::size_t length)
{
    return call([&] { return mbedtls_ssl_read(&ssl, static_cast<unsigned char*>(buffer), length); });
}

std::int32_t TlsClientSession::write(const void* buffer, std::size_t length)
{
    return call([&] { return mbedtls_ssl_write(&ssl, static_cast<const unsigned char*>(buffer), length); });
}

void TlsClientSession::close()
{
    closing = true;
    std::lock_guard<std::mutex> guard(tlsLock);
    if (!sessionReady)
        return;
    // Bounded: a peer that never drains its window must not hold up the teardown.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int result = mbedtls_ssl_close_notify(&ssl);
        if (result != MBEDTLS_ERR_SSL_WANT_READ && result != MBEDTLS_ERR_SSL_WANT_WRITE)
            break;
        channel.tlsWait(result, 250);
    }
}

void TlsClientSession::releaseObjects()
{
    sessionReady = false;
    if (!objectsInitialised)
        return;
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&config);
    mbedtls_pk_free(&privateKey);
    mbedtls_x509_crt_free(&clientCertificate);
    mbedtls_x509_crt_free(&caChain);
    if (randomSeeded) {
        mbedtls_ctr_drbg_free(&random);
        mbedtls_entropy_free(&entropy);
        randomSeeded = false;
    }
    objectsInitialised = false;
}

void TlsClientSession::release()
{
    std::lock_guard<std::mutex> guard(tlsLock);
    releaseObjects();
}

wxString TlsClientSession::peerCertificateInfo()
{
    std::lock_guard<std::mutex> guard(tlsLock);
    const mbedtls_x509_crt* peer = sessionReady ? mbedtls_ssl_get_peer_cert(&ssl) : nullptr;
    if (!peer)
        return "";
    char text[1024];
    const int result = mbedtls_x509_crt_info(text, sizeof text, "", peer);
    if (result < 0)
        return wxString::Format("Error %d getting peer certificate details", result);
    wxString info = wxString::FromUTF8(text);
    for (const char* blankable : {"\n", "\t", "\r"})
        info.Replace(blankable, " ");
    return info;
}

wxString TlsClientSession::selectAppropriateSSLClientCert(const wxString& setting, const wxString& host,
                                                          std::int32_t port)
{
    const wxString key = wxString::Format("%s:%u|", host, unsigned(port)).Lower();
    const wxString lowered = setting.Lower();
    for (std::size_t at = 0; at != wxString::npos && at < setting.length();) {
        if (lowered.compare(at, key.length(), key) == 0)
            return setting.Mid(at + key.length()).BeforeFirst(',');
        at = setting.find(',', at);
        if (at != wxString::npos)
            ++at;
    }
    for (const wxString& entry : wxSplit(setting, ',', '\0'))
        if (!entry.Contains("|"))
            return entry;
    return "";
}

bool TlsClientSession::requestKeyPassword(char (&password)[passwordBufferSize], const TlsSetUpLimit& limit)
{
    std::memset(password, 0, sizeof password);
    const auto exchange = std::make_shared<KeyPasswordExchange>();

    GetPasswordPayload request;
    request.prompt = translate("GET_SSL_PASSWORD");
    request.mutex = &exchange->mutex;
    request.condition = &exchange->condition;
    request.done = &exchange->done;
    request.answer = &exchange->answer;
    request.exchange = exchange;
    if (!postPayloadEvent(EVT_GET_SSL_PASSWORD, request))
        return true; // shutting down: nobody will answer, so go on without a password

    // The main thread may be the one waiting for this thread to end, so the wait looks at
    // the set-up's limits in short slices.
    std::unique_lock<std::mutex> lock(exchange->mutex);
    while (!exchange->condition.wait_for(lock, std::chrono::milliseconds(abandonCheckMs),
                                         [&] { return exchange->done; })) {
        if (setUpEnded(limit) != 0)
            return false;
    }
    wxCharBuffer text = exchange->answer.mb_str();
    if (text.length() < sizeof password)
        std::memcpy(password, text.data(), text.length());
    mbedtls_platform_zeroize(text.data(), text.length());
    exchange->answer.clear();
    return true;
}
