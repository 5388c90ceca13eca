// Reading multicast DNS answers: which datagrams announce which server, and crafted ones that
// must announce nothing.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/DnsAnswer.h"
#include "net/DnsDatagram.h"

using namespace nettest;

namespace {

const std::string kPlainQuery = "_qnusb._tcp.local.";
const std::string kTlsQuery = "_ssl_qnusb._tcp.local.";
// The tests expect this address to be printed as fd00::9.
const DnsDatagram::Bytes kIPv6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};

// Parses a datagram and asks which server it announces for `query`; an empty optional means none.
std::optional<FoundServer> found(const DnsDatagram::Bytes& datagram, const std::string& query = kPlainQuery,
                                 bool preferIPv6 = false)
{
    return serverOfAnswer(parseDnsAnswer(datagram), query, preferIPv6);
}

DnsDatagram::Bytes withAddresses(const std::string& instance, bool a, bool aaaa)
{
    // The answer count must match the records written: PTR and SRV always, A and AAAA only as
    // asked. No TXT record is written.
    DnsDatagram datagram(0, std::uint16_t(2 + a + aaaa));
    // The PTR's owner is the service type, everything after the instance's first dot.
    datagram.record(instance.substr(instance.find('.') + 1), kDnsPtr, DnsDatagram::nameBytes(instance));
    datagram.record(instance, kDnsSrv, DnsDatagram::srvData(7575));
    if (a)
        datagram.record("hub.local.", kDnsA, {192, 168, 1, 9});
    if (aaaa)
        datagram.record("hub.local.", kDnsAaaa, kIPv6);
    return datagram.data();
}

TEST(DnsAnswerRules, AnAnswerWithPortAddressAndMatchingNameAnnouncesItsServer)
{
    const auto plain = found(serverAnswer("Hub._qnusb._tcp.local.", 7575, "abc"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->host, "192.168.1.9");
    EXPECT_EQ(plain->port, 7575);
    EXPECT_FALSE(plain->tls);
    EXPECT_EQ(plain->label, "abc");

    // Each variant takes one thing from an otherwise good answer: the SRV record, the matching
    // service type, or every address.
    EXPECT_FALSE(found(serverAnswer("Hub._qnusb._tcp.local.", 0, "abc"))) << "without an SRV record";
    EXPECT_FALSE(found(serverAnswer("Hub._other._tcp.local.", 7575, "abc"))) << "another service";
    EXPECT_FALSE(found(withAddresses("Hub._qnusb._tcp.local.", false, false))) << "no address";

    // With both A and AAAA present, preferIPv6 picks which address is reported; with only AAAA,
    // that address is used even without the preference.
    EXPECT_EQ(found(withAddresses("Hub._qnusb._tcp.local.", true, true), kPlainQuery, true)->host, "fd00::9");
    EXPECT_EQ(found(withAddresses("Hub._qnusb._tcp.local.", true, true), kPlainQuery, false)->host, "192.168.1.9");
    EXPECT_EQ(found(withAddresses("Hub._qnusb._tcp.local.", false, true))->host, "fd00::9");
}

// The TLS service type ends with the plain one, so both instances announce it, and both
// over TLS: by "SSL" in the name or by the type in any letter case.
TEST(DnsAnswerRules, TlsServersAreKnownByTheirTypeOrByTheirName)
{
    struct Case {
        std::string instance, query;
        bool tls;
    } cases[] = {
        {"Hub._ssl_qnusb._tcp.local.", kTlsQuery, true},
        {"Hub._ssl_qnusb._tcp.local.", kPlainQuery, true},
        {"Hub._SSL_QNUSB._TCP.LOCAL.", kTlsQuery, true},
        {"SSL Hub._qnusb._tcp.local.", kPlainQuery, true},
        {"Hub._qnusb._tcp.local.", kPlainQuery, false},
    };
    for (const Case& c : cases) {
        const auto server = found(serverAnswer(c.instance, 7575, "x"), c.query);
        ASSERT_TRUE(server) << c.instance;
        EXPECT_EQ(server->tls, c.tls) << c.instance;
    }
    // The reverse does not hold: a plain instance does not answer the TLS query.
    EXPECT_FALSE(found(serverAnswer("Hub._qnusb._tcp.local.", 7575, "x"), kTlsQuery));
}

// A whole answer after a question whose name is a chain of `pointers` pointers (the first in
// the question, the rest after the records) ending in one name, or in a pointer to `lastTarget`.
DnsDatagram::Bytes pointerChain(int pointers, std::uint16_t lastTarget = 0)
{
    const auto answer = serverAnswer("Hub._qnusb._tcp.local.", 7575, "abc");
    // One question and the four records of serverAnswer.
    DnsDatagram datagram(1, 4);
    // The question's name starts as a placeholder pointer, since the chain's offset is known only
    // once the records are appended, copied without serverAnswer's 12-byte header.
    datagram.pointer(0).u16(kDnsPtr).u16(1).raw({answer.begin() + 12, answer.end()});
    const std::size_t chain = datagram.size();
    // Each pointer refers to the 2-byte slot right after it; with pointers = 3 and the chain at
    // offset C, the question points to C, C to C+2, and C+2 to C+4, where the name q.local. lies.
    for (int i = 1; i < pointers; ++i)
        datagram.pointer(std::uint16_t(chain + 2 * i));
    if (lastTarget)
        datagram.pointer(lastTarget);
    else
        datagram.name("q.local.");
    auto bytes = datagram.data();
    // Turns the placeholder at offset 12 into a pointer to the chain's start: the two high bits
    // mark a pointer and the rest hold the offset.
    bytes[12] = std::uint8_t(0xC0 | chain >> 8);
    bytes[13] = std::uint8_t(chain);
    return bytes;
}

DnsDatagram::Bytes manyLabels(int labels)
{
    std::string name;
    for (int i = 0; i < labels; ++i)
        name += "a.";
    // Five answers: the TXT owned by the long name comes first, so the reader must walk past it to
    // reach serverAnswer's four records.
    DnsDatagram datagram(0, 5);
    datagram.record(name, kDnsTxt, DnsDatagram::txtData("first"));
    auto answer = serverAnswer("Hub._qnusb._tcp.local.", 7575, "abc");
    datagram.raw({answer.begin() + 12, answer.end()});
    return datagram.data();
}

// These are the largest chain and label count that must be read; the next test shows one more of
// either is refused.
TEST(DnsAnswerLimits, SixteenPointersAndSixtyFourLabelsAreRead)
{
    EXPECT_TRUE(found(pointerChain(16)));
    EXPECT_TRUE(found(manyLabels(64)));
}

TEST(DnsAnswerLimits, CraftedDatagramsAnnounceNothing)
{
    const std::string instance = "Hub._qnusb._tcp.local.";
    // These append the three records a good answer needs, so each crafted case can leave one out
    // or break it.
    const auto ptr = [&](DnsDatagram& d) { d.record("_qnusb._tcp.local.", kDnsPtr, DnsDatagram::nameBytes(instance)); };
    const auto srv = [&](DnsDatagram& d) { d.record(instance, kDnsSrv, DnsDatagram::srvData(7575)); };
    const auto a = [](DnsDatagram& d) { d.record("hub.local.", kDnsA, {192, 168, 1, 9}); };

    DnsDatagram loop(1, 0);
    // Offset 12 is this pointer itself, since the header takes the first 12 bytes.
    loop.pointer(12).u16(kDnsPtr).u16(1);

    DnsDatagram outside(1, 0);
    // 0x3FFF is the largest offset a pointer can hold, far past the end of this short datagram.
    outside.pointer(0x3FFF).u16(kDnsPtr).u16(1);

    DnsDatagram truncated(0, 3);
    ptr(truncated);
    srv(truncated);
    a(truncated);
    DnsDatagram::Bytes cut = truncated.data();
    // Dropping two bytes leaves the last A record shorter than its declared length.
    cut.resize(cut.size() - 2);

    DnsDatagram longA(0, 3), shortA(0, 3), longAaaa(0, 3);
    for (DnsDatagram* d : {&longA, &shortA, &longAaaa}) {
        ptr(*d);
        srv(*d);
    }
    longA.record("hub.local.", kDnsA, {192, 168, 1, 9, 1});
    shortA.record("hub.local.", kDnsA, {192, 168, 1});
    longAaaa.record("hub.local.", kDnsAaaa, {kIPv6.begin(), kIPv6.end() - 1});

    DnsDatagram shortSrv(0, 3);
    ptr(shortSrv);
    a(shortSrv);
    // Five bytes: priority, weight and only one byte of the port.
    shortSrv.record(instance, kDnsSrv, {0, 0, 0, 0, 0x1d});

    // A TXT record that claims more data than the datagram holds hides the SRV after it.
    DnsDatagram longTxt(0, 4);
    ptr(longTxt);
    a(longTxt);
    longTxt.name(instance).recordHeader(kDnsTxt, 200).raw({3, 'a', 'b', 'c'});
    srv(longTxt);

    // A PTR target that runs on beyond its record's data, and one longer than its field.
    DnsDatagram ptrBeyondRecord(0, 3);
    ptrBeyondRecord.name("_qnusb._tcp.local.").recordHeader(kDnsPtr, 2).name(instance);
    srv(ptrBeyondRecord);
    a(ptrBeyondRecord);
    const std::string label63(63, 'h');
    // Four 63-byte labels and the service type encode to 275 bytes.
    const std::string longInstance = label63 + "." + label63 + "." + label63 + "." + label63 + "._qnusb._tcp.local.";
    DnsDatagram longPtr(0, 3);
    longPtr.record("_qnusb._tcp.local.", kDnsPtr, DnsDatagram::nameBytes(longInstance));
    srv(longPtr);
    a(longPtr);

    // Each datagram breaks one rule, and none of them may yield a server.
    const std::pair<const char*, DnsDatagram::Bytes> cases[] = {
        {"pointer loop", loop.data()},
        {"17 pointers", pointerChain(17)},
        {"65 labels", manyLabels(65)},
        {"pointer outside the datagram", outside.data()},
        {"pointer chain leaving the datagram", pointerChain(3, 0x3FF0)},
        {"truncated record", cut},
        {"A of 5 bytes", longA.data()},
        {"A of 3 bytes", shortA.data()},
        {"AAAA of 15 bytes", longAaaa.data()},
        {"short SRV", shortSrv.data()},
        {"long TXT", longTxt.data()},
        {"PTR beyond its record", ptrBeyondRecord.data()},
        {"long PTR", longPtr.data()},
        {"header only", DnsDatagram(0, 0).data()},
        {"less than a header", {0, 0, 0x84}},
    };
    for (const auto& [name, datagram] : cases)
        EXPECT_FALSE(found(datagram)) << name;
}

TEST(DnsAnswerLimits, TextsAreCutToTheirFields)
{
    const auto server = found(serverAnswer("Hub._qnusb._tcp.local.", 7575, std::string(60, 't')));
    ASSERT_TRUE(server);
    // The 60-character TXT label comes back as its first 36 characters.
    EXPECT_EQ(server->label, std::string(36, 't'));
    // A PTR name of four 63-byte labels encodes to 257 bytes; the parsed name is cut to exactly
    // DnsAnswer::maxNameBytes.
    EXPECT_EQ(parseDnsAnswer(DnsDatagram(0, 1)
                                 .record("x.local.", kDnsPtr, DnsDatagram::nameBytes(std::string(63, 'n') + "." +
                                                                                     std::string(63, 'n') + "." +
                                                                                     std::string(63, 'n') + "." +
                                                                                     std::string(63, 'n') + "."))
                                 .data())
                  .ptrName.size(),
              DnsAnswer::maxNameBytes);
}

} // namespace
