#pragma once
// Servers that dial the client: a listener thread accepts their connections and announces
// each accepted socket as a transport, labelled with the peer's numeric address. The twins
// differ in port, log texts and whether the client runs its TLS client on the socket.
//
// The TLS set-up of an accepted socket runs on a thread of its own with a deadline, so that
// a peer that stalls in its handshake holds up neither the listener nor the next peer; a
// socket whose set-up or verification fails is closed and never announced. The listener
// owns those threads and joins them before it ends.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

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
    void serveSockets(UniqueFd listener);
    void takeAccepted(UniqueFd socket);
    void startSecureSetUp(UniqueFd socket, const wxString& host, std::int32_t port);
    void reapSecureSetUps(bool all);

    const Variant& variant;
    std::list<std::unique_ptr<SecureSetUp>> secureSetUps; // listener thread only
};

// The TLS twin ("SSLReverse").
class SSLReverseLookupService final : public ReverseLookupService {
public:
    explicit SSLReverseLookupService(Application* application);
};
