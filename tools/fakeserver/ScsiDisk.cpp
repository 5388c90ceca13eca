#include "fakeserver/ScsiDisk.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace fakeserver {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kTestUnitReady = 0x00;
constexpr std::uint8_t kRequestSense = 0x03;
constexpr std::uint8_t kInquiry = 0x12;
constexpr std::uint8_t kModeSense6 = 0x1a;
constexpr std::uint8_t kPreventAllowMediumRemoval = 0x1e;
constexpr std::uint8_t kReadCapacity10 = 0x25;
constexpr std::uint8_t kRead10 = 0x28;
constexpr std::uint8_t kWrite10 = 0x2a;
constexpr std::uint8_t kSynchronizeCache10 = 0x35;

constexpr std::uint8_t kAllPages = 0x3f;
constexpr std::uint8_t kVitalProductData = 0x01;
constexpr std::size_t kInquirySize = 36;
constexpr std::size_t kSenseSize = 18;

std::uint32_t bigEndian(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t size)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i)
        value = value << 8 | bytes[offset + i];
    return value;
}

void putBigEndian32(Bytes& bytes, std::size_t offset, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// A fixed-width ASCII field of INQUIRY data, padded with spaces.
void putText(Bytes& bytes, std::size_t offset, std::size_t width, const std::string& text)
{
    for (std::size_t i = 0; i < width; ++i) {
        const char c = i < text.size() ? text[i] : ' ';
        bytes[offset + i] = c >= 0x20 && c < 0x7f ? static_cast<std::uint8_t>(c) : ' ';
    }
}

// The first block and the block count of READ(10) and WRITE(10).
std::pair<std::uint64_t, std::uint32_t> blockRange(std::span<const std::uint8_t> block)
{
    return {bigEndian(block, 2, 4), bigEndian(block, 7, 2)};
}

ScsiReply failure()
{
    ScsiReply failed;
    failed.good = false;
    return failed;
}

// IN data of a command, cut to the allocation length and to what the host takes.
ScsiReply inData(Bytes data, std::uint32_t allocation, std::uint32_t inLimit)
{
    ScsiReply reply;
    reply.length = std::min<std::uint32_t>(static_cast<std::uint32_t>(data.size()), allocation);
    data.resize(std::min(reply.length, inLimit));
    reply.data = std::move(data);
    reply.direction = reply.length == 0 ? ScsiReply::Data::None : ScsiReply::Data::In;
    return reply;
}

}  // namespace

ScsiDisk::ScsiDisk(std::shared_ptr<DiskImage> image, const std::string& vendor, const std::string& product)
    : image_(std::move(image)), vendor_(vendor), product_(product)
{
}

ScsiReply ScsiDisk::command(std::uint8_t unit, std::span<const std::uint8_t> block, std::uint32_t inLimit)
{
    writeBlock_.reset();
    if (unit == 0)
        return unitCommand(block, inLimit);
    // A unit that does not exist still answers INQUIRY, saying so, and REQUEST SENSE. Its
    // failures leave the sense data of unit 0 alone.
    switch (block[0]) {
    case kInquiry:
        if (block[1] & kVitalProductData)
            return failure();
        return inquiry(block, inLimit, false);
    case kRequestSense: {
        const Sense kept = sense_;
        sense_ = kNoSuchUnit;
        ScsiReply reply = requestSense(block, inLimit);
        sense_ = kept;
        return reply;
    }
    default:
        return failure();
    }
}

ScsiReply ScsiDisk::unitCommand(std::span<const std::uint8_t> block, std::uint32_t inLimit)
{
    // REQUEST SENSE reports the sense of the command before it; every other command leaves
    // its own.
    if (block[0] == kRequestSense)
        return requestSense(block, inLimit);
    sense_ = kNoSense;
    switch (block[0]) {
    case kTestUnitReady:
    case kPreventAllowMediumRemoval:
        return {};
    case kInquiry:
        if (block[1] & kVitalProductData)
            return checkCondition(kInvalidFieldInCommand);
        return inquiry(block, inLimit, true);
    case kReadCapacity10:
        return readCapacity(inLimit);
    case kModeSense6:
        return modeSense(block, inLimit);
    case kRead10:
        return read(block, inLimit);
    case kWrite10:
        return write(block);
    case kSynchronizeCache10:
        return synchronizeCache();
    default:
        return checkCondition(kInvalidOperationCode);
    }
}

bool ScsiDisk::finishWrite(std::span<const std::uint8_t> data)
{
    if (!writeBlock_)
        return false;
    const std::uint64_t first = *writeBlock_;
    writeBlock_.reset();
    if (!image_->write(first, data)) {
        sense_ = kMediumErrorWriting;
        return false;
    }
    return true;
}

// Standard INQUIRY data; the stick offers no vital product data pages.
ScsiReply ScsiDisk::inquiry(std::span<const std::uint8_t> block, std::uint32_t inLimit, bool present) const
{
    Bytes data(kInquirySize, 0);
    // A direct-access device, or "no unit here" (peripheral qualifier 3, type 1Fh).
    data[0] = present ? 0x00 : 0x7f;
    data[1] = 0x80;  // removable medium
    data[2] = 0x04;  // SPC-2
    data[3] = 0x02;  // response data format
    data[4] = static_cast<std::uint8_t>(kInquirySize - 5);
    putText(data, 8, 8, vendor_);
    putText(data, 16, 16, product_);
    putText(data, 32, 4, "1.00");
    return inData(std::move(data), bigEndian(block, 3, 2), inLimit);
}

// Fixed-format sense data; reading it clears it.
ScsiReply ScsiDisk::requestSense(std::span<const std::uint8_t> block, std::uint32_t inLimit)
{
    Bytes data(kSenseSize, 0);
    data[0] = 0x70;
    data[2] = sense_.key;
    data[7] = static_cast<std::uint8_t>(kSenseSize - 8);
    data[12] = sense_.code;
    data[13] = sense_.qualifier;
    sense_ = kNoSense;
    return inData(std::move(data), block[4], inLimit);
}

ScsiReply ScsiDisk::readCapacity(std::uint32_t inLimit) const
{
    Bytes data(8, 0);
    const std::uint64_t last = image_->blocks() - 1;
    putBigEndian32(data, 0, static_cast<std::uint32_t>(std::min<std::uint64_t>(last, 0xffffffff)));
    putBigEndian32(data, 4, DiskImage::kBlockSize);
    return inData(std::move(data), 8, inLimit);
}

// The stick has no mode pages: asked for all, it gives the header alone (no write
// protection, no block descriptor); any single page is refused.
ScsiReply ScsiDisk::modeSense(std::span<const std::uint8_t> block, std::uint32_t inLimit)
{
    if ((block[2] & 0x3f) != kAllPages)
        return checkCondition(kInvalidFieldInCommand);
    return inData(Bytes{3, 0, 0, 0}, block[4], inLimit);
}

ScsiReply ScsiDisk::read(std::span<const std::uint8_t> block, std::uint32_t inLimit)
{
    const auto [first, count] = blockRange(block);
    if (!inRange(first, count))
        return checkCondition(kBlockOutOfRange);
    ScsiReply reply;
    reply.length = count * DiskImage::kBlockSize;
    reply.direction = count == 0 ? ScsiReply::Data::None : ScsiReply::Data::In;
    const std::uint32_t taken = std::min(reply.length, inLimit);
    // Whole blocks are read, then cut to what the host takes.
    reply.data.resize((taken + DiskImage::kBlockSize - 1) / DiskImage::kBlockSize * DiskImage::kBlockSize);
    if (!image_->read(first, reply.data))
        return checkCondition(kMediumErrorReading);
    reply.data.resize(taken);
    return reply;
}

ScsiReply ScsiDisk::write(std::span<const std::uint8_t> block)
{
    const auto [first, count] = blockRange(block);
    if (!inRange(first, count))
        return checkCondition(kBlockOutOfRange);
    ScsiReply reply;
    reply.length = count * DiskImage::kBlockSize;
    if (count != 0) {
        reply.direction = ScsiReply::Data::Out;
        writeBlock_ = first;
    }
    return reply;
}

ScsiReply ScsiDisk::synchronizeCache()
{
    if (!image_->flush())
        return checkCondition(kMediumErrorWriting);
    return {};
}

ScsiReply ScsiDisk::checkCondition(const Sense& sense)
{
    sense_ = sense;
    return failure();
}

bool ScsiDisk::inRange(std::uint64_t first, std::uint64_t count) const
{
    return first <= image_->blocks() && count <= image_->blocks() - first;
}

}  // namespace fakeserver
