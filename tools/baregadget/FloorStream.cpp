/*
 * Drives the two isochronous endpoints from two threads started in the constructor: writeIn keeps
 * writing one pattern packet to the IN handle, and readOut keeps reading the OUT handle and checks
 * each non-empty packet against the same pattern. Each thread loops until stopRequested is set or
 * counted sees an error that would repeat, then sets its ended flag. stop sets the flag, then
 * wakes and joins the IN thread and then the OUT thread. Each thread writes only its own
 * DirectionCounts, so lines reads them without locking once both threads are joined.
 */
#include "baregadget/FloorStream.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "baregadget/FloorDescriptors.h"
#include "qngadget/RawGadgetIo.h"
#include "qngadget/WakeUpSignal.h"

namespace baregadget {

namespace {

std::uint8_t patternByte(std::size_t offset)
{
    // The pattern repeats every 63 bytes, so offset 64 holds 1, the same as offset 1.
    return static_cast<std::uint8_t>(offset % 63);
}

bool holdsPattern(const std::vector<std::uint8_t>& packet, std::size_t length)
{
    // Only the first length bytes are checked, the ones the read filled: a 10-byte packet must
    // hold 0 to 9.
    for (std::size_t i = 0; i < length; ++i) {
        if (packet[i] != patternByte(i))
            return false;
    }
    return true;
}

// Counts a request's result; false when the thread is to end (stopped, or Raw Gadget
// refuses the endpoint).
bool counted(DirectionCounts& counts, int result, const std::atomic<bool>& stopRequested)
{
    if (result >= 0) {
        ++counts.packets;
        counts.bytes += static_cast<std::uint64_t>(result);
        return true;
    }
    // errno is copied at once, before anything can overwrite it. An EINTR with stopRequested set
    // ends the thread as asked and is not counted as a failure.
    const int error = errno;
    if (error == EINTR && stopRequested)
        return false;
    // Every other error is counted and remembered, and the loop goes on unless the error is one of
    // those below.
    ++counts.failed;
    counts.lastError = error;
    // A request that Raw Gadget did not take (the endpoint or the device is gone) would fail
    // again at once.
    return error != EINVAL && error != EBUSY && error != ENODEV && error != ESHUTDOWN;
}

std::string line(const char* direction, const DirectionCounts& counts, bool withWrong)
{
    std::string text = std::string("bare ") + direction + " packets=" + std::to_string(counts.packets) +
                       " bytes=" + std::to_string(counts.bytes) + " failed=" + std::to_string(counts.failed);
    if (withWrong)
        text += " wrong=" + std::to_string(counts.wrong);
    // lastError stays 0 until some request fails, so this field appears only after a failure.
    if (counts.lastError != 0)
        text += std::string(" last-error=") + strerrorname_np(counts.lastError);
    return text;
}

} // namespace

// The threads are started in the body, after every member has been initialised, since both use the
// counters and handles from their first step.
FloorStream::FloorStream(RawGadgetIo& io, std::uint32_t inHandle, std::uint32_t outHandle)
    : io(io), inHandle(inHandle), outHandle(outHandle)
{
    inThread = std::thread(&FloorStream::writeIn, this);
    outThread = std::thread(&FloorStream::readOut, this);
}

FloorStream::~FloorStream()
{
    // The threads must be joined before the members they use go away, and a std::thread still
    // joinable at destruction ends the program.
    stop();
}

void FloorStream::stop()
{
    // Set before any wake-up, so a woken thread sees it in counted or at its loop test and leaves.
    stopRequested = true;
    wakeAndJoin(inThread, inEnded);
    wakeAndJoin(outThread, outEnded);
}

std::string FloorStream::lines() const
{
    return line("in", in, false) + '\n' + line("out", out, true);
}

void FloorStream::writeIn()
{
    // The packet is filled once, and every write sends the same kIsoPacketSize bytes.
    std::vector<std::uint8_t> packet(kIsoPacketSize);
    for (std::size_t i = 0; i < packet.size(); ++i)
        packet[i] = patternByte(i);
    while (!stopRequested) {
        const int result = io.writeEndpoint(inHandle, packet.data(), kIsoPacketSize);
        if (!counted(in, result, stopRequested))
            break;
    }
    // Marks that the thread has left its loop; stop hands this flag to wakeAndJoin.
    inEnded = true;
}

void FloorStream::readOut()
{
    std::vector<std::uint8_t> packet(kIsoPacketSize);
    while (!stopRequested) {
        int result = io.readEndpoint(outHandle, packet.data(), kIsoPacketSize);
        // Some controllers give an empty packet so.
        if (result < 0 && errno == ENODATA)
            result = 0;
        if (!counted(out, result, stopRequested))
            break;
        // A negative result that did not end the loop also skips the check, as do empty packets.
        if (result > 0 && !holdsPattern(packet, static_cast<std::size_t>(result)))
            ++out.wrong;
    }
    outEnded = true;
}

} // namespace baregadget
