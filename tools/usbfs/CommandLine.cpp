/*
 * Turns the argument list into one Command. parseCommandLine matches the first word, and each
 * command's builder checks the argument count, then parses every field with a checked number,
 * endpoint or hex parser that throws std::invalid_argument naming the field and the text. Builders
 * receive the whole list, name included, so their fields start at index 1. usage holds the
 * matching help text.
 */
#include "usbfs/CommandLine.h"

#include <charconv>
#include <limits>
#include <stdexcept>

namespace usbfs {

namespace {

using Arguments = std::vector<std::string>;

// The number in `text` after its first `skip` characters.
template <typename Number>
Number parseNumber(const std::string& what, const std::string& text, int base, Number largest, std::size_t skip = 0)
{
    unsigned long long value = 0;
    const char* begin = text.data() + skip;
    const char* end = text.data() + text.size();
    // from_chars takes no "0x" prefix, sign or spaces, which is why callers pass `skip`; it parses
    // into unsigned long long before the narrower range check.
    const auto [stop, error] = std::from_chars(begin, end, value, base);
    // Rejects empty text (or a bare prefix such as "0x"), anything past the digits, overflow, and
    // values above `largest`: "300" for a uint8_t fails.
    if (begin == end || error != std::errc() || stop != end || value > largest)
        throw std::invalid_argument("bad " + what + ": " + text);
    return static_cast<Number>(value);
}

template <typename Number>
Number decimal(const std::string& what, const std::string& text, Number largest = std::numeric_limits<Number>::max())
{
    // `largest` defaults to the type's maximum, so only the commands that need a tighter bound
    // pass one.
    return parseNumber<Number>(what, text, 10, largest);
}

// Vendor and product ids are written the way sysfs shows them: four hex digits.
std::uint16_t usbId(const std::string& what, const std::string& text)
{
    // The length check comes first, so "abc" and "12345" fail even though both would parse; "abcd"
    // gives 0xabcd.
    if (text.size() != 4)
        throw std::invalid_argument("bad " + what + " (four hex digits): " + text);
    return parseNumber<std::uint16_t>(what, text, 16, 0xffff);
}

// An endpoint address such as 0x81 or 81: a number from 1 to 15 and the IN bit.
std::uint8_t endpoint(const std::string& what, const std::string& text, Direction direction)
{
    // The prefix is skipped, not parsed, so "0x81" and "81" both give 0x81.
    const std::size_t prefix = text.starts_with("0x") || text.starts_with("0X") ? 2 : 0;
    const auto address = parseNumber<std::uint8_t>(what, text, 16, 0xff, prefix);
    // Bits 4 to 6 must be clear and the number in bits 0 to 3 must not be 0, which rules out
    // endpoint 0: "0x91" and "0x80" both fail.
    if ((address & 0x70) != 0 || (address & 0x0f) == 0)
        throw std::invalid_argument("bad " + what + " (not a data endpoint): " + text);
    // Bit 7 must match the direction: "0x01" given as an IN endpoint fails.
    if (((address & 0x80) != 0) != (direction == Direction::In))
        throw std::invalid_argument(what + " " + text + " is not an " + (direction == Direction::In ? "IN" : "OUT") +
                                    " endpoint");
    return address;
}

Direction direction(const std::string& text)
{
    if (text == "in")
        return Direction::In;
    if (text == "out")
        return Direction::Out;
    throw std::invalid_argument("bad direction (in or out): " + text);
}

std::string sysfsName(const std::string& text)
{
    // Rejecting ".", ".." and any slash keeps the name a single entry directly under
    // /sys/bus/usb/devices.
    if (text.empty() || text == "." || text == ".." || text.find('/') != std::string::npos)
        throw std::invalid_argument("bad sysfs device name: " + text);
    return text;
}

InterfaceTarget target(const Arguments& a)
{
    // Callers run expectArguments first, so a[1] and a[2] exist; the interface number is capped at
    // 255.
    return {a[1], decimal<unsigned>("interface", a[2], 255)};
}

void expectArguments(const Arguments& a, std::size_t fewest, std::size_t most)
{
    // `given` leaves out the command name, so loopback with a path, interface, two endpoints and
    // one size gives 5.
    const std::size_t given = a.size() - 1;
    if (given < fewest || given > most)
        throw std::invalid_argument("wrong number of arguments for " + a[0]);
}

FindCommand find(const Arguments& a)
{
    expectArguments(a, 2, 3);
    FindCommand command{usbId("vendor id", a[1]), usbId("product id", a[2])};
    // SECONDS is optional; without it the field keeps FindCommand's own value.
    if (a.size() == 4)
        command.seconds = decimal<unsigned>("seconds", a[3]);
    return command;
}

GoneCommand gone(const Arguments& a)
{
    expectArguments(a, 2, 2);
    return {sysfsName(a[1]), decimal<unsigned>("seconds", a[2])};
}

LoopbackCommand loopback(const Arguments& a)
{
    // A minimum of 5 arguments makes at least one SIZE required, with no upper limit on how many.
    expectArguments(a, 5, std::numeric_limits<std::size_t>::max());
    LoopbackCommand command{target(a), endpoint("OUT endpoint", a[3], Direction::Out),
                            endpoint("IN endpoint", a[4], Direction::In), {}};
    for (std::size_t i = 5; i < a.size(); ++i)
        command.sizes.push_back(decimal<std::size_t>("size", a[i], kLargestLoopbackSize));
    return command;
}

InterruptCommand interrupt(const Arguments& a)
{
    expectArguments(a, 4, 4);
    return {target(a), endpoint("IN endpoint", a[3], Direction::In), decimal<unsigned>("count", a[4])};
}

BenchCommand bench(const Arguments& a)
{
    expectArguments(a, 6, 6);
    // The direction is parsed before the endpoint because the endpoint check needs it.
    BenchCommand command{target(a), direction(a[3])};
    command.endpoint = endpoint("endpoint", a[4], command.direction);
    command.size = decimal<std::size_t>("size", a[5], kLargestBenchSize);
    // A size of 0 passes decimal but is refused here, since a bench transfer must move data.
    if (command.size == 0)
        throw std::invalid_argument("bad size: 0");
    command.seconds = decimal<unsigned>("seconds", a[6]);
    return command;
}

IsoStreamCommand isoStream(const Arguments& a)
{
    expectArguments(a, 6, 6);
    // ALT is capped at 255; the IN endpoint comes before the OUT endpoint.
    return {target(a), decimal<unsigned>("alternate setting", a[3], 255), endpoint("IN endpoint", a[4], Direction::In),
            endpoint("OUT endpoint", a[5], Direction::Out), decimal<unsigned>("seconds", a[6])};
}

WrapperFault wrapperFault(const std::string& text)
{
    if (text == "signature")
        return WrapperFault::Signature;
    if (text == "length")
        return WrapperFault::Length;
    throw std::invalid_argument("bad wrapper fault (signature or length): " + text);
}

WrapperCommand wrapper(const Arguments& a)
{
    expectArguments(a, 5, 5);
    return {target(a), endpoint("OUT endpoint", a[3], Direction::Out), endpoint("IN endpoint", a[4], Direction::In),
            wrapperFault(a[5])};
}

// Bytes in hex, two digits a byte, from `fewest` to `most` of them.
std::vector<std::uint8_t> hexBytes(const std::string& what, const std::string& text, std::size_t fewest,
                                   std::size_t most)
{
    // Two digits per byte: "1203" has an even length and gives {0x12, 0x03}, while "123" is
    // refused before any parsing.
    if (text.size() % 2 != 0 || text.size() < 2 * fewest || text.size() > 2 * most)
        throw std::invalid_argument("bad " + what + " (" + std::to_string(fewest) + " to " + std::to_string(most) +
                                    " bytes in hex): " + text);
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2)
        bytes.push_back(parseNumber<std::uint8_t>(what, text.substr(i, 2), 16, 0xff));
    return bytes;
}

// A command block of 6 to 16 bytes.
std::vector<std::uint8_t> commandBlock(const std::string& text)
{
    // 6 to 16 bytes, that is, 12 to 32 hex digits.
    return hexBytes("command block", text, 6, 16);
}

ScsiCommand scsi(const Arguments& a)
{
    expectArguments(a, 3, 3);
    return {a[1], decimal<std::uint32_t>("length", a[2], kLargestScsiLength), commandBlock(a[3])};
}

// A field of a setup packet in hex, as in 0x5b or 5b.
template <typename Number>
Number setupField(const std::string& what, const std::string& text)
{
    const std::size_t prefix = text.starts_with("0x") || text.starts_with("0X") ? 2 : 0;
    // The bound is the full range of the field's type, so "100" fails for an 8-bit field.
    return parseNumber<Number>(what, text, 16, std::numeric_limits<Number>::max(), prefix);
}

ControlCommand control(const Arguments& a)
{
    expectArguments(a, 5, 6);
    ControlCommand command{a[1], setupField<std::uint8_t>("request type", a[2]),
                           setupField<std::uint8_t>("request", a[3]), setupField<std::uint16_t>("value", a[4]),
                           setupField<std::uint16_t>("index", a[5]), {}, 0};
    // Bit 7 of the request type marks the direction: with 0xc0 the request reads, with 0x40 it
    // writes.
    const bool deviceToHost = (command.requestType & 0x80) != 0;
    if (deviceToHost) {
        // A read must say how much to read, so the sixth argument is required.
        if (a.size() != 7)
            throw std::invalid_argument("a device-to-host request needs the LENGTH to read");
        command.length = decimal<std::uint16_t>("length", a[6], kLargestControlLength);
    } else if (a.size() == 7) {
        command.data = hexBytes("data", a[6], 1, kLargestControlLength);
        command.length = static_cast<std::uint16_t>(command.data.size());
    }
    return command;
}

AbandonCommand abandon(const Arguments& a)
{
    expectArguments(a, 7, 7);
    AbandonCommand command{{a[1], setupField<std::uint8_t>("request type", a[2]),
                            setupField<std::uint8_t>("request", a[3]), setupField<std::uint16_t>("value", a[4]),
                            setupField<std::uint16_t>("index", a[5]), {},
                            decimal<std::uint16_t>("length", a[6], kLargestControlLength)},
                           decimal<unsigned>("milliseconds", a[7], 60000)};
    // The length passes decimal even when it is 0, so a request with no data stage is refused
    // here, as is any host-to-device type.
    if ((command.request.requestType & 0x80) == 0 || command.request.length == 0)
        throw std::invalid_argument("abandon takes a device-to-host request with a data stage");
    return command;
}

}  // namespace

Command parseCommandLine(const std::vector<std::string>& arguments)
{
    if (arguments.empty())
        throw std::invalid_argument("no command");
    const std::string& name = arguments[0];
    // Help is matched before the named commands and takes no argument check.
    if (name == "help" || name == "--help" || name == "-h")
        return HelpCommand{};
    if (name == "find")
        return find(arguments);
    if (name == "gone")
        return gone(arguments);
    if (name == "loopback")
        return loopback(arguments);
    if (name == "interrupt")
        return interrupt(arguments);
    if (name == "bench")
        return bench(arguments);
    if (name == "iso")
        return isoStream(arguments);
    if (name == "wrapper")
        return wrapper(arguments);
    if (name == "scsi")
        return scsi(arguments);
    if (name == "control")
        return control(arguments);
    if (name == "abandon")
        return abandon(arguments);
    // Every name not listed above ends here, including an empty one.
    throw std::invalid_argument("unknown command " + name);
}

std::string usage()
{
    // The limits written in this text are kept by hand; the parsers above enforce them through the
    // kLargest constants and the literal bounds 255 and 60000.
    return "usage: qn-usbfs COMMAND ARGUMENTS\n"
           "  find VID PID [SECONDS]\n"
           "      wait up to SECONDS (0: look once) for a device with these ids (four hex digits)\n"
           "      and print \"SYSFSNAME /dev/bus/usb/BBB/DDD\"\n"
           "  gone SYSFSNAME SECONDS\n"
           "      wait up to SECONDS until /sys/bus/usb/devices/SYSFSNAME is gone\n"
           "  loopback DEVPATH INTERFACE OUT_EP IN_EP SIZE...\n"
           "      per SIZE (0 to 16777216): write SIZE bytes to OUT_EP, read them back from IN_EP\n"
           "      and compare; print \"loopback size=N ok\" or \"loopback size=N failed REASON\"\n"
           "  interrupt DEVPATH INTERFACE IN_EP COUNT\n"
           "      read COUNT reports from IN_EP; print \"interrupt report=HEX\" per report\n"
           "  bench DEVPATH INTERFACE in|out EP SIZE SECONDS\n"
           "      keep 4 transfers of SIZE bytes (1 to 65536) in flight for SECONDS; print\n"
           "      \"bench direction=D size=N transfers=T bytes=B seconds=S.sss rate=R.RR MB/s\"\n"
           "  iso DEVPATH INTERFACE ALT IN_EP OUT_EP SECONDS\n"
           "      select the alternate setting ALT and stream through its isochronous IN_EP and\n"
           "      OUT_EP for SECONDS, 4 URBs of 8 packets in flight on each, whole packets of byte i\n"
           "      i % 63; then select setting 0. Print per direction \"iso D packets=P urbs=U\n"
           "      bytes=B statuses=0:N,ERRNO_NAME:N failed-at=I,... [wrong=W]\", the first 8 failed\n"
           "      packets by their place in the stream and, for in, the packets off the pattern\n"
           "      (which fail the command)\n"
           "  wrapper DEVPATH INTERFACE OUT_EP IN_EP signature|length\n"
           "      send a Bulk-Only command wrapper with a bad signature or one byte short to\n"
           "      OUT_EP and read IN_EP; print \"wrapper stalled\" (status 0), \"wrapper answered\n"
           "      N bytes\" or \"wrapper failed ERRNO_NAME\"\n"
           "  scsi DISK LENGTH BLOCK\n"
           "      pass the SCSI command BLOCK (6 to 16 bytes in hex) to DISK with a data-in stage of\n"
           "      LENGTH bytes (0 to 65536, 0: none); print \"scsi status=0xSS host=0xHHHH\n"
           "      driver=0xDDDD residue=N data=HEX sense=HEX\"\n"
           "  control DEVPATH TYPE REQUEST VALUE INDEX [DATA|LENGTH]\n"
           "      send one request on endpoint 0 (the setup fields in hex); a host-to-device TYPE\n"
           "      sends DATA (1 to 4096 bytes in hex, none: no data stage), a device-to-host one\n"
           "      reads up to LENGTH bytes (0 to 4096); print \"control ok length=N\" (and\n"
           "      \" data=HEX\" for a read) or \"control failed ERRNO_NAME\", such as EPIPE for a stall\n"
           "  abandon DEVPATH TYPE REQUEST VALUE INDEX LENGTH MS\n"
           "      submit a device-to-host request (LENGTH 1 to 4096) on endpoint 0 and discard it\n"
           "      after MS milliseconds (up to 60000), as a driver unlinks its URB; print \"abandon\n"
           "      discarded status=ERRNO_NAME\", or \"abandon completed length=N\" (a failure) when\n"
           "      the device answered first\n"
           "Endpoints are hex (0x81 or 81), sizes, counts and seconds decimal. The transfer\n"
           "commands take INTERFACE from any kernel driver and claim it.\n"
           "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n";
}

}  // namespace usbfs
