/*
 * Checks the fake server's full argument parser, which turns flat string arguments into server
 * settings, a message file, an announce type and a list of devices. Server options cover
 * listening, dialling out and meeting through a rendezvous server. Each --device value is a
 * comma-separated key=value spec, and the parser builds the device's descriptors from its kind,
 * speed and behaviour. Every malformed argument, spec or combination must throw
 * std::invalid_argument, and --help yields an empty result.
 */
#include "fakeserver/BuiltInDescriptors.h"
#include "fakeserver/CommandLine.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/TempDir.h"

using fakeserver::DescriptorKind;
using fakeserver::parseCommandLine;
using fakeserver::Speed;

namespace {

TEST(FakeServerCommandLine, TakesEveryOption)
{
    // --after-hello takes type:length[:count] and may repeat. Each use appends one burst in order,
    // and a missing count means 1, as the second burst shows.
    const auto line = parseCommandLine({"--address", "::1", "--tcp-port", "4000", "--tls-port", "4001", "--cert", "c.pem",
                                        "--key", "k.pem", "--compression-limit", "0", "--max-connections", "3",
                                        "--messages", "out.txt", "--name", "N", "--serial", "S", "--hostname", "H",
                                        "--interface", "I", "--protocol-version", "7", "--hello-length", "188",
                                        "--remote-admin", "--uasp", "--no-hello", "--no-ping-answer", "--announce",
                                        "_qnusb._tcp", "--hold-hello", "--after-hello", "45:65536:8", "--after-hello",
                                        "24:10"});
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
    EXPECT_EQ(line->announceType, "_qnusb._tcp");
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
    EXPECT_TRUE(server.behaviour.holdHello);
    const auto& bursts = server.behaviour.afterHello;
    ASSERT_EQ(bursts.size(), 2u);
    EXPECT_EQ(bursts[0].type, 45);
    EXPECT_EQ(bursts[0].payloadLength, 65536u);
    EXPECT_EQ(bursts[0].count, 8u);
    EXPECT_EQ(bursts[1].type, 24);
    EXPECT_EQ(bursts[1].payloadLength, 10u);
    EXPECT_EQ(bursts[1].count, 1u);
}

TEST(FakeServerCommandLine, DefaultsToPlainTcpOnAnyPort)
{
    const auto line = parseCommandLine({});
    ASSERT_TRUE(line);
    EXPECT_EQ(line->server.tcpPort, 0);
    EXPECT_FALSE(line->server.tls);
    EXPECT_TRUE(line->messageFile.empty());
    EXPECT_FALSE(parseCommandLine({"--help"}));
}

TEST(FakeServerCommandLine, DialsAnIPv4OrBracketedIPv6AddressPlainOrTls)
{
    // --dial takes host:port, and the brackets around an IPv6 host are stripped from the stored
    // address.
    const auto plain = parseCommandLine({"--dial", "127.0.0.1:7573"});
    ASSERT_TRUE(plain && plain->server.dial);
    EXPECT_EQ(plain->server.dial->address, "127.0.0.1");
    EXPECT_EQ(plain->server.dial->port, 7573);
    EXPECT_FALSE(plain->server.dial->tls);
    // --dial-tls only sets a flag on the dial settings, and on its own it is rejected.
    const auto tls = parseCommandLine({"--dial", "[::1]:7572", "--dial-tls", "--cert", "c.pem", "--key", "k.pem"});
    ASSERT_TRUE(tls && tls->server.dial);
    EXPECT_EQ(tls->server.dial->address, "::1");
    EXPECT_EQ(tls->server.dial->port, 7572);
    EXPECT_TRUE(tls->server.dial->tls);
}

TEST(FakeServerCommandLine, MeetsThroughARendezvousServerByBase58IdentityAndPin)
{
    // The rendezvous settings take the server from --rendezvous and the local address from
    // --address. The identity and pin are Base58 text, turned into fixed-size byte arrays.
    const auto line = parseCommandLine({"--address", "10.9.0.3", "--rendezvous", "10.9.0.2:7000", "--identity",
                                        "CcGLSbEK2vTRSvBn7hfD58", "--pin", "5Q", "--role", "connects"});
    ASSERT_TRUE(line && line->server.rendezvous);
    const auto& rendezvous = *line->server.rendezvous;
    EXPECT_EQ(rendezvous.serverAddress, "10.9.0.2");
    EXPECT_EQ(rendezvous.serverPort, 7000);
    EXPECT_EQ(rendezvous.localAddress, "10.9.0.3");
    EXPECT_EQ(rendezvous.identity,
              (rendezvous_tool::Identity{0x5E, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    // A small value stands right-aligned.
    EXPECT_EQ(rendezvous.pin, (rendezvous_tool::Pin{0, 0, 0, 0xFF}));
    EXPECT_EQ(rendezvous.role, rendezvous_tool::PeerRole::connects);
    // A pin can fill all four of its bytes with 0xFF.
    EXPECT_EQ(parseCommandLine({"--rendezvous", "10.9.0.2:7000", "--pin", "7YXq9G"})->server.rendezvous->pin,
              (rendezvous_tool::Pin{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(FakeServerCommandLine, RejectsBadArguments)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},        {"--tcp-port"},           {"--tcp-port", "65536"}, {"--tcp-port", "12x"},
        {"--tcp-port", "-1"}, {"--protocol-version", "256"}, {"--cert", "c.pem"}, {"--tls-port", "0", "--key", "k"},
        {"--dial", "127.0.0.1"}, {"--dial", "127.0.0.1:x"}, {"--dial-tls"}, {"--dial", "::1:7572", "--dial-tls"},
        {"--rendezvous", "10.9.0.2"}, {"--identity", "2"}, {"--rendezvous", "10.9.0.2:1", "--pin", "7YXq9H"},
        {"--rendezvous", "10.9.0.2:1", "--pin", "0OIl"}, {"--rendezvous", "10.9.0.2:1", "--role", "both"},
        {"--rendezvous", "10.9.0.2:1", "--dial", "127.0.0.1:1"}, {"--announce", "_qnusb._tcp", "--dial", "127.0.0.1:1"},
        {"--announce"}, {"--after-hello", "45"}, {"--after-hello", "256:1"}, {"--after-hello", "45:1:x"},
    };
    for (const auto& arguments : cases)
        EXPECT_THROW(parseCommandLine(arguments), std::invalid_argument) << arguments.front();
}

TEST(FakeServerCommandLine, TakesDevicesWithEveryKeyAndBuildsTheirDescriptors)
{
    // A value runs to the next comma, so vendor can hold a space. The second device shows which
    // keys may be left out.
    const auto line = parseCommandLine(
        {"--device",
         "address=7,vid=0x1234,pid=ABCD,kind=mass-storage,speed=full,vendor=Acme Corp,product=Stick,serial=S-1,"
         "nickname=Backup,password=secret,user=bob,refuse=-3,power-result=-5,answer-use=1500",
         "--device", "address=8,vid=1,pid=2,speed=super,answer-use=never",
         "--device", "address=9,vid=1,pid=2,kind=hid-interrupt,speed=low"});
    ASSERT_TRUE(line);
    ASSERT_EQ(line->devices.size(), 3u);
    const auto& full = line->devices[0];
    EXPECT_EQ(full.address, 7u);
    // Hex fields take an optional 0x prefix: vid=0x1234 and pid=ABCD are both read as hexadecimal.
    // This is why vid=10000, that is 0x10000, is rejected below as past 16 bits.
    EXPECT_EQ(full.idVendor, 0x1234);
    EXPECT_EQ(full.idProduct, 0xabcd);
    EXPECT_EQ(full.vendor, "Acme Corp");
    EXPECT_EQ(full.product, "Stick");
    EXPECT_EQ(full.serial, "S-1");
    EXPECT_EQ(full.nickname, "Backup");
    EXPECT_EQ(full.speed, Speed::Full);
    EXPECT_EQ(full.password, "secret");
    EXPECT_EQ(full.userName, "bob");
    EXPECT_EQ(full.refusal, -3);
    EXPECT_EQ(full.portPowerResult, -5);
    // answer-use is a delay in milliseconds, or the word never for kNeverAnswered.
    EXPECT_EQ(full.useAnswerDelay, std::chrono::milliseconds(1500));
    // The parser builds descriptors from the kind together with the parsed fields, so the same
    // call on the parsed device must give the same bytes.
    EXPECT_EQ(full.descriptors, fakeserver::builtInDescriptors(DescriptorKind::MassStorage, full));

    const auto& plain = line->devices[1];
    EXPECT_EQ(plain.speed, Speed::Super);
    EXPECT_TRUE(plain.vendor.empty());
    // An unset password and refusal stay empty, a missing power result is 0, and a missing kind
    // means VendorBulk.
    EXPECT_FALSE(plain.password);
    EXPECT_FALSE(plain.refusal);
    EXPECT_EQ(plain.useAnswerDelay, fakeserver::Device::kNeverAnswered);
    EXPECT_EQ(plain.portPowerResult, 0);
    EXPECT_EQ(plain.descriptors, fakeserver::builtInDescriptors(DescriptorKind::VendorBulk, plain));

    const auto& hid = line->devices[2];
    EXPECT_EQ(hid.speed, Speed::Low);
    EXPECT_EQ(hid.descriptors, fakeserver::builtInDescriptors(DescriptorKind::HidInterrupt, hid));
}

TEST(FakeServerCommandLine, TakesTheNewKindsAndTheDataBehaviours)
{
    const auto line = parseCommandLine({"--device", "address=1,vid=1,pid=2,kind=iso-stream,speed=full",
                                        "--device", "address=2,vid=1,pid=2,kind=vendor-bulk-alt,behaviour=source-sink",
                                        "--device", "address=3,vid=1,pid=2,kind=hid-interrupt",
                                        "--device", "address=4,vid=1,pid=2,kind=hid-interrupt,behaviour=echo",
                                        "--device", "address=5,vid=1,pid=2,stall-after=7,stall-count=3,behaviour=reports",
                                        "--device", "address=6,vid=1,pid=2,echo-length=ffff",
                                        "--device", "address=7,vid=1,pid=2,behaviour=source-sink,pattern=1",
                                        "--device", "address=8,vid=1,pid=2,behaviour=source-sink,iso-interval=7"});
    ASSERT_TRUE(line);
    ASSERT_EQ(line->devices.size(), 8u);
    const auto& iso = line->devices[0];
    EXPECT_EQ(iso.descriptors, fakeserver::builtInDescriptors(DescriptorKind::IsoStream, iso));
    // A device without behaviour= gets Echo, as the iso device shows. An HID interrupt device gets
    // Reports instead.
    EXPECT_EQ(iso.behaviour, fakeserver::DataBehaviour::Echo);
    EXPECT_FALSE(iso.stallAfter);
    const auto& alternate = line->devices[1];
    EXPECT_EQ(alternate.descriptors, fakeserver::builtInDescriptors(DescriptorKind::VendorBulkAlternate, alternate));
    EXPECT_EQ(alternate.behaviour, fakeserver::DataBehaviour::SourceSink);
    EXPECT_EQ(line->devices[2].behaviour, fakeserver::DataBehaviour::Reports);
    EXPECT_EQ(line->devices[3].behaviour, fakeserver::DataBehaviour::Echo);
    EXPECT_EQ(line->devices[4].behaviour, fakeserver::DataBehaviour::Reports);
    EXPECT_EQ(line->devices[4].stallAfter, 7u);
    EXPECT_EQ(line->devices[4].stallCount, 3u);
    // stall-count defaults to 1 even where stall-after is unset.
    EXPECT_EQ(line->devices[0].stallCount, 1u);
    EXPECT_FALSE(line->devices[4].echoedLength);
    // echo-length is hexadecimal, so ffff is 65535; 10000 is rejected below as past 16 bits.
    EXPECT_EQ(line->devices[5].echoedLength, 0xffffu);
    // pattern defaults to Zeros, 1 selects Mod63, and 2 is rejected below.
    EXPECT_EQ(alternate.pattern, fakeserver::SourcePattern::Zeros);
    EXPECT_EQ(line->devices[6].pattern, fakeserver::SourcePattern::Mod63);
    // The source/sink behaviour brings its isochronous alternate setting.
    EXPECT_EQ(line->devices[6].descriptors, fakeserver::builtInDescriptors(DescriptorKind::VendorBulk, line->devices[6]));
    // Device 6 uses source-sink, so its VendorBulk block gains the isochronous alternate. Device 5
    // echoes, so its block differs.
    EXPECT_NE(line->devices[6].descriptors, fakeserver::builtInDescriptors(DescriptorKind::VendorBulk, line->devices[5]));
    // iso-interval defaults to 4; 0 and 17 are rejected below.
    EXPECT_EQ(line->devices[6].isoInterval, 4);
    EXPECT_EQ(line->devices[7].isoInterval, 7);
    EXPECT_EQ(line->devices[7].descriptors, fakeserver::builtInDescriptors(DescriptorKind::VendorBulk, line->devices[7]));
}

TEST(FakeServerCommandLine, TakesADiskOnAnImageFileOrInMemory)
{
    // The disk has 512-byte blocks. The 2048-byte image gives 4, 16M gives 16 × 1048576 / 512 =
    // 32768, and 1024 bytes give 2.
    const testsupport::TempDir directory;
    const std::string image = directory.file("disk.img");
    std::ofstream(image) << std::string(2048, 'x');
    const auto line =
        parseCommandLine({"--device", "address=1,vid=1,pid=2,kind=mass-storage,behaviour=disk,image=" + image,
                          "--device", "address=2,vid=1,pid=2,kind=mass-storage,behaviour=disk,size=16M", "--device",
                          "address=3,vid=1,pid=2,kind=mass-storage,behaviour=disk,size=1024"});
    ASSERT_TRUE(line);
    ASSERT_EQ(line->devices.size(), 3u);
    EXPECT_EQ(line->devices[0].behaviour, fakeserver::DataBehaviour::Disk);
    ASSERT_TRUE(line->devices[0].disk);
    EXPECT_EQ(line->devices[0].disk->blocks(), 4u);
    EXPECT_EQ(line->devices[1].disk->blocks(), 32768u);
    EXPECT_EQ(line->devices[2].disk->blocks(), 2u);

    // Each disk spec must fail: one with neither image nor size, one lacking kind=mass-storage,
    // one with both size and image, and one without behaviour=disk. So must a size of 1000 bytes,
    // of 0, with no number or of 99999999999G, and an image file that does not exist.
    for (const std::string& option : std::vector<std::string>{
             "address=1,vid=1,pid=2,kind=mass-storage,behaviour=disk",
             "address=1,vid=1,pid=2,behaviour=disk,size=1M",
             "address=1,vid=1,pid=2,kind=mass-storage,behaviour=disk,size=1M,image=" + image,
             "address=1,vid=1,pid=2,kind=mass-storage,size=1M",
             "address=1,vid=1,pid=2,kind=mass-storage,behaviour=disk,size=1000",
             "address=1,vid=1,pid=2,kind=mass-storage,behaviour=disk,size=0",
             "address=1,vid=1,pid=2,kind=mass-storage,behaviour=disk,size=M",
             "address=1,vid=1,pid=2,kind=mass-storage,behaviour=disk,size=99999999999G",
             "address=1,vid=1,pid=2,kind=mass-storage,behaviour=disk,image=" + directory.file("missing"),
         })
        EXPECT_THROW(parseCommandLine({"--device", option}), std::invalid_argument) << option;
}

TEST(FakeServerCommandLine, RejectsBadDevices)
{
    // Each spec must fail: empty, or missing its address, vid or pid. So must an unknown key,
    // speed, kind or behaviour, a positive or non-numeric refusal, a wordy or negative answer
    // delay, a vid past 16 bits or a bare 0x, and a negative address. An empty or valueless field
    // fails too, as do bulk or isochronous kinds at low speed. The rest are a zero or negative
    // stall-after, a zero stall-count, an echo length past 16 bits, pattern 2, and an iso-interval
    // of 0 or 17.
    const std::vector<std::string> specs = {
        "",
        "vid=1,pid=2",
        "address=1,pid=2",
        "address=1,vid=1",
        "address=1,vid=1,pid=2,color=red",
        "address=1,vid=1,pid=2,speed=warp",
        "address=1,vid=1,pid=2,kind=printer",
        "address=1,vid=1,pid=2,refuse=1",
        "address=1,vid=1,pid=2,refuse=x",
        "address=1,vid=1,pid=2,answer-use=soon",
        "address=1,vid=1,pid=2,answer-use=-5",
        "address=1,vid=10000,pid=2",
        "address=1,vid=0x,pid=2",
        "address=-1,vid=1,pid=2",
        "address=1,vid=1,pid=2,,serial=s",
        "address=1,vid=1,pid=2,serial",
        "address=1,vid=1,pid=2,kind=mass-storage,speed=low",
        "address=1,vid=1,pid=2,kind=iso-stream,speed=low",
        "address=1,vid=1,pid=2,behaviour=loop",
        "address=1,vid=1,pid=2,stall-after=0",
        "address=1,vid=1,pid=2,stall-after=-1",
        "address=1,vid=1,pid=2,stall-after=1,stall-count=0",
        "address=1,vid=1,pid=2,echo-length=10000",
        "address=1,vid=1,pid=2,pattern=2",
        "address=1,vid=1,pid=2,iso-interval=0",
        "address=1,vid=1,pid=2,iso-interval=17",
    };
    for (const auto& option : specs)
        EXPECT_THROW(parseCommandLine({"--device", option}), std::invalid_argument) << option;
    // Two devices may not share an address, even when their ids differ.
    EXPECT_THROW(parseCommandLine({"--device", "address=1,vid=1,pid=2", "--device", "address=1,vid=3,pid=4"}),
                 std::invalid_argument);
}

// The error text must quote the whole offending spec together with the reason it was refused.
TEST(FakeServerCommandLine, NamesTheBadDeviceInTheError)
{
    try {
        parseCommandLine({"--device", "address=1,vid=1,pid=2,speed=warp"});
        FAIL() << "no error";
    } catch (const std::invalid_argument& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("address=1,vid=1,pid=2,speed=warp"), std::string::npos) << text;
        EXPECT_NE(text.find("unknown speed"), std::string::npos) << text;
    }
}

}  // namespace
