// Look-ups in a bound device's descriptor block. Each block lies in a buffer of exactly its
// size, so that a read beyond it shows under AddressSanitizer.
#include <gtest/gtest.h>

#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qngadget/DescriptorWalk.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the pieces in the order given; an empty list gives an empty block.
Bytes concat(std::initializer_list<Bytes> pieces)
{
    Bytes bytes;
    for (const Bytes& piece : pieces)
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    return bytes;
}

Bytes deviceDescriptor()
{
    // An 18-byte descriptor of type 1, so a configuration placed right after it starts at offset
    // 18, as the offsets checked below assume.
    return {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 1, 2, 3, 1};
}

Bytes interfaceDescriptor(std::uint8_t number, std::uint8_t alternate, std::uint8_t endpoints)
{
    // A 9-byte interface descriptor of type 4 with vendor class 0xff; endpoints is only the count
    // it claims, and the caller decides how many endpoint descriptors really follow.
    return {9, 4, number, alternate, endpoints, 0xff, 0, 0, 0};
}

Bytes endpointDescriptor(std::uint8_t address, std::uint8_t attributes, std::uint16_t maxPacketSize)
{
    // A 7-byte endpoint descriptor of type 5; wMaxPacketSize is written little-endian, so 512
    // becomes the bytes 0x00, 0x02, and the interval is always 1.
    return {7, 5, address, attributes, std::uint8_t(maxPacketSize), std::uint8_t(maxPacketSize >> 8), 1};
}

// A class-specific or otherwise unknown descriptor that the walks step over.
Bytes otherDescriptor(std::uint8_t length, std::uint8_t type = 0x21)
{
    // Filled with 0xee after the two header bytes, so no byte of the body looks like a header;
    // length must be at least 2 for bytes[1] to exist.
    Bytes bytes(length, 0xee);
    bytes[0] = length;
    bytes[1] = type;
    return bytes;
}

// A configuration descriptor followed by its contents; wTotalLength counts them all unless
// given.
Bytes configuration(std::uint8_t value, std::uint8_t interfaces, const std::vector<Bytes>& contents,
                    std::optional<std::uint16_t> totalLength = std::nullopt)
{
    // A 9-byte header of type 2: wTotalLength (bytes 2 and 3) is patched below, bytes 4 and 5 hold
    // the interface count and the configuration value, and bMaxPower is 50, as the first test
    // checks.
    Bytes bytes = {9, 2, 0, 0, interfaces, value, 0, 0x80, 50};
    for (const Bytes& content : contents)
        bytes.insert(bytes.end(), content.begin(), content.end());
    // By default the total counts the header and every content, so end equals offset plus size.
    // Passing a length lets a case claim more bytes than the block holds (400) or fewer than
    // follow (23).
    const std::uint16_t total = totalLength.value_or(static_cast<std::uint16_t>(bytes.size()));
    // wTotalLength is stored little-endian: low byte first, then high byte.
    bytes[2] = std::uint8_t(total);
    bytes[3] = std::uint8_t(total >> 8);
    return bytes;
}

// A block in a buffer of its own exact size.
class Block {
public:
    // The bytes are copied into a heap array of exactly bytes.size(), so the walks have no spare
    // storage past the block to read unnoticed.
    explicit Block(const Bytes& bytes) : bytes(std::make_unique<std::uint8_t[]>(bytes.size())), size(bytes.size())
    {
        std::copy(bytes.begin(), bytes.end(), this->bytes.get());
    }

    // The view points into this Block's buffer and is valid only while the Block lives.
    usbdesc::DescriptorBlock view() const { return {bytes.get(), size}; }

    // A missing configuration fails the expectation but returns a default Configuration, so the
    // test goes on and reports further mismatches.
    usbdesc::Configuration configuration(std::uint8_t value) const
    {
        const auto found = usbdesc::findConfiguration(view(), value);
        EXPECT_TRUE(found) << "configuration " << int(value);
        return found.value_or(usbdesc::Configuration{});
    }

    // The endpoint addresses of an interface's alternate setting in configuration 1.
    std::vector<std::uint8_t> endpointAddresses(std::uint8_t number, std::uint8_t alternate) const
    {
        // These helpers always look in configuration 1; every case below builds its interfaces
        // there.
        const usbdesc::Configuration config = configuration(1);
        const auto interface = usbdesc::findInterface(view(), config, number, alternate);
        EXPECT_TRUE(interface) << "interface " << int(number) << " alternate " << int(alternate);
        std::vector<std::uint8_t> addresses;
        // A missing interface gives an empty list in addition to the failed expectation above.
        if (interface)
            for (const usbdesc::Endpoint& endpoint : usbdesc::interfaceEndpoints(view(), config, *interface))
                addresses.push_back(endpoint.address());
        return addresses;
    }

    // The interface numbers that configuration 1 lists as its alternate-0 interfaces.
    std::vector<std::uint8_t> primaryNumbers() const
    {
        std::vector<std::uint8_t> numbers;
        // Besides collecting numbers, this checks that primaryInterfaces yields alternate 0
        // settings only.
        for (const usbdesc::Interface& interface : usbdesc::primaryInterfaces(view(), configuration(1))) {
            EXPECT_EQ(interface.bAlternateSetting, 0);
            numbers.push_back(interface.bInterfaceNumber);
        }
        return numbers;
    }

private:
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size;
};

// Descriptors of another type that fill the block up to `offset` (at least 2).
Bytes fillerUpTo(std::size_t offset)
{
    // Builds descriptors of at most 255 bytes each, since bLength is one byte. For example, offset
    // 300 gives a 255-byte descriptor and then a 45-byte one. Offset 256 would leave a remainder
    // of 1 after a 255-byte descriptor, so the loop takes 128 bytes first and then another 128.
    // The precondition of at least 2 keeps the last descriptor from being shorter than its header.
    Bytes bytes;
    while (offset - bytes.size() > 255) {
        // Never leave a remainder of 1, too short for a descriptor.
        const std::size_t rest = offset - bytes.size();
        bytes = concat({bytes, otherDescriptor(rest - 255 >= 2 ? 255 : 128)});
    }
    // After the loop, the remainder is at least 2 and at most 255, so the cast to uint8_t keeps
    // its value.
    return concat({bytes, otherDescriptor(static_cast<std::uint8_t>(offset - bytes.size()))});
}

// --- Configurations ---------------------------------------------------------------------

TEST(DescriptorWalk, FindsEachConfigurationByItsValue)
{
    // The first configuration has one interface and one endpoint; the second has two interfaces
    // without endpoints, so the two differ in size and in interface count.
    const Bytes first = configuration(1, 1, {interfaceDescriptor(0, 0, 1), endpointDescriptor(0x81, 2, 512)});
    const Bytes second = configuration(2, 2, {interfaceDescriptor(0, 0, 0), interfaceDescriptor(1, 0, 0)});
    const Block block(concat({deviceDescriptor(), first, second}));

    const usbdesc::Configuration one = block.configuration(1);
    // The device descriptor comes first, so configuration 1 starts 18 bytes in, and its end is
    // offset plus wTotalLength because the total counted everything.
    EXPECT_EQ(one.offset, 18u);
    EXPECT_EQ(one.end, 18u + first.size());
    EXPECT_EQ(one.bLength, 9);
    EXPECT_EQ(one.bNumInterfaces, 1);
    EXPECT_EQ(one.bMaxPower, 50);

    const usbdesc::Configuration two = block.configuration(2);
    EXPECT_EQ(two.offset, 18u + first.size());
    EXPECT_EQ(two.end, 18u + first.size() + second.size());
    EXPECT_EQ(two.bNumInterfaces, 2);

    // Values 0 and 3 match no configuration, and a default-built (empty) view finds nothing.
    EXPECT_FALSE(usbdesc::findConfiguration(block.view(), 0));
    EXPECT_FALSE(usbdesc::findConfiguration(block.view(), 3));
    EXPECT_FALSE(usbdesc::findConfiguration({}, 1)) << "an empty block";
}

TEST(DescriptorWalk, ConfigurationsBeyondTheSearchLimitAreNotFound)
{
    // The limit is tested at itself and one byte beyond it; the expectation below makes it an
    // inclusive bound on the offset at which a configuration may start.
    for (const std::size_t offset : {usbdesc::kConfigurationSearchLimit, usbdesc::kConfigurationSearchLimit + 1}) {
        SCOPED_TRACE("configuration at " + std::to_string(offset));
        // The filler consists only of descriptors of another type, so the configuration begins
        // exactly at offset.
        const Block block(concat({fillerUpTo(offset), configuration(1, 0, {})}));
        const auto found = usbdesc::findConfiguration(block.view(), 1);
        EXPECT_EQ(found.has_value(), offset <= usbdesc::kConfigurationSearchLimit);
        if (found) {
            EXPECT_EQ(found->offset, offset);
        }
    }
}

// A descriptor too short for its type or running past the block is stepped over, never
// read; bLength 0 would never move on, so it ends the walk.
TEST(DescriptorWalk, ConfigurationSearchStepsOverWhatItCannotRead)
{
    struct Case {
        std::string name;
        Bytes block;
        bool found;
    };
    // The first case is a 4-byte descriptor typed as a configuration, stepped over so that the
    // real one after it is found. In the fourth, a 9-byte header has only 8 bytes left, and a lone
    // byte has no room even for a type.
    const Case cases[] = {
        {"a configuration-typed descriptor too short to hold a value", concat({{4, 2, 9, 0}, configuration(1, 0, {})}),
         true},
        {"class-specific descriptors before it", concat({otherDescriptor(3), otherDescriptor(9, 0x0f), configuration(1, 0, {})}),
         true},
        {"bLength 0 before it", concat({deviceDescriptor(), {0, 2}, configuration(1, 0, {})}), false},
        {"it runs past the block", Bytes{9, 2, 9, 0, 0, 1, 0, 0x80}, false},
        {"a lone byte", Bytes{9}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Block block(c.block);
        EXPECT_EQ(usbdesc::findConfiguration(block.view(), 1).has_value(), c.found);
    }
}

TEST(DescriptorWalk, AConfigurationEndsAtTheBlockWhenItsTotalLengthReachesBeyond)
{
    // wTotalLength claims 400 bytes while the block is much shorter, and the second endpoint has
    // only 5 of its 7 bytes.
    const Bytes bytes = configuration(1, 1,
                                      {interfaceDescriptor(0, 0, 2), endpointDescriptor(0x81, 2, 64),
                                       {7, 5, 0x02, 2, 64}}, // cut off by the block's end
                                      400);
    const Block block(bytes);
    // The end is clamped to the block, and the cut-off endpoint is not listed, so only 0x81 comes
    // back.
    EXPECT_EQ(block.configuration(1).end, bytes.size());
    EXPECT_EQ(block.primaryNumbers(), (std::vector<std::uint8_t>{0}));
    EXPECT_EQ(block.endpointAddresses(0, 0), (std::vector<std::uint8_t>{0x81}));
}

// --- Interfaces -------------------------------------------------------------------------

TEST(DescriptorWalk, ListsOnlyAlternateZeroAndFindsEveryAlternate)
{
    // Interfaces 0 and 1 each have alternates 0 and 1; interface 1's alternate 0 has no endpoints,
    // and its alternate 1 has one interrupt endpoint.
    const Block block(concat({deviceDescriptor(),
                              configuration(1, 2,
                                            {interfaceDescriptor(0, 0, 1), endpointDescriptor(0x81, 2, 512),
                                             interfaceDescriptor(0, 1, 2), endpointDescriptor(0x82, 1, 1024),
                                             endpointDescriptor(0x03, 1, 1024), interfaceDescriptor(1, 0, 0),
                                             interfaceDescriptor(1, 1, 1), endpointDescriptor(0x84, 3, 8)})}));
    EXPECT_EQ(block.primaryNumbers(), (std::vector<std::uint8_t>{0, 1}));

    EXPECT_EQ(block.endpointAddresses(0, 0), (std::vector<std::uint8_t>{0x81}));
    EXPECT_EQ(block.endpointAddresses(0, 1), (std::vector<std::uint8_t>{0x82, 0x03}));
    EXPECT_EQ(block.endpointAddresses(1, 0), (std::vector<std::uint8_t>{}));
    EXPECT_EQ(block.endpointAddresses(1, 1), (std::vector<std::uint8_t>{0x84}));

    const usbdesc::Configuration config = block.configuration(1);
    const auto alternate = usbdesc::findInterface(block.view(), config, 0, 1);
    ASSERT_TRUE(alternate);
    // The offset is the device descriptor (18) plus the configuration header (9), interface 0
    // alternate 0 (9) and its one endpoint (7).
    EXPECT_EQ(alternate->offset, 18u + 9 + 9 + 7);
    EXPECT_EQ(alternate->bNumEndpoints, 2);
    // Interface 1 has no alternate 2, and the configuration has no interface 2.
    EXPECT_FALSE(usbdesc::findInterface(block.view(), config, 1, 2));
    EXPECT_FALSE(usbdesc::findInterface(block.view(), config, 2, 0));
}

TEST(DescriptorWalk, InterfacesAreBoundedByTheConfiguration)
{
    struct Case {
        std::string name;
        Bytes block;
        std::vector<std::uint8_t> primary;
    };
    // Each case ends the interface list early in its own way. A total of 9 + 9 + 5 cuts the second
    // interface after 5 of its 9 bytes. In the last case, a 5-byte type-4 descriptor is too short
    // to count, so only interface 1 after it is listed.
    const Case cases[] = {
        {"no more than bNumInterfaces",
         configuration(1, 1, {interfaceDescriptor(0, 0, 0), interfaceDescriptor(1, 0, 0)}), {0}},
        {"not past wTotalLength",
         concat({configuration(1, 2, {interfaceDescriptor(0, 0, 0)}), interfaceDescriptor(1, 0, 0)}), {0}},
        {"not one that crosses wTotalLength",
         configuration(1, 2, {interfaceDescriptor(0, 0, 0), interfaceDescriptor(1, 0, 0)}, 9 + 9 + 5), {0}},
        {"not past bLength 0",
         configuration(1, 2, {interfaceDescriptor(0, 0, 0), {0, 4}, interfaceDescriptor(1, 0, 0)}), {0}},
        {"not one too short for an interface",
         configuration(1, 2, {{5, 4, 0, 0, 0}, otherDescriptor(9), interfaceDescriptor(1, 0, 0)}), {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The Block lives only for this statement, which is long enough because primaryNumbers
        // returns a copy of the numbers.
        EXPECT_EQ(Block(c.block).primaryNumbers(), c.primary);
    }
}

TEST(DescriptorWalk, AConfigurationWithoutInterfacesHasNoneToFind)
{
    // bNumInterfaces is 0 even though an interface descriptor follows, and the walk believes the
    // count. The bare configuration below claims one interface but holds none.
    const Block block(configuration(1, 0, {interfaceDescriptor(0, 0, 0)}));
    EXPECT_TRUE(block.primaryNumbers().empty());
    EXPECT_FALSE(usbdesc::findInterface(block.view(), block.configuration(1), 0, 0));

    const Block bare(configuration(1, 1, {}));
    EXPECT_TRUE(bare.primaryNumbers().empty());
    EXPECT_FALSE(usbdesc::findInterface(bare.view(), bare.configuration(1), 0, 0));
}

// --- Endpoints --------------------------------------------------------------------------

TEST(DescriptorWalk, EndpointsStopWhereTheInterfaceEnds)
{
    struct Case {
        std::string name;
        std::vector<Bytes> contents;
        std::vector<std::uint8_t> endpoints; // of interface 0, alternate 0
    };
    // Each case ends interface 0's endpoint list at a different boundary. A 6-byte type-5
    // descriptor is skipped as too short, and the endpoint after it is still listed as the second
    // of two.
    const Case cases[] = {
        {"class-specific descriptors in between",
         {interfaceDescriptor(0, 0, 2), otherDescriptor(9), endpointDescriptor(0x81, 3, 8), otherDescriptor(6, 0x25),
          endpointDescriptor(0x02, 3, 8)},
         {0x81, 0x02}},
        {"no more than bNumEndpoints",
         {interfaceDescriptor(0, 0, 1), endpointDescriptor(0x81, 2, 64), endpointDescriptor(0x02, 2, 64)},
         {0x81}},
        {"fewer follow before the configuration ends",
         {interfaceDescriptor(0, 0, 3), endpointDescriptor(0x81, 2, 64)},
         {0x81}},
        {"fewer follow before the next interface",
         {interfaceDescriptor(0, 0, 2), endpointDescriptor(0x81, 2, 64), interfaceDescriptor(1, 0, 1),
          endpointDescriptor(0x82, 2, 64)},
         {0x81}},
        {"fewer follow before the next alternate setting",
         {interfaceDescriptor(0, 0, 2), endpointDescriptor(0x81, 2, 64), interfaceDescriptor(0, 1, 1),
          endpointDescriptor(0x82, 2, 64)},
         {0x81}},
        {"one too short for an endpoint",
         {interfaceDescriptor(0, 0, 2), {6, 5, 0x83, 2, 64, 0}, endpointDescriptor(0x81, 2, 64)},
         {0x81}},
        {"bLength 0",
         {interfaceDescriptor(0, 0, 2), endpointDescriptor(0x81, 2, 64), {0, 5}, endpointDescriptor(0x02, 2, 64)},
         {0x81}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The device descriptor goes first, so every offset the walk computes is 18 bytes past the
        // block's start.
        EXPECT_EQ(Block(concat({deviceDescriptor(), configuration(1, 2, c.contents)})).endpointAddresses(0, 0),
                  c.endpoints);
    }
}

// The enable request takes 9 bytes; a 7-byte descriptor takes the two after it from the
// block, and zeros where the block ends.
TEST(DescriptorWalk, EndpointsComeAsNineBytesWithThePacketSizeOnly)
{
    struct Case {
        std::string name;
        std::vector<Bytes> after; // the interface descriptor
        Bytes descriptor;
        std::uint16_t maxPacketSize;
    };
    // A 7-byte endpoint is padded to 9 with the next two bytes of the block: the following
    // descriptor's length 4 and type 0x30, or zeros at the block's end. Both the copied descriptor
    // and maxPacketSize keep only the low 11 bits of wMaxPacketSize. For example, 0x1400 becomes
    // the bytes 0x00, 0x04 and the size 1024, and 0xffff becomes 0xff, 0x07 and 0x7ff.
    const Case cases[] = {
        {"a 7-byte descriptor at the block's end", {endpointDescriptor(0x81, 2, 512)},
         {7, 5, 0x81, 2, 0x00, 0x02, 1, 0, 0}, 512},
        {"a 7-byte descriptor followed by another", {endpointDescriptor(0x81, 2, 512), otherDescriptor(4, 0x30)},
         {7, 5, 0x81, 2, 0x00, 0x02, 1, 4, 0x30}, 512},
        {"a 9-byte audio endpoint", {{9, 5, 0x01, 0x0d, 0xc0, 0x00, 1, 3, 0x82}},
         {9, 5, 0x01, 0x0d, 0xc0, 0x00, 1, 3, 0x82}, 192},
        {"a high-bandwidth endpoint", {endpointDescriptor(0x83, 5, 0x1400)},
         {7, 5, 0x83, 5, 0x00, 0x04, 1, 0, 0}, 1024},
        {"every bit above the packet size", {endpointDescriptor(0x83, 5, 0xffff)},
         {7, 5, 0x83, 5, 0xff, 0x07, 1, 0, 0}, 0x7ff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> contents = {interfaceDescriptor(0, 0, 1)};
        contents.insert(contents.end(), c.after.begin(), c.after.end());
        // There is no device descriptor here, so a 7-byte endpoint can be the very last bytes of
        // the block.
        const Block block(configuration(1, 1, contents));
        const usbdesc::Configuration config = block.configuration(1);
        const auto interface = usbdesc::findInterface(block.view(), config, 0, 0);
        ASSERT_TRUE(interface);
        const auto endpoints = usbdesc::interfaceEndpoints(block.view(), config, *interface);
        ASSERT_EQ(endpoints.size(), 1u);
        // The descriptor is a fixed 9-byte array, compared byte by byte with the expected one.
        EXPECT_EQ(Bytes(std::begin(endpoints[0].descriptor), std::end(endpoints[0].descriptor)), c.descriptor);
        EXPECT_EQ(endpoints[0].maxPacketSize(), c.maxPacketSize);
    }
}

} // namespace
