/*
 * Runs an isochronous stream over one alternate setting. Both endpoints' packet sizes come from
 * the descriptors before the setting is selected and URBs are set up in a UrbQueue. OUT buffers
 * are filled once with the i % 63 pattern, while IN buffers are refilled with 0xff before every
 * submit. Reaped URBs are counted into per-direction IsoFigures and resubmitted until the
 * deadline, then drained, and setting 0 is selected again. isoLine turns one direction's figures
 * into a line of output.
 */
#include "usbfs/IsoStream.h"

#include "usbfs/Descriptors.h"
#include "usbfs/ErrorName.h"
#include "usbfs/UrbQueue.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace usbfs {

namespace {

// As a driver streams: the next URBs wait in the schedule while this program reaps one.
constexpr std::size_t kUrbsInFlight = 4;
// Each URB buffer is this many packet-size slots, so 8 packets of 192 bytes give 1536 bytes.
constexpr std::size_t kPacketsPerUrb = 8;
// Only the first this many failed positions are kept in failedAt; later failures still count in
// statuses.
constexpr std::size_t kFailedShown = 8;
// No byte of the pattern, so that a packet said to have arrived but left unwritten shows.
constexpr std::uint8_t kUnwritten = 0xff;

std::uint8_t patternByte(std::size_t offset)
{
    // Offsets 0 to 62 give their own value, then it repeats, so offset 64 gives 1.
    return static_cast<std::uint8_t>(offset % 63);
}

unsigned packetSizeOf(const DeviceNode& node, const IsoStreamCommand& command, std::uint8_t endpoint)
{
    const auto size = endpointPacketSize(node.descriptors(), command.target.interface, endpoint);
    if (!size || *size == 0)
        throw std::runtime_error("interface " + std::to_string(command.target.interface) + " has no endpoint " +
                                 endpointName(endpoint));
    return *size;
}

void selectAlternate(const DeviceNode& node, unsigned interface, unsigned alternate)
{
    usbdevfs_setinterface setting{interface, alternate};
    if (::ioctl(node.fd(), USBDEVFS_SETINTERFACE, &setting) < 0)
        throw std::system_error(errno, std::generic_category(),
                                "select alternate setting " + std::to_string(alternate));
}

bool holdsPattern(std::span<const std::uint8_t> packet)
{
    // An empty packet holds the pattern trivially, so a zero-length IN packet never counts as
    // wrong.
    for (std::size_t i = 0; i < packet.size(); ++i) {
        if (packet[i] != patternByte(i))
            return false;
    }
    return true;
}

// Counts the packets of a completed URB into `figures`; `buffer` holds its packets, each in a
// slot of `packetSize` bytes.
void count(IsoFigures& figures, std::span<const usbdevfs_iso_packet_desc> packets, std::span<const std::uint8_t> buffer,
           std::size_t packetSize, bool in)
{
    ++figures.urbs;
    for (std::size_t p = 0; p < packets.size(); ++p) {
        // usbfs stores the packet status as a negative errno in an unsigned field; negating gives
        // 0 or a positive errno as the map key.
        const int status = -static_cast<int>(packets[p].status);
        ++figures.statuses[status];
        if (status != 0 && figures.failedAt.size() < kFailedShown)
            figures.failedAt.push_back(figures.packets);
        ++figures.packets;
        figures.bytes += packets[p].actual_length;
        // Each packet starts at its own packetSize slot however much arrived, and only
        // actual_length bytes of it are checked.
        if (in && status == 0 && !holdsPattern(buffer.subspan(p * packetSize, packets[p].actual_length)))
            ++figures.wrong;
    }
}

std::string commaJoined(const std::vector<std::string>& items)
{
    std::string joined;
    for (const std::string& item : items)
        joined += (joined.empty() ? "" : ",") + item;
    return joined;
}

}  // namespace

IsoStreamResult runIsoStream(const DeviceNode& node, const IsoStreamCommand& command)
{
    const std::size_t inSize = packetSizeOf(node, command, command.inEndpoint);
    const std::size_t outSize = packetSizeOf(node, command, command.outEndpoint);
    selectAlternate(node, command.target.interface, command.alternate);
    UrbQueue queue(node);
    queue.add(command.inEndpoint, inSize * kPacketsPerUrb, kUrbsInFlight, kPacketsPerUrb);
    // URB indices below firstOut belong to the IN endpoint, which the submit lambda relies on.
    const std::size_t firstOut = queue.add(command.outEndpoint, outSize * kPacketsPerUrb, kUrbsInFlight, kPacketsPerUrb);
    for (std::size_t urb = firstOut; urb < firstOut + kUrbsInFlight; ++urb) {
        const std::span<std::uint8_t> buffer = queue.buffer(urb);
        for (std::size_t i = 0; i < buffer.size(); ++i)
            buffer[i] = patternByte(i % outSize);
    }

    const auto submit = [&queue, firstOut](std::size_t urb) {
        if (urb < firstOut)
            std::ranges::fill(queue.buffer(urb), kUnwritten);
        queue.submit(urb);
    };

    IsoStreamResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(command.seconds);
    // All eight URBs, four per direction, are submitted before any is reaped.
    for (std::size_t urb = 0; urb < 2 * kUrbsInFlight; ++urb)
        submit(urb);
    // Once the time is up, the URBs in flight come back without being submitted again.
    for (std::size_t inFlight = 2 * kUrbsInFlight; inFlight > 0;) {
        const UrbQueue::Completion done = queue.reap();
        const bool in = done.endpoint == command.inEndpoint;
        count(in ? result.in : result.out, queue.isoPackets(done.urb), queue.buffer(done.urb), in ? inSize : outSize,
              in);
        // Before the deadline each reaped URB goes straight back, keeping eight in flight. After
        // it, each one lowers inFlight, so the loop ends once all eight are back.
        if (std::chrono::steady_clock::now() < deadline)
            submit(done.urb);
        else
            --inFlight;
    }
    // Reached only after every URB has been reaped; an exception thrown earlier leaves the
    // alternate setting selected.
    selectAlternate(node, command.target.interface, 0);
    return result;
}

std::string isoLine(const char* direction, const IsoFigures& figures, bool withWrong)
{
    std::string line = std::string("iso ") + direction + " packets=" + std::to_string(figures.packets) +
                       " urbs=" + std::to_string(figures.urbs) + " bytes=" + std::to_string(figures.bytes) +
                       " statuses=";
    std::vector<std::string> statuses;
    for (const auto& [status, packets] : figures.statuses)
        statuses.push_back((status == 0 ? std::string("0") : errorName(status)) + ":" + std::to_string(packets));
    line += commaJoined(statuses) + " failed-at=";
    std::vector<std::string> places;
    for (const std::size_t place : figures.failedAt)
        places.push_back(std::to_string(place));
    line += commaJoined(places);
    // wrong is counted only for IN packets, so it carries no meaning in OUT figures.
    if (withWrong)
        line += " wrong=" + std::to_string(figures.wrong);
    return line;
}

}  // namespace usbfs
