// The source a peer counts against: its IPv4 address, loopback as one, an IPv6 peer by its
// /64, an IPv4-mapped peer as its IPv4 address.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "net/PeerSource.h"

namespace {

sockaddr_storage peerAt(const char* numeric)
{
    sockaddr_storage peer{};
    auto& ipv4 = reinterpret_cast<sockaddr_in&>(peer);
    auto& ipv6 = reinterpret_cast<sockaddr_in6&>(peer);
    if (inet_pton(AF_INET, numeric, &ipv4.sin_addr) == 1)
        ipv4.sin_family = AF_INET;
    else if (inet_pton(AF_INET6, numeric, &ipv6.sin6_addr) == 1)
        ipv6.sin6_family = AF_INET6;
    return peer;
}

} // namespace

TEST(PeerSourceKey, CountsLoopbackAsOneAndIPv6ByItsSlash64)
{
    const struct {
        const char* peer;
        const char* key;
    } cases[] = {
        {"10.0.0.7", "10.0.0.7"},
        {"192.0.2.255", "192.0.2.255"},
        {"127.0.0.1", "127.0.0.0/8"},
        {"127.255.3.4", "127.0.0.0/8"},
        {"126.255.255.255", "126.255.255.255"},
        {"128.0.0.1", "128.0.0.1"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"fe80::1", "fe80::/64"},
        {"::1", "::/64"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"::ffff:127.0.0.9", "127.0.0.0/8"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(peerSourceKey(peerAt(c.peer)), c.key) << c.peer;

    sockaddr_storage local{};
    local.ss_family = AF_UNIX;
    EXPECT_EQ(peerSourceKey(local), "");
}

// The host texts that announced servers go by: a listener's upper-case IPv6 text, a scoped
// address, and a text that is no address, which is a source of its own.
TEST(PeerSourceKey, OfAHostTextIsThatOfItsAddress)
{
    const struct {
        const char* host;
        const char* key;
    } cases[] = {
        {"10.0.0.7", "10.0.0.7"},
        {"127.0.2.9", "127.0.0.0/8"},
        {"2001:DB8:1:2::AB", "2001:db8:1:2::/64"},
        {"fe80::1%lo", "fe80::/64"},
        {"hub.example", "hub.example"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(peerSourceKeyOfHost(c.host), c.key) << c.host;
}
