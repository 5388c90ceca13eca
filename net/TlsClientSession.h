#pragma once
// The TLS client of a transport: the client certificate that "/General/SSLClientCert" names
// for the server (its key password asked for when needed), the CA chain of
// "/General/SSLCAFile", the handshake with the server's chain verified against it, and the
// reads and writes of the session. The bytes travel over the transport's own channel.
//
// One session serves the connection's receive thread and its send thread. Mbed TLS allows
// only one thread inside a context at a time, so every TLS call is made under the session's
// lock, and the channel is driven without blocking: a thread that must wait for it waits
// after releasing the lock. A read waiting for data thus never holds up a write, and a write
// waiting for room never holds up the read that lets the peer drain it: the stream stays
// full duplex.

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <wx/string.h>

class Application;

// What a TLS session runs over. Every call returns at once: a byte count, 0 for the end of
// the stream, MBEDTLS_ERR_SSL_WANT_READ or MBEDTLS_ERR_SSL_WANT_WRITE when it would have to
// wait, or another negative Mbed TLS code with errno telling the cause.
class TlsChannel {
public:
    virtual ~TlsChannel() = default;
    virtual int tlsSend(const unsigned char* buffer, std::size_t length) = 0;
    virtual int tlsRecv(unsigned char* buffer, std::size_t length) = 0;
    // Waits up to `timeoutMs` until the channel can do what `want` (one of the two WANT codes)
    // asks; false when the time passed first.
    virtual bool tlsWait(int want, int timeoutMs) = 0;
};

// The steps of a set-up that can fail with a library code of their own.
enum class TlsFailure {
    noCaFile,          // "/General/SSLCAFile" is empty (the code is 0)
    caFile,            // the CA file cannot be read
    clientCertificate, // the client certificate cannot be read or used
    clientKey,         // its private key cannot be read (the path is given)
    seed,              // the random generator cannot be seeded
    configDefaults,
    setup,
    handshake,
};
// The library's text for one of its codes (at most 255 bytes).
wxString tlsLibraryErrorText(int code);

// A transport's text for a failed step: `code` is the library's negative result.
using TlsFailureText = std::function<wxString(TlsFailure failure, int code, const wxString& path)>;

// What ends a TLS set-up before it succeeds, besides the session's own close(): its
// deadline, or `abandon` once set. The default sets no limit of its own.
struct TlsSetUpLimit {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    const std::atomic<bool>* abandon = nullptr;
};

class TlsClientSession {
public:
    // How long a set-up, from loading the credentials to the end of the handshake, may take
    // at most: a peer that trickles its handshake is given up then.
    static constexpr std::chrono::seconds setUpTimeLimit{20};

    explicit TlsClientSession(TlsChannel& channel);
    ~TlsClientSession();
    TlsClientSession(const TlsClientSession&) = delete;
    TlsClientSession& operator=(const TlsClientSession&) = delete;

    // Starts from fresh objects, then loads the client certificate that the settings name for
    // host:port and the CA chain, waiting for a key password as `limit` allows. "" or the
    // error text.
    wxString loadCredentials(Application* application, const wxString& host, std::int32_t port,
                             const TlsFailureText& text, const TlsSetUpLimit& limit = {});
    // Seeds the session's random generator from the default entropy source.
    wxString seedRandom(const TlsFailureText& text);
    // The client side of the handshake, the server's chain verified against the CA chain and,
    // when `serverName` is not null, issued for that name. Fails at the limit's deadline
    // however much the server still sends, when the server is silent for 5 seconds, and at
    // once on close() (the channel is expected to wake its waits then) or within a quarter of
    // a second of the limit's `abandon`. "" or the error text.
    wxString handshake(const char* serverName, const TlsSetUpLimit& limit, const TlsFailureText& text);

    // One TLS read or write, repeated while the channel must be waited for: a byte count, 0
    // for the end of the stream or once closing, or the negative code (kept as the last
    // error, with errno set to the channel's cause, else EPROTO).
    std::int32_t read(void* buffer, std::size_t length);
    std::int32_t write(const void* buffer, std::size_t length);
    // From now on reads and writes end with 0 and a set-up under way fails; sends the close
    // notification (a bounded wait for room) when a session runs. Any thread.
    void close();
    bool isClosing() const { return closing; }
    // Frees every TLS object; the session ends.
    void release();
    // One line describing the server's certificate, or "".
    wxString peerCertificateInfo();
    std::int32_t lastError() const { return lastSslError; }

    // The lock every TLS call is made under, for the transport's own state that must change
    // with the session's.
    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(tlsLock); }
    // Whether the handshake has succeeded and the session is not yet released; under lock().
    bool ready() const { return sessionReady; }

    static constexpr std::size_t passwordBufferSize = 64;
    // The client certificate path that the "/General/SSLClientCert" setting gives for
    // host:port, or "" when it gives none.
    static wxString selectAppropriateSSLClientCert(const wxString& setting, const wxString& host, std::int32_t port);

private:
    wxString loadClientCertificate(const wxString& path, const TlsFailureText& text, const TlsSetUpLimit& limit);
    // Asks the user for a key password through the synchronous password request; blocks
    // until the main thread answers or the set-up ends, so it must never run there. False
    // when it stopped waiting. An answer longer than 63 bytes leaves the buffer empty.
    bool requestKeyPassword(char (&password)[passwordBufferSize], const TlsSetUpLimit& limit);
    // 0 while the set-up may go on; else the code it fails with: the connection's end once
    // closed or abandoned, a time-out once past its deadline.
    int setUpEnded(const TlsSetUpLimit& limit) const;
    // Waits for the channel during the handshake; 0 once it can go on, else the failure.
    int awaitHandshakeChannel(int want, const TlsSetUpLimit& limit,
                              std::chrono::steady_clock::time_point& lastHeard);
    wxString fail(TlsFailure failure, int code, const TlsFailureText& text);
    void releaseObjects();
    template <typename Call>
    std::int32_t call(Call tlsCall);

    static int bioSend(void* context, const unsigned char* buffer, std::size_t length);
    static int bioRecv(void* context, unsigned char* buffer, std::size_t length);

    TlsChannel& channel;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config config;
    mbedtls_pk_context privateKey;
    mbedtls_x509_crt clientCertificate;
    mbedtls_x509_crt caChain;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context random;
    std::mutex tlsLock;
    bool objectsInitialised = false;
    bool randomSeeded = false;
    bool sessionReady = false;
    int channelError = 0; // errno of the channel's last failed call
    // The limit of the handshake under way, or null: the channel callbacks end a handshake
    // that a peer keeps busy without a pause once it is reached.
    const TlsSetUpLimit* handshakeLimit = nullptr;
    std::atomic<std::int32_t> lastSslError{0};
    std::atomic<bool> closing{false};
};
