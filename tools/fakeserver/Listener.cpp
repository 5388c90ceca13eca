/*
 * Accepts TCP connections on a background thread and hands each accepted socket to a callback. A
 * wakeup descriptor lets stop() end the wait.
 */
#include "fakeserver/Listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>


namespace fakeserver {

// The members are built in declaration order, so the thread starts last, after the socket, port,
// callback and wakeup it uses exist.
Listener::Listener(const std::string& address, std::uint16_t port, AcceptCallback onAccept)
    : socket_(listenTcp(address, port)),
      port_(localPort(socket_.get())),
      onAccept_(std::move(onAccept)),
      thread_([this] { run(); })
{
}

Listener::~Listener()
{
    stop();
}

void Listener::stop()
{
    // Signalling makes the thread's wait return something other than Ready, which ends run().
    wakeup_.signal();
    if (thread_.joinable())
        thread_.join();
    // The socket closes only after the join, so the thread never waits on a closed descriptor.
    socket_.reset();
}

void Listener::run()
{
    while (waitForSocket(socket_.get(), false, wakeup_.fd()) == SocketWait::Ready) {
        UniqueFd accepted(::accept4(socket_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        // A failed accept is skipped and the loop waits again.
        if (accepted.get() < 0)
            continue;
        const int on = 1;
        ::setsockopt(accepted.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        onAccept_(std::move(accepted));
    }
}

}  // namespace fakeserver
