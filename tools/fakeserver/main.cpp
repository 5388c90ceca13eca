// fakeserver: a stand-in USB server for black-box tests and benchmarks of the client.

#include "fakeserver/CommandLine.h"
#include "fakeserver/DeviceModel.h"
#include "fakeserver/FakeServer.h"
#include "fakeserver/MessageLineWriter.h"
#include "fakeserver/ReverseClients.h"
#include "fakeserver/ServiceAnnouncer.h"
#include "fakeserver/TransferHandler.h"

#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Blocks the signals the server acts on in every thread, so that they are only taken by
// serveUntilStopSignal.
sigset_t blockServerSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

// SIGUSR1 releases the held hellos; SIGUSR2 holds the answers to control requests, and
// answers them at the next SIGUSR2 (each says so on stderr); SIGINT or SIGTERM ends the wait.
void serveUntilStopSignal(const sigset_t& signals, fakeserver::FakeServer& server,
                          fakeserver::TransferHandler& transfers)
{
    int signal = 0;
    while (sigwait(&signals, &signal) == 0 && (signal == SIGUSR1 || signal == SIGUSR2)) {
        if (signal == SIGUSR1) {
            server.releaseHeldHellos();
            continue;
        }
        const bool answering = !transfers.answeringControl();
        transfers.setAnsweringControl(answering);
        std::cerr << "fakeserver: control answers " << (answering ? "released" : "held") << std::endl;
    }
}

// One line for each device that took OUT data off its pattern, so that a test sees how much.
void reportPatternMismatches(const fakeserver::TransferHandler& transfers, const std::vector<std::uint32_t>& addresses)
{
    for (const std::uint32_t address : addresses) {
        std::uint64_t mismatches = 0;
        for (const auto& [endpoint, counts] : transfers.activity(address).endpoints)
            mismatches += counts.patternMismatches;
        if (mismatches > 0)
            std::cerr << "fakeserver: device " << address << ": " << mismatches << " OUT transfers off the pattern\n";
    }
}

int run(fakeserver::CommandLine line)
{
    std::vector<std::uint32_t> addresses;
    for (const fakeserver::Device& device : line.devices)
        addresses.push_back(device.address);
    // Like a real server, this one answers device requests even when it offers no device.
    const auto model =
        std::make_shared<fakeserver::DeviceModel>(line.server.behaviour.hello.uuid, std::move(line.devices));
    const auto transfers = std::make_shared<fakeserver::TransferHandler>(
        model, [](const std::string& text) { std::cerr << "fakeserver: " << text << std::endl; });
    line.server.handlers.push_back(model);
    line.server.handlers.push_back(transfers);
    line.server.handlers.push_back(std::make_shared<fakeserver::ReverseClients>());
    std::ofstream messageFile;
    if (!line.messageFile.empty()) {
        messageFile.open(line.messageFile);
        if (!messageFile) {
            std::cerr << "fakeserver: cannot write " << line.messageFile << '\n';
            return 1;
        }
        line.server.handlers.push_back(std::make_shared<fakeserver::MessageLineWriter>(messageFile));
    }
    const sigset_t signals = blockServerSignals();
    fakeserver::FakeServer server(line.server);
    std::optional<fakeserver::ServiceAnnouncer> announcer;
    if (!line.announceType.empty()) {
        const auto& hello = line.server.behaviour.hello;
        announcer.emplace(fakeserver::ServiceRecords{line.announceType, hello.hostName, line.server.address,
                                                     server.tlsPort().value_or(server.tcpPort()), hello.serial});
    }
    if (const auto& dial = line.server.dial) {
        std::cout << "dial " << dial->address << ' ' << dial->port << '\n';
    } else if (const auto& rendezvous = line.server.rendezvous) {
        std::cout << "rendezvous " << rendezvous->serverAddress << ' ' << rendezvous->serverPort << '\n';
    } else {
        std::cout << "tcp " << line.server.address << ' ' << server.tcpPort() << '\n';
        if (const auto tlsPort = server.tlsPort())
            std::cout << "tls " << line.server.address << ' ' << *tlsPort << '\n';
    }
    std::cout << std::flush;
    serveUntilStopSignal(signals, server, *transfers);
    server.stop();
    reportPatternMismatches(*transfers, addresses);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        const auto line = fakeserver::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
        if (!line) {
            std::cout << fakeserver::usage();
            return 0;
        }
        return run(*line);
    } catch (const std::invalid_argument& error) {
        std::cerr << "fakeserver: " << error.what() << '\n' << fakeserver::usage();
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "fakeserver: " << error.what() << '\n';
        return 1;
    }
}
