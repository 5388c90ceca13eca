/*
 * Opens the named disk, sends one SCSI command block to it through the Linux SG_IO ioctl with an
 * optional data-in stage, and gathers the kernel's statuses, residue, received data and sense
 * bytes into a ScsiOutcome. scsiLine turns that outcome into one line of text. The disk descriptor
 * is held by a wrapper, so it is closed both on return and when an exception leaves
 * runScsiCommand.
 */
#include "usbfs/ScsiPassThrough.h"

#include "usbfs/HexText.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace usbfs {

namespace {

constexpr unsigned kTimeoutMilliseconds = 30000;
constexpr std::size_t kSenseRoom = 32;

// Closes the disk however the command ends.
class OpenDisk {
public:
    explicit OpenDisk(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC))
    {
        // Throwing here means no OpenDisk ever holds a negative descriptor, so the destructor only
        // closes descriptors that were actually opened.
        if (fd_ < 0)
            throw std::system_error(errno, std::generic_category(), "open " + path);
    }
    OpenDisk(const OpenDisk&) = delete;
    OpenDisk& operator=(const OpenDisk&) = delete;
    ~OpenDisk() { ::close(fd_); }

    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

ScsiOutcome runScsiCommand(const ScsiCommand& command)
{
    const OpenDisk disk(command.disk);
    // A copy, because the request's command pointer is non-const while the command itself is
    // const.
    std::vector<std::uint8_t> block = command.block;
    ScsiOutcome outcome;
    // Sized to the full length asked before the call so dxferp has room for dxfer_len bytes; the
    // residue trims it afterwards.
    outcome.data.resize(command.length);
    std::array<std::uint8_t, kSenseRoom> sense{};

    sg_io_hdr_t request{};
    request.interface_id = 'S';
    request.cmdp = block.data();
    request.cmd_len = static_cast<unsigned char>(block.size());
    // A length of 0 means no data stage at all, and dxferp then points at an empty buffer.
    request.dxfer_direction = command.length == 0 ? SG_DXFER_NONE : SG_DXFER_FROM_DEV;
    request.dxferp = outcome.data.data();
    request.dxfer_len = command.length;
    request.sbp = sense.data();
    request.mx_sb_len = sense.size();
    request.timeout = kTimeoutMilliseconds;
    // Only a refused request throws; a command the device rejects still returns here, with its
    // failure in status, host_status, driver_status and sense.
    if (::ioctl(disk.fd(), SG_IO, &request) < 0)
        throw std::system_error(errno, std::generic_category(), "SG_IO on " + command.disk);

    outcome.status = request.status;
    outcome.hostStatus = request.host_status;
    outcome.driverStatus = request.driver_status;
    outcome.residue = request.resid;
    // Keeps only the bytes that arrived: asking 36 with resid 8 leaves 28. A residue that is zero,
    // negative or larger than the buffer leaves the data as sized.
    if (request.resid > 0 && static_cast<std::size_t>(request.resid) <= outcome.data.size())
        outcome.data.resize(outcome.data.size() - static_cast<std::size_t>(request.resid));
    // sb_len_wr is how many sense bytes the kernel wrote, so sense stays empty when there were
    // none.
    outcome.sense.assign(sense.begin(), sense.begin() + request.sb_len_wr);
    return outcome;
}

std::string scsiLine(const ScsiOutcome& outcome)
{
    char head[96];
    std::snprintf(head, sizeof head, "scsi status=0x%02x host=0x%04x driver=0x%04x residue=%d", outcome.status,
                  outcome.hostStatus, outcome.driverStatus, outcome.residue);
    return std::string(head) + " data=" + hexText(outcome.data.data(), outcome.data.size()) +
           " sense=" + hexText(outcome.sense.data(), outcome.sense.size());
}

}  // namespace usbfs
