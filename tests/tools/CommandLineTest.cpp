/*
 * Checks the fake server's argument parser. Each option must land in its field of the parsed
 * settings, and no arguments must give plain TCP on port 0 with no message file. Malformed
 * arguments must throw std::invalid_argument, and --help must give an empty result.
 */
#include "fakeserver/CommandLine.h"

#include <gtest/gtest.h>

using fakeserver::parseCommandLine;

namespace {

TEST(FakeServerCommandLine, TakesEveryOption)
{
    // The flags that take no value come last. --remote-admin reads back as 1, while --no-hello and
    // --no-ping-answer clear helloOnLogin and answerPings.
    const auto line = parseCommandLine({"--address", "::1", "--tcp-port", "4000", "--tls-port", "4001", "--cert", "c.pem",
                                        "--key", "k.pem", "--compression-limit", "0", "--max-connections", "3",
                                        "--messages", "out.txt", "--name", "N", "--serial", "S", "--hostname", "H",
                                        "--interface", "I", "--protocol-version", "7", "--hello-length", "188",
                                        "--remote-admin", "--uasp", "--no-hello", "--no-ping-answer"});
    ASSERT_TRUE(line);
    const auto& server = line->server;
    EXPECT_EQ(server.address, "::1");
    EXPECT_EQ(server.tcpPort, 4000);
    ASSERT_TRUE(server.tls);
    EXPECT_EQ(server.tls->port, 4001);
    EXPECT_EQ(server.tls->certificateFile, "c.pem");
    EXPECT_EQ(server.tls->keyFile, "k.pem");
    EXPECT_EQ(server.compressionLimit, 0u);
    EXPECT_EQ(server.maxConnections, 3u);
    EXPECT_EQ(line->messageFile, "out.txt");
    const auto& hello = server.behaviour.hello;
    EXPECT_EQ(hello.name, "N");
    EXPECT_EQ(hello.serial, "S");
    EXPECT_EQ(hello.hostName, "H");
    EXPECT_EQ(hello.interfaceName, "I");
    EXPECT_EQ(hello.protocolVersion, 7);
    EXPECT_EQ(hello.payloadLength, 188u);
    EXPECT_EQ(hello.remoteAdmin, 1);
    EXPECT_TRUE(hello.uaspSupported);
    EXPECT_FALSE(server.behaviour.helloOnLogin);
    EXPECT_FALSE(server.behaviour.answerPings);
}

TEST(FakeServerCommandLine, DefaultsToPlainTcpOnAnyPort)
{
    const auto line = parseCommandLine({});
    ASSERT_TRUE(line);
    EXPECT_EQ(line->server.tcpPort, 0);
    EXPECT_FALSE(line->server.tls);
    EXPECT_TRUE(line->messageFile.empty());
    // --help is no error: the parser hands back an empty result instead of throwing.
    EXPECT_FALSE(parseCommandLine({"--help"}));
}

TEST(FakeServerCommandLine, RejectsBadArguments)
{
    // Each case must fail on its own: an unknown flag, a missing value, a port past 65535, a
    // negative port or one with trailing text, a protocol version past 255, or TLS options given
    // only in part.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},        {"--tcp-port"},           {"--tcp-port", "65536"}, {"--tcp-port", "12x"},
        {"--tcp-port", "-1"}, {"--protocol-version", "256"}, {"--cert", "c.pem"}, {"--tls-port", "0", "--key", "k"},
    };
    // The first argument is streamed into the failure message to name the case.
    for (const auto& arguments : cases)
        EXPECT_THROW(parseCommandLine(arguments), std::invalid_argument) << arguments.front();
}

}  // namespace
