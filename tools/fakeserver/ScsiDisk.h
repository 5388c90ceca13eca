#pragma once

#include "fakeserver/DiskImage.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fakeserver {

// Sense data: what went wrong with a unit's last command.
struct Sense {
    std::uint8_t key = 0;
    std::uint8_t code = 0;
    std::uint8_t qualifier = 0;

    bool operator==(const Sense&) const = default;
};

inline constexpr Sense kNoSense{};
inline constexpr Sense kMediumErrorReading{0x03, 0x11, 0};
inline constexpr Sense kMediumErrorWriting{0x03, 0x0c, 0};
inline constexpr Sense kInvalidOperationCode{0x05, 0x20, 0};
inline constexpr Sense kBlockOutOfRange{0x05, 0x21, 0};
inline constexpr Sense kInvalidFieldInCommand{0x05, 0x24, 0};
inline constexpr Sense kNoSuchUnit{0x05, 0x25, 0};

// What a command does up to its data stage.
struct ScsiReply {
    enum class Data : std::uint8_t { None, In, Out };
    Data direction = Data::None;
    // The bytes that the command would move.
    std::uint32_t length = 0;
    // IN data, no more than the host takes.
    std::vector<std::uint8_t> data;
    // False for a check condition, whose sense data tells why.
    bool good = true;
};

// The SCSI side of a USB stick: one direct-access unit (LUN 0) of 512-byte blocks on a disk
// image, answering INQUIRY, TEST UNIT READY, REQUEST SENSE, READ CAPACITY(10), MODE SENSE(6),
// READ(10), WRITE(10), SYNCHRONIZE CACHE(10) and PREVENT ALLOW MEDIUM REMOVAL. Any other
// command, a block range outside the image and a command for another unit end in a check
// condition with sense data, as a stick's do; a failing image gives a medium error.
class ScsiDisk {
public:
    // The vendor and product texts are what INQUIRY reports, cut to their fields.
    ScsiDisk(std::shared_ptr<DiskImage> image, const std::string& vendor, const std::string& product);

    // Runs a command block (the 16 bytes of its field, unused ones zero) for a unit; IN data is cut to `inLimit` bytes, so that a read
    // fetches no more than the host takes. A write's data comes through finishWrite.
    ScsiReply command(std::uint8_t unit, std::span<const std::uint8_t> block, std::uint32_t inLimit);
    // Stores the data of the write that the last command started (as long as that command
    // said); false when the image fails, with the sense data saying so.
    bool finishWrite(std::span<const std::uint8_t> data);

    const Sense& sense() const { return sense_; }

private:
    ScsiReply unitCommand(std::span<const std::uint8_t> block, std::uint32_t inLimit);
    ScsiReply inquiry(std::span<const std::uint8_t> block, std::uint32_t inLimit, bool present) const;
    ScsiReply requestSense(std::span<const std::uint8_t> block, std::uint32_t inLimit);
    ScsiReply readCapacity(std::uint32_t inLimit) const;
    ScsiReply modeSense(std::span<const std::uint8_t> block, std::uint32_t inLimit);
    ScsiReply read(std::span<const std::uint8_t> block, std::uint32_t inLimit);
    ScsiReply write(std::span<const std::uint8_t> block);
    ScsiReply synchronizeCache();
    ScsiReply checkCondition(const Sense& sense);
    bool inRange(std::uint64_t first, std::uint64_t count) const;

    const std::shared_ptr<DiskImage> image_;
    const std::string vendor_;
    const std::string product_;
    Sense sense_;
    // The first block of the write that waits for its data.
    std::optional<std::uint64_t> writeBlock_;
};

}  // namespace fakeserver
