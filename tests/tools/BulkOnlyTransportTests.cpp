/*
 * Drives the fake server's bulk-only transport the way a USB storage host does. Helpers build the
 * little-endian command and status wrappers and the SCSI command blocks. The fixture backs a
 * ScsiDisk with a patterned 64-block image file, and run() plays one command through out(),
 * stallsNextIn() and in() in the host's order. Each test compares the data, the stall and the
 * status wrapper it gets with what it expects, and reads the image file back to see which writes
 * reached it. Sense data is fetched after failures, and a reset clears the stall that an invalid
 * wrapper leaves.
 */
#include "fakeserver/BulkOnlyTransport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/TempDir.h"

using fakeserver::BulkOnlyTransport;
using fakeserver::CommandStatus;
using fakeserver::DiskImage;
using fakeserver::ScsiDisk;
using fakeserver::Sense;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The image size in 512-byte blocks, and the bulk packet size that run() uses in both directions.
constexpr std::uint32_t kBlocks = 64;
constexpr std::uint32_t kPacket = 512;

// Least significant byte first: 0x12345678 becomes 78 56 34 12, the byte order of each multi-byte
// wrapper field.
Bytes le32(std::uint32_t value)
{
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// A command block wrapper: host length, direction IN or not, unit, and the command block.
Bytes wrapper(std::uint32_t tag, std::uint32_t length, bool in, std::uint8_t unit, const Bytes& block)
{
    // The wrapper is laid out as signature, tag, host length, a flags byte with 0x80 for IN, the
    // unit, the block length and the block. It is then padded with zeros to the fixed wrapper
    // size.
    Bytes bytes = le32(fakeserver::kCommandBlockSignature);
    const Bytes tagBytes = le32(tag), lengthBytes = le32(length);
    bytes.insert(bytes.end(), tagBytes.begin(), tagBytes.end());
    bytes.insert(bytes.end(), lengthBytes.begin(), lengthBytes.end());
    bytes.push_back(in ? 0x80 : 0x00);
    bytes.push_back(unit);
    bytes.push_back(static_cast<std::uint8_t>(block.size()));
    bytes.insert(bytes.end(), block.begin(), block.end());
    bytes.resize(fakeserver::kCommandBlockWrapperSize, 0);
    return bytes;
}

// Signature, echoed tag, residue (the part of the host length not moved) and one status byte, 13
// bytes in all.
Bytes statusWrapper(std::uint32_t tag, std::uint32_t residue, CommandStatus status)
{
    Bytes bytes = le32(fakeserver::kCommandStatusSignature);
    for (const Bytes& field : {le32(tag), le32(residue)})
        bytes.insert(bytes.end(), field.begin(), field.end());
    bytes.push_back(static_cast<std::uint8_t>(status));
    return bytes;
}

// The block number (bytes 2-5) and the count (bytes 7-8) are big-endian, so read10(3, 2) gives 28
// 00 00 00 00 03 00 00 02 00.
Bytes read10(std::uint32_t block, std::uint16_t count, std::uint8_t opcode = 0x28)
{
    return {opcode,
            0,
            static_cast<std::uint8_t>(block >> 24),
            static_cast<std::uint8_t>(block >> 16),
            static_cast<std::uint8_t>(block >> 8),
            static_cast<std::uint8_t>(block),
            0,
            static_cast<std::uint8_t>(count >> 8),
            static_cast<std::uint8_t>(count),
            0};
}

Bytes write10(std::uint32_t block, std::uint16_t count)
{
    return read10(block, count, 0x2a);
}

const Bytes kTestUnitReady = {0x00, 0, 0, 0, 0, 0};
// Byte 4, 18, is the allocation length, which matches the 18 bytes that requestSense expects back.
const Bytes kRequestSense = {0x03, 0, 0, 0, 18, 0};

// Byte i of the image file is a pattern of its block and offset.
Bytes pattern(std::size_t from, std::size_t length)
{
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>((from + i) * 7 + (from + i) / 512);
    return bytes;
}

// What the host saw of one command: the data, whether bulk IN stalled to end it, and the
// status wrapper (none when reading it stalled).
struct Outcome {
    Bytes data;
    bool dataStalled = false;
    std::optional<Bytes> status;
};

class FakeServerStick : public testing::Test {
protected:
    FakeServerStick()
    {
        // Writes the pattern into the temporary directory before opening it, so every test starts
        // from the same 32768-byte image.
        path_ = directory_.file("disk.img");
        const Bytes contents = pattern(0, kBlocks * DiskImage::kBlockSize);
        std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(contents.data()),
                                                      static_cast<std::streamsize>(contents.size()));
        image_ = DiskImage::openFile(path_);
        // Kept in an optional so that a test can replace the transport while image_ stays.
        stick_.emplace(ScsiDisk(image_, "Maker", "Stick with a long product name"));
    }

    // Reads the file from disk, so the checks see what writes really left in it.
    Bytes file() const
    {
        std::ifstream in(path_, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    // Runs a command as Linux's usb-storage does: the wrapper, the OUT data in packets or the
    // IN data until a short packet, a stall or all asked for, then the status.
    Outcome run(const Bytes& commandWrapper, const Bytes& outData = {})
    {
        // Only the two low bytes of the host length are read, which is enough for the lengths used
        // here.
        const std::uint32_t length = commandWrapper[8] | commandWrapper[9] << 8;
        const bool in = (commandWrapper[12] & 0x80) != 0;
        Outcome outcome;
        stick_->out(commandWrapper);
        // OUT data goes in 512-byte packets with a shorter last one, so 1536 bytes go as three
        // full packets.
        for (std::size_t sent = 0; sent < outData.size(); sent += kPacket) {
            const auto begin = outData.begin() + static_cast<std::ptrdiff_t>(sent);
            stick_->out(Bytes(begin, begin + std::min<std::ptrdiff_t>(kPacket, outData.end() - begin)));
        }
        while (in && outcome.data.size() < length) {
            if (stick_->stallsNextIn()) {
                outcome.dataStalled = true;
                break;
            }
            const auto packet = stick_->in(kPacket);
            // An empty packet here means the device has nothing queued while the host still
            // expects data.
            if (!packet) {
                ADD_FAILURE() << "no data for an IN transfer";
                return outcome;
            }
            outcome.data.insert(outcome.data.end(), packet->begin(), packet->end());
            if (packet->size() < kPacket)
                break;
        }
        if (!stick_->stallsNextIn())
            outcome.status = stick_->in(kPacket);
        return outcome;
    }

    Sense requestSense(std::uint8_t unit = 0)
    {
        // Tag 99 with 18 bytes asked. Bytes 2, 12 and 13 of fixed-format sense data (first byte
        // 0x70), the sense key and the additional code and qualifier, become the Sense in that
        // order.
        const Outcome outcome = run(wrapper(99, 18, true, unit, kRequestSense));
        EXPECT_EQ(outcome.status, statusWrapper(99, 0, CommandStatus::Passed));
        if (outcome.data.size() != 18 || outcome.data[0] != 0x70) {
            ADD_FAILURE() << "no fixed-format sense data";
            return {};
        }
        return {outcome.data[2], outcome.data[12], outcome.data[13]};
    }

    testsupport::TempDir directory_;
    std::string path_;
    std::shared_ptr<DiskImage> image_;
    std::optional<BulkOnlyTransport> stick_;
};

TEST_F(FakeServerStick, AnswersTheCommandsThatLinuxSendsToAStick)
{
    // Bytes 8-35 are the vendor padded to 8 characters, the product cut to 16 and a 4-character
    // revision.
    const Outcome inquiry = run(wrapper(1, 36, true, 0, {0x12, 0, 0, 0, 36, 0}));
    ASSERT_EQ(inquiry.data.size(), 36u);
    EXPECT_EQ(inquiry.data[0], 0x00);
    EXPECT_EQ(inquiry.data[1], 0x80);
    EXPECT_EQ(std::string(inquiry.data.begin() + 8, inquiry.data.end()), "Maker   Stick with a lon1.00");
    EXPECT_EQ(inquiry.status, statusWrapper(1, 0, CommandStatus::Passed));

    EXPECT_EQ(run(wrapper(2, 0, false, 0, kTestUnitReady)).status, statusWrapper(2, 0, CommandStatus::Passed));

    const Outcome capacity = run(wrapper(3, 8, true, 0, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The last block number, 63, and the block length 512 (00 00 02 00), both big-endian.
    EXPECT_EQ(capacity.data, (Bytes{0, 0, 0, kBlocks - 1, 0, 0, 2, 0}));
    EXPECT_EQ(capacity.status, statusWrapper(3, 0, CommandStatus::Passed));

    // All mode pages: a header alone, ended by its short packet.
    const Outcome modes = run(wrapper(4, 192, true, 0, {0x1a, 0, 0x3f, 0, 192, 0}));
    EXPECT_EQ(modes.data, (Bytes{3, 0, 0, 0}));
    EXPECT_FALSE(modes.dataStalled);
    // Residue 188 is the 192 bytes asked minus the 4-byte header sent.
    EXPECT_EQ(modes.status, statusWrapper(4, 188, CommandStatus::Passed));

    EXPECT_EQ(run(wrapper(5, 0, false, 0, {0x1e, 0, 0, 0, 1, 0})).status, statusWrapper(5, 0, CommandStatus::Passed));
    EXPECT_EQ(run(wrapper(6, 0, false, 0, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0})).status,
              statusWrapper(6, 0, CommandStatus::Passed));
    EXPECT_EQ(requestSense(), fakeserver::kNoSense);
}

TEST_F(FakeServerStick, ReadsAndWritesTheImageFile)
{
    const Outcome read = run(wrapper(7, 1024, true, 0, read10(3, 2)));
    // read10(3, 2) returns bytes 1536 to 2559 of the image.
    EXPECT_EQ(read.data, pattern(3 * 512, 1024));
    EXPECT_EQ(read.status, statusWrapper(7, 0, CommandStatus::Passed));

    // Overwrites blocks 61-63 with bytes taken from elsewhere in the pattern, then checks that the
    // file changed only in its last 1536 bytes.
    const Bytes written = pattern(100000, 1536);
    EXPECT_EQ(run(wrapper(8, 1536, false, 0, write10(kBlocks - 3, 3)), written).status,
              statusWrapper(8, 0, CommandStatus::Passed));
    Bytes expected = pattern(0, kBlocks * 512);
    std::copy(written.begin(), written.end(), expected.end() - 1536);
    EXPECT_EQ(file(), expected);

    // The image outlives the transport, as it outlives a device's binding.
    stick_.emplace(ScsiDisk(image_, "", ""));
    EXPECT_EQ(run(wrapper(9, 1536, true, 0, read10(kBlocks - 3, 3))).data, written);
}

// Linux ends every command with a check condition by asking for its sense data.
TEST_F(FakeServerStick, RefusesWithACheckConditionAndSenseData)
{
    struct Case {
        const char* what;
        Bytes wrapper;
        Bytes outData;
        Sense sense;
    };
    // A start block of 0xffffffff tests a start far beyond the 64 blocks. The write case still
    // sends its 1024 OUT bytes, and they must not reach the file.
    const std::vector<Case> cases = {
        {"read past the end", wrapper(10, 1024, true, 0, read10(kBlocks - 1, 2)), {}, fakeserver::kBlockOutOfRange},
        {"read far past the end", wrapper(10, 512, true, 0, read10(0xffffffff, 1)), {}, fakeserver::kBlockOutOfRange},
        {"write past the end", wrapper(10, 1024, false, 0, write10(kBlocks, 2)), Bytes(1024, 1),
         fakeserver::kBlockOutOfRange},
        {"unknown command", wrapper(10, 16, true, 0, {0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}), {},
         fakeserver::kInvalidOperationCode},
        {"single mode page", wrapper(10, 192, true, 0, {0x1a, 0, 0x08, 0, 192, 0}), {},
         fakeserver::kInvalidFieldInCommand},
        {"vital product data", wrapper(10, 255, true, 0, {0x12, 1, 0x80, 0, 255, 0}), {},
         fakeserver::kInvalidFieldInCommand},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        // The residue is the whole host length, because a refused command moves no data.
        const std::uint32_t length = each.wrapper[8] | each.wrapper[9] << 8;
        const Outcome outcome = run(each.wrapper, each.outData);
        // No data: an IN stage ends with a stall at once.
        EXPECT_TRUE(outcome.data.empty());
        // Only the IN cases end their data stage with a stall, since the write case has already
        // sent its OUT data.
        EXPECT_EQ(outcome.dataStalled, each.outData.empty());
        EXPECT_EQ(outcome.status, statusWrapper(10, length, CommandStatus::Failed));
        EXPECT_EQ(requestSense(), each.sense);
        // Sense is reported once: the next request finds it cleared.
        EXPECT_EQ(requestSense(), fakeserver::kNoSense);
    }
    EXPECT_EQ(file(), pattern(0, kBlocks * 512));
}

TEST_F(FakeServerStick, AUnitThatDoesNotExistSaysSoAndLeavesUnitZerosSense)
{
    // An unknown command leaves sense pending on unit 0, to show that unit 1's failures do not
    // overwrite it.
    run(wrapper(11, 0, false, 0, {0x99, 0, 0, 0, 0, 0}));
    for (const Bytes& command : {kTestUnitReady, read10(0, 1)}) {
        // kTestUnitReady is the one command here whose first byte is zero, so it goes without data
        // and the read with 512 bytes IN.
        const bool in = command[0] != 0;
        const Outcome outcome = run(wrapper(12, in ? 512 : 0, in, 1, command));
        EXPECT_TRUE(outcome.data.empty());
        EXPECT_EQ(outcome.status, statusWrapper(12, in ? 512 : 0, CommandStatus::Failed));
    }
    EXPECT_EQ(requestSense(1), fakeserver::kNoSuchUnit);
    const Outcome inquiry = run(wrapper(13, 36, true, 1, {0x12, 0, 0, 0, 36, 0}));
    ASSERT_EQ(inquiry.data.size(), 36u);
    EXPECT_EQ(inquiry.data[0], 0x7f);
    // Unit 0 still holds the sense of the command sent first.
    EXPECT_EQ(requestSense(0), fakeserver::kInvalidOperationCode);
}

// Where the host frames a command's data differently from the command, the device ends the
// data as a stick does and says so in the residue and the status.
TEST_F(FakeServerStick, DataFramedDifferentlyByTheHost)
{
    struct Case {
        const char* what;
        Bytes wrapper;
        Bytes outData;
        Bytes data;
        bool dataStalled;
        std::uint32_t residue;
        CommandStatus status;
    };
    const Bytes block = pattern(0, 512);
    // When the host asks less than the command moves, the device sends what fits and reports
    // PhaseError with residue 0. When the host asks more, it sends the block, stalls and reports
    // the missing 512 as residue with Passed.
    const std::vector<Case> cases = {
        {"no data for a read", wrapper(20, 0, false, 0, read10(0, 1)), {}, {}, false, 0, CommandStatus::PhaseError},
        {"no data for a write", wrapper(20, 0, true, 0, write10(0, 1)), {}, {}, false, 0, CommandStatus::PhaseError},
        {"less asked than read", wrapper(20, 512, true, 0, read10(0, 2)), {}, block, false, 0,
         CommandStatus::PhaseError},
        {"more asked than read", wrapper(20, 1024, true, 0, read10(0, 1)), {}, block, true, 512,
         CommandStatus::Passed},
        {"IN asked of a write", wrapper(20, 512, true, 0, write10(0, 1)), {}, {}, true, 512, CommandStatus::PhaseError},
        {"OUT given to a read", wrapper(20, 512, false, 0, read10(0, 1)), Bytes(512, 9), {}, false, 512,
         CommandStatus::PhaseError},
        {"less given than written", wrapper(20, 512, false, 0, write10(0, 2)), Bytes(512, 9), {}, false, 512,
         CommandStatus::PhaseError},
        {"IN asked of no data", wrapper(20, 512, true, 0, kTestUnitReady), {}, {}, true, 512, CommandStatus::Passed},
        {"OUT given to no data", wrapper(20, 512, false, 0, kTestUnitReady), Bytes(512, 9), {}, false, 512,
         CommandStatus::Passed},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        const Outcome outcome = run(each.wrapper, each.outData);
        EXPECT_EQ(outcome.data, each.data);
        EXPECT_EQ(outcome.dataStalled, each.dataStalled);
        EXPECT_EQ(outcome.status, statusWrapper(20, each.residue, each.status));
    }
    EXPECT_EQ(file(), pattern(0, kBlocks * 512));

    // More given than written: the write takes its blocks and drops the rest.
    const Bytes written = pattern(5000, 1024);
    // A one-block write at block 2 given 1024 bytes leaves residue 512, and only the first 512
    // reach bytes 1024 to 1535.
    EXPECT_EQ(run(wrapper(21, 1024, false, 0, write10(2, 1)), written).status,
              statusWrapper(21, 512, CommandStatus::Passed));
    Bytes expected = pattern(0, kBlocks * 512);
    std::copy(written.begin(), written.begin() + 512, expected.begin() + 1024);
    EXPECT_EQ(file(), expected);
}

// Every bulk IN request stalls until the reset; OUT data, even a good command, is dropped.
TEST_F(FakeServerStick, AnInvalidWrapperStallsBulkInAndNothingMoreGoesUntilTheHostResets)
{
    // Each wrapper breaks one rule: byte 3 is the last signature byte, byte 14 is the block length
    // whose upper bits are reserved, and the block length may not be zero.
    Bytes badSignature = wrapper(30, 0, false, 0, kTestUnitReady);
    badSignature[3] = 'X';
    Bytes reservedLengthBits = wrapper(30, 0, false, 0, kTestUnitReady);
    reservedLengthBits[14] |= 0x20;
    Bytes noBlock = wrapper(30, 0, false, 0, {});
    Bytes tooLong = wrapper(30, 0, false, 0, kTestUnitReady);
    tooLong.push_back(0);
    const Bytes good = wrapper(31, 0, false, 0, kTestUnitReady);
    // The sizes 30 and 32 are both wrong beside the fixed wrapper size. A new wrapper sent while
    // an INQUIRY still owes its data and status is invalid too.
    const std::vector<std::pair<const char*, std::vector<Bytes>>> cases = {
        {"bad signature", {badSignature}},
        {"30 bytes", {Bytes(good.begin(), good.end() - 1)}},
        {"32 bytes", {tooLong}},
        {"no command block", {noBlock}},
        {"reserved bits of the block length", {reservedLengthBits}},
        {"a command before the status of the one before", {wrapper(30, 36, true, 0, {0x12, 0, 0, 0, 36, 0}), good}},
    };
    // Each case runs twice, recovering once by the class reset request and once by reset(), so
    // each of them is shown to clear the stall.
    for (bool classReset : {true, false}) {
        for (const auto& [what, wrappers] : cases) {
            SCOPED_TRACE(what);
            for (const Bytes& each : wrappers)
                stick_->out(each);
            // The stall lasts over repeated checks and even after a good wrapper, which is
            // dropped, so no status ever comes for it.
            EXPECT_TRUE(stick_->stallsNextIn());
            EXPECT_TRUE(stick_->stallsNextIn());
            stick_->out(good);
            EXPECT_TRUE(stick_->stallsNextIn());
            EXPECT_FALSE(stick_->in(kPacket));
            if (classReset)
                EXPECT_EQ(stick_->claim({0x21, 0xff, 0, 0, 0}), fakeserver::ControlAnswer{});
            else
                stick_->reset();
            EXPECT_FALSE(stick_->stallsNextIn());
            EXPECT_EQ(run(good).status, statusWrapper(31, 0, CommandStatus::Passed));
        }
    }
}

TEST_F(FakeServerStick, AnswersTheClassRequestsOfItsInterface)
{
    // The one-byte IN class request is answered with a single zero and the class reset with no
    // data.
    EXPECT_EQ(stick_->claim({0xa1, 0xfe, 0, 0, 1}), (fakeserver::ControlAnswer{1, {0}}));
    EXPECT_EQ(stick_->claim({0x21, 0xff, 0, 0, 0}), fakeserver::ControlAnswer{});
    // Each of these differs from the two accepted requests in one field or in the request itself,
    // and none may be claimed.
    for (const fakeserver::SetupPacket& other : std::vector<fakeserver::SetupPacket>{
             {0xa1, 0xfe, 0, 1, 1}, {0xa1, 0xfe, 0, 0, 0}, {0x21, 0xff, 1, 0, 0}, {0x21, 0xff, 0, 0, 2},
             {0x80, 6, 0x0100, 0, 18}, {0xa1, 0x01, 0, 0, 1}})
        EXPECT_FALSE(stick_->claim(other)) << int(other.requestType) << ' ' << int(other.request);
}

// The client keeps an IN request at the server at all times: it waits for a command.
TEST_F(FakeServerStick, HasNothingForBulkInBeforeACommandOrDuringItsOutData)
{
    // Before any wrapper, IN neither stalls nor gives a packet: the host's pending request just
    // waits.
    EXPECT_FALSE(stick_->stallsNextIn());
    EXPECT_FALSE(stick_->in(kPacket));
    stick_->out(wrapper(40, 1024, false, 0, write10(0, 2)));
    stick_->out(Bytes(512, 1));
    // Halfway through the 1024 OUT bytes there is still nothing for IN. The status appears only
    // after the second packet, and only once.
    EXPECT_FALSE(stick_->stallsNextIn());
    EXPECT_FALSE(stick_->in(kPacket));
    stick_->out(Bytes(512, 2));
    EXPECT_EQ(stick_->in(kPacket), statusWrapper(40, 0, CommandStatus::Passed));
    EXPECT_FALSE(stick_->in(kPacket));
}

TEST(FakeServerDiskImage, TakesOnlyWholeBlocksOfARegularFile)
{
    const testsupport::TempDir directory;
    // Files of 0 and 1000 bytes: the first holds no block, and the second is not a whole number of
    // 512-byte blocks.
    for (const auto& [file, size] : std::vector<std::pair<std::string, std::size_t>>{{"empty", 0}, {"odd", 1000}})
        std::ofstream(directory.file(file)) << std::string(size, 'x');
    for (const std::string path : {"empty", "odd", "missing", ""})
        EXPECT_THROW(DiskImage::openFile(directory.file(path)), std::invalid_argument) << path;

    // In-memory sizes must also be positive multiples of 512, so 0, 100 and 513 are refused. 4096
    // gives 8 blocks that start zeroed.
    for (const std::uint64_t size : {0, 100, 513})
        EXPECT_THROW(DiskImage::inMemory(size), std::invalid_argument) << size;
    const auto memory = DiskImage::inMemory(4096);
    EXPECT_EQ(memory->blocks(), 8u);
    // Filled with 0xff first, so that the read is seen to overwrite it.
    Bytes block(512, 0xff);
    ASSERT_TRUE(memory->read(7, block));
    EXPECT_EQ(block, Bytes(512, 0));
    ASSERT_TRUE(memory->write(7, Bytes(512, 5)));
    ASSERT_TRUE(memory->read(7, block));
    EXPECT_EQ(block, Bytes(512, 5));
}

}  // namespace
