#include "usbfs/Loopback.h"

#include "usbfs/ErrorName.h"

#include <algorithm>
#include <optional>
#include <system_error>

namespace usbfs {

namespace {

// One synchronous usbfs transfer moves no more than this on some paths, so larger blocks go
// in pieces. It is a multiple of every packet size, so the pieces add up to one transfer.
constexpr std::size_t kPiece = 16384;

// Differs per size, so that a late echo of an earlier block does not pass for this one.
std::vector<std::uint8_t> pattern(std::size_t size)
{
    std::vector<std::uint8_t> block(size);
    for (std::size_t i = 0; i < size; ++i)
        block[i] = static_cast<std::uint8_t>((i * 7 + size) & 0xff);
    return block;
}

// Moves up to `wanted` bytes in pieces of at most `room` - done bytes, stopping at a short
// piece; always at least one transfer, so that nothing wanted is a zero-length packet.
// The bytes moved.
std::size_t transferInPieces(const DeviceNode& node, std::uint8_t endpoint, std::uint8_t* data, std::size_t room,
                             std::size_t wanted)
{
    std::size_t done = 0;
    do {
        const std::size_t piece = std::min(kPiece, room - done);
        const std::size_t moved = node.transfer(endpoint, data + done, piece);
        done += moved;
        if (moved < piece)
            break;
    } while (done < wanted);
    return done;
}

// The bytes written; an empty block is a zero-length packet.
std::size_t writeBlock(const DeviceNode& node, std::uint8_t endpoint, std::vector<std::uint8_t>& block)
{
    return transferInPieces(node, endpoint, block.data(), block.size(), block.size());
}

// Reads until `size` bytes have arrived or a short packet ends the transfer. An expected
// empty block is one read with room to spare, which a zero-length packet ends.
std::vector<std::uint8_t> readBlock(const DeviceNode& node, std::uint8_t endpoint, std::size_t size)
{
    std::vector<std::uint8_t> block(size == 0 ? kPiece : size);
    block.resize(transferInPieces(node, endpoint, block.data(), block.size(), size));
    return block;
}

// What went wrong with one size; none when the block came back intact.
std::optional<std::string> loopbackFault(const DeviceNode& node, const LoopbackCommand& command, std::size_t size,
                                         std::ostream& log)
{
    std::vector<std::uint8_t> sent = pattern(size);
    try {
        const std::size_t written = writeBlock(node, command.outEndpoint, sent);
        const std::vector<std::uint8_t> received = readBlock(node, command.inEndpoint, size);
        if (written != size || received.size() != size)
            return "wrote " + std::to_string(written) + " read " + std::to_string(received.size());
        const auto [at, unused] = std::mismatch(sent.begin(), sent.end(), received.begin());
        if (at != sent.end())
            return "mismatch at " + std::to_string(at - sent.begin());
        return std::nullopt;
    } catch (const std::system_error& error) {
        log << "qn-usbfs: loopback size=" << size << ": " << error.what() << '\n';
        return "error " + errorName(error.code().value());
    }
}

}  // namespace

bool runLoopback(const DeviceNode& node, const LoopbackCommand& command, std::ostream& out, std::ostream& log)
{
    bool allPassed = true;
    for (const std::size_t size : command.sizes) {
        const std::optional<std::string> fault = loopbackFault(node, command, size, log);
        out << "loopback size=" << size << (fault ? " failed " + *fault : std::string(" ok")) << std::endl;
        allPassed = allPassed && !fault;
    }
    return allPassed;
}

}  // namespace usbfs
