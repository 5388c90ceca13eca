/*
 * Carries out Bulk-Only Transport as a stage machine. out passes each OUT transfer to command or
 * dataOut according to stage_, stallsNextIn is asked before each IN transfer, and in returns data
 * or the status wrapper. command runs the SCSI command on disk_ at once and compares the reply's
 * direction and length with the host's framing to pick the next stage and any phase error. moved_,
 * used_ and data_ track the data stage, and statusWrapper reports hostLength_ minus used_ as the
 * residue. An invalid or untimely wrapper holds the machine in AwaitingReset until claim sees a
 * reset request or reset is called.
 */
#include "fakeserver/BulkOnlyTransport.h"

#include "fakeserver/Message.h"

#include <algorithm>
#include <utility>

namespace fakeserver {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kToInterfaceClass = 0x21;
constexpr std::uint8_t kFromInterfaceClass = 0xa1;
constexpr std::uint8_t kGetMaxLun = 0xfe;
constexpr std::uint8_t kBulkOnlyReset = 0xff;
constexpr std::uint16_t kInterface = 0;

constexpr std::uint8_t kDataIn = 0x80;
constexpr std::size_t kLargestCommandBlock = 16;

// Valid: whole, signed, with a command block of a possible length (the length byte's
// reserved bits clear).
bool isValidWrapper(std::span<const std::uint8_t> wrapper)
{
    // Offsets follow the wrapper layout: signature at 0, tag at 4, data length at 8, flags at 12,
    // unit at 13, block length at 14, block from 15. A length byte with reserved bits set, such as
    // 0x21, exceeds 16 and is refused.
    return wrapper.size() == kCommandBlockWrapperSize && readU32(wrapper, 0) == kCommandBlockSignature &&
           wrapper[14] >= 1 && wrapper[14] <= kLargestCommandBlock;
}

}  // namespace

BulkOnlyTransport::BulkOnlyTransport(ScsiDisk disk) : disk_(std::move(disk)) {}

std::optional<ControlAnswer> BulkOnlyTransport::claim(const SetupPacket& setup)
{
    if (setup.index != kInterface || setup.value != 0)
        return std::nullopt;
    // The answer is the highest unit number, 0 for the single unit, so the host must ask for at
    // least one byte.
    if (setup.requestType == kFromInterfaceClass && setup.request == kGetMaxLun && setup.length >= 1) {
        const std::uint8_t highestUnit = 0;
        return dataAnswer(std::span(&highestUnit, 1), setup);
    }
    if (setup.requestType == kToInterfaceClass && setup.request == kBulkOnlyReset && setup.length == 0) {
        // The reset request has no data stage, hence length 0; it is also the way out of
        // AwaitingReset.
        reset();
        return ControlAnswer{};
    }
    return std::nullopt;
}

void BulkOnlyTransport::reset()
{
    stage_ = Stage::Command;
    data_.clear();
}

void BulkOnlyTransport::awaitReset()
{
    // data_ is cleared so nothing of the abandoned command is sent or written.
    stage_ = Stage::AwaitingReset;
    data_.clear();
}

void BulkOnlyTransport::out(std::span<const std::uint8_t> data)
{
    switch (stage_) {
    case Stage::Command:
        command(data);
        break;
    case Stage::DataOut:
        dataOut(data);
        break;
    case Stage::DataIn:
    case Stage::Status:
        // A command block before the status of the one before.
        awaitReset();
        break;
    case Stage::AwaitingReset:
        // All OUT data is dropped until a reset.
        break;
    }
}

bool BulkOnlyTransport::stallsNextIn()
{
    // This stays true on every call, so each IN request stalls until a reset, even after the host
    // clears the halt.
    if (stage_ == Stage::AwaitingReset)
        return true;
    // The host asks for more than the command has: a stall ends the data stage.
    if (stage_ == Stage::DataIn && moved_ == data_.size()) {
        stage_ = Stage::Status;
        return true;
    }
    return false;
}

std::optional<Bytes> BulkOnlyTransport::in(std::uint32_t length)
{
    switch (stage_) {
    case Stage::DataIn:
        return dataIn(length);
    case Stage::Status:
        return statusWrapper();
    default:
        return std::nullopt;
    }
}

// The data stage follows the host's framing; where the command's differs, the status says
// how (BOT's thirteen cases).
void BulkOnlyTransport::command(std::span<const std::uint8_t> wrapper)
{
    if (!isValidWrapper(wrapper)) {
        awaitReset();
        return;
    }
    tag_ = readU32(wrapper, 4);
    hostLength_ = readU32(wrapper, 8);
    const bool hostIn = (wrapper[12] & kDataIn) != 0;
    const std::uint8_t unit = wrapper[13] & 0x0f;
    // The per-command state is cleared here, because the command before may have ended early
    // through a stall or a reset.
    moved_ = 0;
    used_ = 0;
    data_.clear();
    writeLength_ = 0;

    // All 16 bytes from offset 15 are passed, whatever the length byte says. The disk is told how
    // much the host will read: 0 for an OUT or no-data command.
    ScsiReply reply = disk_.command(unit, wrapper.subspan(15, kLargestCommandBlock), hostIn ? hostLength_ : 0);
    status_ = reply.good ? CommandStatus::Passed : CommandStatus::Failed;
    using Data = ScsiReply::Data;
    if (hostLength_ == 0) {
        if (reply.direction != Data::None)
            status_ = CommandStatus::PhaseError;
        stage_ = Stage::Status;
    } else if (hostIn) {
        // OUT data asked of an IN stage: nothing is sent, bulk IN stalls.
        if (reply.direction == Data::Out || reply.length > hostLength_)
            status_ = CommandStatus::PhaseError;
        if (reply.direction == Data::In)
            data_ = std::move(reply.data);
        stage_ = Stage::DataIn;
    } else {
        // On a phase error writeLength_ stays 0, so all OUT data is taken and dropped.
        if (reply.direction == Data::In || (reply.direction == Data::Out && reply.length > hostLength_))
            status_ = CommandStatus::PhaseError;
        else if (reply.direction == Data::Out)
            writeLength_ = reply.length;
        stage_ = Stage::DataOut;
    }
}

// What a write takes is kept, the rest dropped.
void BulkOnlyTransport::dataOut(std::span<const std::uint8_t> data)
{
    // kept stops at the write's length: with writeLength_ 512 and 500 bytes held, a 64-byte packet
    // keeps 12.
    const std::size_t kept = std::min(data.size(), writeLength_ - data_.size());
    data_.insert(data_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(kept));
    // Summed in 64 bits and capped at hostLength_, so surplus host data cannot wrap moved_.
    // Reaching hostLength_ ends the data stage.
    moved_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(hostLength_, std::uint64_t{moved_} + data.size()));
    if (moved_ == hostLength_)
        finishDataOut();
}

void BulkOnlyTransport::finishDataOut()
{
    if (writeLength_ != 0) {
        // The residue counts only what the write took: if the host sends 1024 and the write takes
        // 512, the residue is 512.
        used_ = writeLength_;
        if (!disk_.finishWrite(data_))
            status_ = CommandStatus::Failed;
    }
    data_.clear();
    stage_ = Stage::Status;
}

// A transfer shorter than asked ends the data stage, as a short packet does.
Bytes BulkOnlyTransport::dataIn(std::uint32_t length)
{
    // count is 0 once all data is gone; then count is less than length and the stage moves to
    // Status.
    const std::size_t count = std::min<std::size_t>(length, data_.size() - moved_);
    const auto begin = data_.begin() + moved_;
    Bytes chunk(begin, begin + static_cast<std::ptrdiff_t>(count));
    moved_ += static_cast<std::uint32_t>(count);
    // Every byte sent is command data, so used_ follows moved_.
    used_ = moved_;
    if (moved_ == hostLength_ || count < length)
        stage_ = Stage::Status;
    return chunk;
}

Bytes BulkOnlyTransport::statusWrapper()
{
    Bytes wrapper(kCommandStatusWrapperSize, 0);
    writeU32(wrapper, 0, kCommandStatusSignature);
    writeU32(wrapper, 4, tag_);
    // The residue, for example: a host length of 512 with 36 bytes sent gives 476.
    writeU32(wrapper, 8, hostLength_ - used_);
    wrapper[12] = static_cast<std::uint8_t>(status_);
    stage_ = Stage::Command;
    data_.clear();
    return wrapper;
}

}  // namespace fakeserver
