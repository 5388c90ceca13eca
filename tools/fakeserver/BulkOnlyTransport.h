#pragma once

#include "fakeserver/ControlRequests.h"
#include "fakeserver/ScsiDisk.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace fakeserver {

inline constexpr std::size_t kCommandBlockWrapperSize = 31;
inline constexpr std::size_t kCommandStatusWrapperSize = 13;
inline constexpr std::uint32_t kCommandBlockSignature = 0x43425355;  // "USBC"
inline constexpr std::uint32_t kCommandStatusSignature = 0x53425355;  // "USBS"

enum class CommandStatus : std::uint8_t { Passed = 0, Failed = 1, PhaseError = 2 };

// A USB stick's Bulk-Only Transport over its bulk OUT and bulk IN endpoints, with the SCSI
// disk behind it. Each command comes as a command block wrapper (one OUT transfer of 31
// bytes), its data moves in the direction and length that the host names, and the device
// answers with a command status wrapper carrying the same tag, the data residue and the
// status.
//
// Where the host and the command disagree about the data, the device does what a stick does:
// it sends less than asked and ends the data with a short packet or a stall of bulk IN, takes
// and drops OUT data that it has no use for, and reports a phase error where the command
// cannot be carried out as the host framed it. A wrapper that is not valid (not 31 bytes,
// a wrong signature, a command block length outside 1 to 16, or one arriving before the
// status of the command before) makes the device stall bulk IN, and drop whatever comes to
// bulk OUT, until the host resets it (Bulk-Only Mass Storage Reset or a bus reset). Every
// bulk IN request stalls until then, the halt cleared or not, so that the host meets the
// stall on its data and on both tries at the status, and resets at once instead of after
// its command's time-out.
class BulkOnlyTransport {
public:
    explicit BulkOnlyTransport(ScsiDisk disk);

    // Get Max LUN (one unit) and Bulk-Only Mass Storage Reset for interface 0; none for
    // other requests.
    std::optional<ControlAnswer> claim(const SetupPacket& setup);
    // Ready for a command again; endpoint halts are the caller's.
    void reset();

    void out(std::span<const std::uint8_t> data);
    // True when the next IN transfer must stall bulk IN.
    bool stallsNextIn();
    // The data or status for an IN transfer of up to `length` bytes; none while the device
    // waits for a command or its OUT data.
    std::optional<std::vector<std::uint8_t>> in(std::uint32_t length);

    const ScsiDisk& disk() const { return disk_; }

private:
    enum class Stage : std::uint8_t { Command, DataIn, DataOut, Status, AwaitingReset };

    void awaitReset();
    void command(std::span<const std::uint8_t> wrapper);
    void dataOut(std::span<const std::uint8_t> data);
    void finishDataOut();
    std::vector<std::uint8_t> dataIn(std::uint32_t length);
    std::vector<std::uint8_t> statusWrapper();

    ScsiDisk disk_;
    Stage stage_ = Stage::Command;
    // Of the command under way.
    std::uint32_t tag_ = 0;
    std::uint32_t hostLength_ = 0;
    CommandStatus status_ = CommandStatus::Passed;
    // Bytes moved in the data stage so far, and of those the ones the command uses.
    std::uint32_t moved_ = 0;
    std::uint32_t used_ = 0;
    // IN: the data to send; OUT: the data kept for a write.
    std::vector<std::uint8_t> data_;
    // OUT: how many bytes the write takes; 0 when the data is dropped.
    std::uint32_t writeLength_ = 0;
};

}  // namespace fakeserver
