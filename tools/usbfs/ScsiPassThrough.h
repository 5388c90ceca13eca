#pragma once

#include "usbfs/CommandLine.h"

#include <cstdint>
#include <string>
#include <vector>

namespace usbfs {

// What the kernel reports of one SCSI command passed through to a disk.
struct ScsiOutcome {
    std::uint8_t status = 0;       // the SCSI status byte
    std::uint16_t hostStatus = 0;  // the host adapter's (usb-storage's) status, DID_*
    std::uint16_t driverStatus = 0;
    int residue = 0;
    std::vector<std::uint8_t> data;   // what arrived: the length asked less the residue
    std::vector<std::uint8_t> sense;  // empty when the command left none
};

// Sends the command's block to its disk with SG_IO, with a data-in stage of the command's
// length (none for 0), so that the host's framing can differ from what the block asks for.
// Throws std::system_error when the disk cannot be opened or the request is refused.
ScsiOutcome runScsiCommand(const ScsiCommand& command);

// "scsi status=0xSS host=0xHHHH driver=0xDDDD residue=N data=HEX sense=HEX"
std::string scsiLine(const ScsiOutcome& outcome);

}  // namespace usbfs
