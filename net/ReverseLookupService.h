#pragma once
// Servers that dial the client: a listener thread accepts their connections and announces
// each accepted socket as a transport, labelled with the peer's numeric address. The twins
// differ in port, log texts and whether the client runs its TLS client on the socket.
//
// The TLS set-up of an accepted socket runs on a thread of its own with a deadline, so that
// a peer that stalls in its handshake holds up neither the listener nor the next peer; a
// socket whose set-up or verification fails is closed and never announced. The listener
// owns those threads and joins them before it ends. At most 64 set-ups run at once, at most
// 2 of them for one source (net/PeerSource.h); when every place is taken, the oldest set-up
// of a busy source gives way to a source that holds none (net/SetUpPlaces.h), and other
// sockets are closed at once.
//
// A passing accept error (a shortage of descriptors, a peer that gave up) is logged once per
// burst and the listener goes on, after a pause for a shortage; only an error of the
// listening socket itself ends it, and the service then counts as stopped.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/BurstNotice.h"
#include "app/LogRateLimit.h"
#include "app/UniqueFd.h"
#include "net/LookupService.h"

class ReverseLookupService : public LookupService {
public:
    // The plain twin ("Reverse").
    explicit ReverseLookupService(Application* application);
    ~ReverseLookupService() override;

    void start() override;
    void stop() override;
    void refresh() override;
    bool findsAnnouncedServers() const override { return true; }

    // The host text under which a peer is announced: its numeric address upper-cased, an
    // IPv4 peer of the dual-stack socket by its dotted address.
    static wxString peerHostText(const char* numericHost);

    struct Variant;

protected:
    ReverseLookupService(Application* application, const Variant& variant);

private:
    struct SecureSetUp;

    void lookupThreadRoutine();
    UniqueFd setupTCPServer();
    bool serveSockets(UniqueFd listener);
    void takeAccepted(UniqueFd socket);
    void startSecureSetUp(UniqueFd socket, const wxString& host, std::int32_t port, const std::string& source);
    // Whether the set-up from `source` may start, giving another's place to it when it must.
    bool placeSecureSetUp(const std::string& source, const wxString& host);
    // Ends `setUp` at once and joins its thread.
    void replaceSecureSetUp(SecureSetUp& setUp);
    void reapSecureSetUps(bool all);

    const Variant& variant;
    // The listener thread's alone.
    std::list<std::unique_ptr<SecureSetUp>> secureSetUps;
    // Lines that peers bring about, each kind at most once a second.
    LogRateLimit droppedPeers;
    LogRateLimit refusedSetUps{"TLS set-ups refused", wxLOG_Message};
    LogRateLimit replacedSetUps{"TLS set-ups given way", wxLOG_Message};
    BurstNotice threadShortage;
};

// The TLS twin ("SSLReverse").
class SSLReverseLookupService final : public ReverseLookupService {
public:
    explicit SSLReverseLookupService(Application* application);
};
