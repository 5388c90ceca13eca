// rendezvous-server: the test rendezvous server on one IPv4 address and UDP port, until
// SIGINT or SIGTERM.
//
// Usage: rendezvous-server ADDRESS:PORT [--refuse-from ADDRESS]... [--no-keepalive-answers]
#include "RendezvousServer.h"

#include <arpa/inet.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: rendezvous-server ADDRESS:PORT [--refuse-from ADDRESS]... [--no-keepalive-answers]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // Exits with 2 on a usage error, 1 when start fails, and 0 after a signal.
    if (argc < 2)
        return usage();
    rendezvous_tool::ServerOptions options;
    const std::string listen = argv[1];
    // rfind takes the last colon, so everything before it is the address; a missing colon is a
    // usage error.
    const auto colon = listen.rfind(':');
    if (colon == std::string::npos)
        return usage();
    options.address = listen.substr(0, colon);
    const long port = std::strtol(listen.c_str() + colon + 1, nullptr, 10);
    if (port < 0 || port > 65535)
        return usage();
    // A port of 0 lets the server pick any free port, and the port it actually bound is printed
    // below.
    options.port = static_cast<std::uint16_t>(port);
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        in_addr address{};
        if (option == "--refuse-from" && i + 1 < argc && inet_pton(AF_INET, argv[i + 1], &address) == 1) {
            // ServerOptions keeps refused sources in host order, hence ntohl; a missing or
            // unparsable address falls through to usage.
            options.refusedSources.push_back(ntohl(address.s_addr));
            ++i;
        } else if (option == "--no-keepalive-answers") {
            options.answerKeepalives = false;
        } else {
            return usage();
        }
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before the server starts, so any thread started after this inherits the mask and
    // SIGINT or SIGTERM stay pending for sigwait instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    rendezvous_tool::RendezvousServer server(options);
    const std::string error = server.start();
    if (!error.empty()) {
        std::fprintf(stderr, "rendezvous-server: %s\n", error.c_str());
        return 1;
    }
    std::printf("rendezvous server on %s:%u\n", options.address.c_str(), server.port());
    // stdout on a pipe is buffered, so it is flushed at once for a caller that waits for this line
    // to learn the port.
    std::fflush(stdout);
    int signal = 0;
    sigwait(&signals, &signal);
    server.stop();
    return 0;
}
