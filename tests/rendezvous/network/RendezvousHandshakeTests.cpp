// Registration with the test rendezvous server over the namespace's loopback addresses.
#include "Attempt.h"
#include "NetworkNamespace.h"
#include "RendezvousServer.h"
#include "TestAddresses.h"

#include "net/rendezvous/RendezvousCipher.h"
#include "net/rendezvous/RendezvousHandshake.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

std::string localEndpoint(int socket)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return endpointText(address);
}

// A bare UDP socket on the address with a free port, standing in for a server that the test
// itself answers for (or not at all).
int boundSocket(const char* ipv4Text, std::uint16_t& port)
{
    const int descriptor = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(ipv4(ipv4Text));
    socklen_t length = sizeof address;
    if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(descriptor);
        return -1;
    }
    port = ntohs(address.sin_port);
    return descriptor;
}

// The server refuses the first interface address: the handshake goes on with the next one
// and keeps what that registration gave.
TEST(RendezvousHandshakeTest, ARefusedRegistrationGoesOnWithTheNextInterfaceAddress)
{
    ASSERT_TRUE(addLoopbackAddress("10.9.0.1"));
    ASSERT_TRUE(addLoopbackAddress("10.9.0.2"));
    ASSERT_TRUE(addLoopbackAddress("10.9.0.3"));
    rendezvous_tool::ServerOptions options;
    options.address = "10.9.0.3";
    options.refusedSources = {ipv4("10.9.0.1")};
    rendezvous_tool::RendezvousServer server(options);
    ASSERT_EQ(server.start(), "");

    Attempt attempt(kClientId, kClientPin, kServerId, kServerPin, "10.9.0.3", server.port());
    RendezvousContext& context = attempt.context();
    ASSERT_TRUE(rendezvousHandshake(context));

    ASSERT_EQ(attempt.registered.size(), 2u);
    EXPECT_EQ(attempt.registered[0].result, 0);
    EXPECT_NE(attempt.registered[1].result, 0);
    EXPECT_EQ(context.registrationWord, attempt.registered[1].word);
    ASSERT_TRUE(context.socket.valid());
    const std::string local = localEndpoint(context.socket.get());
    EXPECT_EQ(local.substr(0, 9), "10.9.0.2:");
    EXPECT_EQ(endpointText(context.serverAddress), "10.9.0.3:" + std::to_string(server.port()));

    // What the server was told: identity, pin, mode 0 and the socket's own endpoint.
    const auto seen = server.registrations();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].identity, kClientId);
    EXPECT_EQ(seen[1].pin, kClientPin);
    EXPECT_EQ(seen[1].mode, 0);
    EXPECT_EQ(seen[0].word, 0u) << "a context's first registration";
    EXPECT_EQ(seen[1].word, 0u) << "still the first: the refused one gave no word";
    EXPECT_EQ(seen[1].localAddress, ipv4("10.9.0.2"));
    EXPECT_EQ("10.9.0.2:" + std::to_string(seen[1].localPort), local);
    EXPECT_EQ(seen[1].publicAddress, ipv4("10.9.0.2"));
}

// With 127.0.0.1 alone nothing is sent; a later try after the retry delay finds the address
// added meanwhile and registers.
TEST(RendezvousHandshakeTest, WithOnlyTheLoopbackAddressNothingIsSentAndTheRetryRegisters)
{
    ASSERT_TRUE(removeLoopbackAddresses());
    rendezvous_tool::ServerOptions options;
    options.address = "127.0.0.1";
    rendezvous_tool::RendezvousServer server(options);
    ASSERT_EQ(server.start(), "");
    Attempt attempt(kClientId, kClientPin, kServerId, kServerPin, "127.0.0.1", server.port());
    attempt.run();

    EXPECT_FALSE(attempt.waitFor([&] { return attempt.started > 0; }, 2s));
    EXPECT_EQ(server.datagramsReceived(), 0u);

    ASSERT_TRUE(addLoopbackAddress("10.9.0.1"));
    EXPECT_TRUE(attempt.waitFor([&] { return attempt.started > 0; }, 20s));
    attempt.stop();
    EXPECT_EQ(server.registrations().size(), 1u);
}

// A server that takes the key packet and never answers: the stop request is seen between
// the handshake's waits and the attempt ends.
TEST(RendezvousHandshakeTest, AStopEndsAnAttemptWhoseServerNeverAnswers)
{
    ASSERT_TRUE(addLoopbackAddress("10.9.0.1"));
    ASSERT_TRUE(addLoopbackAddress("10.9.0.3"));
    std::uint16_t port = 0;
    const int silent = boundSocket("10.9.0.3", port);
    ASSERT_GE(silent, 0);

    Attempt attempt(kClientId, kClientPin, kServerId, kServerPin, "10.9.0.3", port);
    attempt.run();
    std::uint8_t packet[100];
    const ssize_t received = recv(silent, packet, sizeof packet, 0);
    EXPECT_EQ(received, 90);
    EXPECT_EQ(packet[0], RENDEZVOUS_CLIENT_KEY);
    attempt.stop();
    EXPECT_EQ(attempt.started, 0);
    close(silent);
}

// A datagram one byte longer than a packet is not a packet, even though its first 90 bytes
// would make one: the handshake waits on, and takes the true key packet after it. The key
// offered is the curve's base point, so the session key is the client's own public key.
TEST(RendezvousHandshakeTest, ALongerDatagramIsNoPacketAndTheWaitGoesOn)
{
    ASSERT_TRUE(addLoopbackAddress("10.9.0.1"));
    ASSERT_TRUE(addLoopbackAddress("10.9.0.3"));
    std::uint16_t port = 0;
    const int server = boundSocket("10.9.0.3", port);
    ASSERT_GE(server, 0);

    Attempt attempt(kClientId, kClientPin, kServerId, kServerPin, "10.9.0.3", port);
    attempt.run();
    RendezvousPacket clientKey{};
    sockaddr_in client{};
    socklen_t clientLength = sizeof client;
    ASSERT_EQ(recvfrom(server, clientKey.data(), clientKey.size(), 0, reinterpret_cast<sockaddr*>(&client), &clientLength),
              90);
    std::uint8_t serverKey[91] = {RENDEZVOUS_SERVER_KEY, 0, 0, 0, 41};
    serverKey[36] = 9; // the base point's X, big-endian
    const auto to = reinterpret_cast<const sockaddr*>(&client);
    ASSERT_EQ(sendto(server, serverKey, 91, 0, to, clientLength), 91);
    serverKey[4] = 42;
    ASSERT_EQ(sendto(server, serverKey, 90, 0, to, clientLength), 90);

    RendezvousPacket ciphered{};
    ASSERT_EQ(recv(server, ciphered.data(), ciphered.size(), 0), 90);
    RendezvousKey sessionKey{};
    std::copy_n(clientKey.begin() + 5, sessionKey.size(), sessionKey.begin());
    RendezvousPacket registration{};
    rendezvousDecrypt(sessionKey, ciphered, registration);
    EXPECT_EQ(registration[0], RENDEZVOUS_REGISTER);
    EXPECT_EQ(registration[4], 42) << "the session id of the packet taken";
    attempt.stop();
    close(server);
}

} // namespace
