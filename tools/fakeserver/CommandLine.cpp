/*
 * Turns the argument list into a CommandLine. Each option is looked up in one of two static
 * tables: flags, which take no value, and valued options, which take the next argument. Each table
 * entry writes its part of FakeServerOptions or of the CommandLine itself. The optional groups
 * (dial, rendezvous, TLS) are created on first use by small accessors, so any option of a group
 * switches the group on. Once every argument is read, parseCommandLine checks how the options
 * combine and that device addresses differ. Every failure throws std::invalid_argument with text
 * meant for the user.
 */
#include "fakeserver/CommandLine.h"

#include "fakeserver/DeviceSpec.h"
#include "rendezvous/Base58Text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

namespace fakeserver {

namespace {

// Parses into the widest unsigned type and then range-checks, so that for example "70000" for a
// uint16_t is refused rather than wrapped. Empty text, a sign, or trailing text such as "12x"
// leave an error or an end short of the text, and throw.
template <typename Number>
Number number(const std::string& option, const std::string& text)
{
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > std::numeric_limits<Number>::max())
        throw std::invalid_argument("bad number for " + option + ": " + text);
    return static_cast<Number>(value);
}

// Creates the dial group on first use. --dial-tls alone therefore leaves a dial with no address,
// which parseCommandLine rejects later.
DialOptions& dial(CommandLine& line)
{
    if (!line.server.dial)
        line.server.dial.emplace();
    return *line.server.dial;
}

// ADDR:PORT, the port after the last colon; an IPv6 address may stand in brackets.
void setDialTarget(CommandLine& line, const std::string& option, const std::string& value)
{
    // Splitting at the last colon keeps the colons of an IPv6 address on the left. "[::1]:9000"
    // gives "[::1]", stripped to "::1", with port 9000.
    const auto colon = value.rfind(':');
    if (colon == std::string::npos)
        throw std::invalid_argument(option + " needs ADDR:PORT: " + value);
    std::string address = value.substr(0, colon);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    dial(line).address = address;
    dial(line).port = number<std::uint16_t>(option, value.substr(colon + 1));
}

// TYPE:LENGTH[:COUNT]
MessageBurst burst(const std::string& option, const std::string& value)
{
    // "5:100" gives type 5, length 100 and the default count of 1; "5:100:3" sets the count to 3.
    // Without a second colon the substr length wraps to a huge value, which substr limits to the
    // rest of the text.
    const auto first = value.find(':');
    if (first == std::string::npos)
        throw std::invalid_argument(option + " needs TYPE:LENGTH[:COUNT]: " + value);
    const auto second = value.find(':', first + 1);
    MessageBurst result;
    result.type = number<std::uint8_t>(option, value.substr(0, first));
    result.payloadLength = number<std::uint32_t>(option, value.substr(first + 1, second - first - 1));
    if (second != std::string::npos)
        result.count = number<std::uint32_t>(option, value.substr(second + 1));
    return result;
}

// Creates the rendezvous group on first use, so --identity, --pin or --role alone also create it.
rendezvous_tool::PeerOptions& rendezvous(CommandLine& line)
{
    if (!line.server.rendezvous)
        line.server.rendezvous.emplace();
    return *line.server.rendezvous;
}

// Unlike --dial, the address is kept exactly as written, with no brackets removed.
void setRendezvousServer(CommandLine& line, const std::string& option, const std::string& value)
{
    const auto colon = value.rfind(':');
    if (colon == std::string::npos)
        throw std::invalid_argument(option + " needs ADDR:PORT: " + value);
    rendezvous(line).serverAddress = value.substr(0, colon);
    rendezvous(line).serverPort = number<std::uint16_t>(option, value.substr(colon + 1));
}

// The expected byte count goes to decodeBase58. When it returns none, an error naming the size and
// option is thrown. Otherwise the decoded bytes are copied into a zero-filled array of Size bytes.
template <std::size_t Size>
std::array<std::uint8_t, Size> base58(const std::string& option, const std::string& text)
{
    const auto bytes = rendezvous_tool::decodeBase58(text, Size);
    if (!bytes)
        throw std::invalid_argument("bad Base58 text of " + std::to_string(Size) + " bytes for " + option + ": " + text);
    std::array<std::uint8_t, Size> result{};
    std::copy(bytes->begin(), bytes->end(), result.begin());
    return result;
}

// Only the exact words "waits" and "connects" are accepted; case matters.
void setRole(CommandLine& line, const std::string& option, const std::string& value)
{
    if (value != "waits" && value != "connects")
        throw std::invalid_argument(option + " needs waits or connects: " + value);
    rendezvous(line).role = value == "waits" ? rendezvous_tool::PeerRole::waits : rendezvous_tool::PeerRole::connects;
}

// Any of --tls-port, --cert or --key creates the TLS group. parseCommandLine then demands both
// files.
TlsOptions& tls(CommandLine& line)
{
    if (!line.server.tls)
        line.server.tls.emplace();
    return *line.server.tls;
}

using ValueOption = std::function<void(CommandLine&, const std::string& option, const std::string& value)>;
using FlagOption = std::function<void(CommandLine&)>;

// Built once, on the first call, and shared by every later parse. Each entry gets the option name
// so that number and burst can name it in their errors.
const std::map<std::string, ValueOption>& valueOptions()
{
    static const std::map<std::string, ValueOption> options = {
        {"--address", [](CommandLine& l, auto&, auto& v) { l.server.address = v; }},
        {"--tcp-port", [](CommandLine& l, auto& o, auto& v) { l.server.tcpPort = number<std::uint16_t>(o, v); }},
        {"--tls-port", [](CommandLine& l, auto& o, auto& v) { tls(l).port = number<std::uint16_t>(o, v); }},
        {"--cert", [](CommandLine& l, auto&, auto& v) { tls(l).certificateFile = v; }},
        {"--key", [](CommandLine& l, auto&, auto& v) { tls(l).keyFile = v; }},
        {"--compression-limit",
         [](CommandLine& l, auto& o, auto& v) { l.server.compressionLimit = number<std::size_t>(o, v); }},
        {"--max-connections",
         [](CommandLine& l, auto& o, auto& v) { l.server.maxConnections = number<std::size_t>(o, v); }},
        {"--messages", [](CommandLine& l, auto&, auto& v) { l.messageFile = v; }},
        {"--name", [](CommandLine& l, auto&, auto& v) { l.server.behaviour.hello.name = v; }},
        {"--serial", [](CommandLine& l, auto&, auto& v) { l.server.behaviour.hello.serial = v; }},
        {"--hostname", [](CommandLine& l, auto&, auto& v) { l.server.behaviour.hello.hostName = v; }},
        {"--interface", [](CommandLine& l, auto&, auto& v) { l.server.behaviour.hello.interfaceName = v; }},
        {"--protocol-version",
         [](CommandLine& l, auto& o, auto& v) { l.server.behaviour.hello.protocolVersion = number<std::uint8_t>(o, v); }},
        {"--hello-length",
         [](CommandLine& l, auto& o, auto& v) { l.server.behaviour.hello.payloadLength = number<std::uint32_t>(o, v); }},
        {"--after-hello",
         [](CommandLine& l, auto& o, auto& v) { l.server.behaviour.afterHello.push_back(burst(o, v)); }},
        {"--device", [](CommandLine& l, auto&, auto& v) { l.devices.push_back(parseDeviceSpec(v)); }},
        {"--dial", setDialTarget},
        {"--rendezvous", setRendezvousServer},
        {"--identity", [](CommandLine& l, auto& o, auto& v) { rendezvous(l).identity = base58<16>(o, v); }},
        {"--pin", [](CommandLine& l, auto& o, auto& v) { rendezvous(l).pin = base58<4>(o, v); }},
        {"--role", setRole},
        {"--announce", [](CommandLine& l, auto&, auto& v) { l.announceType = v; }},
    };
    return options;
}

// The names here and in valueOptions differ, so which table is searched first does not change the
// result.
const std::map<std::string, FlagOption>& flagOptions()
{
    static const std::map<std::string, FlagOption> options = {
        {"--remote-admin", [](CommandLine& l) { l.server.behaviour.hello.remoteAdmin = 1; }},
        {"--uasp", [](CommandLine& l) { l.server.behaviour.hello.uaspSupported = true; }},
        {"--no-hello", [](CommandLine& l) { l.server.behaviour.helloOnLogin = false; }},
        {"--hold-hello", [](CommandLine& l) { l.server.behaviour.holdHello = true; }},
        {"--no-ping-answer", [](CommandLine& l) { l.server.behaviour.answerPings = false; }},
        {"--dial-tls", [](CommandLine& l) { dial(l).tls = true; }},
    };
    return options;
}

// std::set::insert reports false for an address already seen. The second device at that address
// throws, naming the address.
void checkDeviceAddresses(const std::vector<Device>& devices)
{
    std::set<std::uint32_t> addresses;
    for (const Device& device : devices) {
        if (!addresses.insert(device.address).second)
            throw std::invalid_argument("two devices at address " + std::to_string(device.address));
    }
}

}  // namespace

// Options are applied in order, so a later value of the same option overwrites an earlier one.
// --after-hello and --device are the exceptions: they append instead.
std::optional<CommandLine> parseCommandLine(const std::vector<std::string>& arguments)
{
    CommandLine line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        // --help returns none wherever it stands. Any option before it that failed would already
        // have thrown.
        if (option == "--help")
            return std::nullopt;
        if (const auto flag = flagOptions().find(option); flag != flagOptions().end()) {
            flag->second(line);
        } else if (const auto valued = valueOptions().find(option); valued != valueOptions().end()) {
            // The value is always the next argument, even when it starts with "--". The increment
            // also stops the loop from reading that value as an option.
            if (++i == arguments.size())
                throw std::invalid_argument(option + " needs a value");
            valued->second(line, option, arguments[i]);
        } else {
            throw std::invalid_argument("unknown option " + option);
        }
    }
    // Either file alone creates the TLS group, so a lone --cert or --key ends here.
    if (line.server.tls && (line.server.tls->certificateFile.empty() || line.server.tls->keyFile.empty()))
        throw std::invalid_argument("TLS needs both --cert and --key");
    // A dial group without an address only comes from --dial-tls given without --dial.
    if (line.server.dial && line.server.dial->address.empty())
        throw std::invalid_argument("--dial-tls needs --dial ADDR:PORT");
    // The dialled connection's TLS runs with the server's own certificate and key.
    if (line.server.dial && line.server.dial->tls && !line.server.tls)
        throw std::invalid_argument("--dial-tls needs --cert and --key");
    if (line.server.rendezvous) {
        // A port of 0 is treated as no --rendezvous ADDR:PORT. This covers the group created only
        // by --identity, --pin or --role.
        if (line.server.rendezvous->serverPort == 0)
            throw std::invalid_argument("--identity, --pin and --role need --rendezvous ADDR:PORT");
        if (line.server.dial)
            throw std::invalid_argument("--rendezvous and --dial exclude each other");
        // The peer's socket is bound to the listening address.
        line.server.rendezvous->localAddress = line.server.address;
    }
    // Announcing only makes sense for a server that listens, since it advertises the listening
    // port.
    if (!line.announceType.empty() && (line.server.dial || line.server.rendezvous))
        throw std::invalid_argument("--announce needs a listening server");
    // Runs last, after every --device has been parsed.
    checkDeviceAddresses(line.devices);
    return line;
}

// Plain text only. Its defaults and option names should match the tables above when either
// changes.
std::string usage()
{
    return "usage: fakeserver [options]\n"
           "  --address ADDR           numeric address to listen on (127.0.0.1)\n"
           "  --tcp-port N             TCP port, 0 for any (0)\n"
           "  --tls-port N             also listen for TLS on this port, 0 for any\n"
           "  --cert FILE --key FILE   server certificate and key for TLS (either enables TLS)\n"
           "  --compression-limit N    compress messages longer than N bytes (384)\n"
           "  --max-connections N      open connections at most (64)\n"
           "  --messages FILE          write a line per received message to FILE\n"
           "  --name TEXT --serial TEXT --hostname TEXT --interface TEXT\n"
           "                           fields of the hello\n"
           "  --protocol-version N     protocol version in the hello (8)\n"
           "  --hello-length N         payload length of the hello (724)\n"
           "  --remote-admin --uasp    set these flags in the hello\n"
           "  --no-hello               do not answer the login\n"
           "  --hold-hello             answer the logins only once SIGUSR1 came, the later ones at once\n"
           "  --after-hello TYPE:LENGTH[:COUNT]\n"
           "                           after each hello, send COUNT (1) messages of TYPE whose payload\n"
           "                           is LENGTH bytes of the letter A; repeat for more\n"
           "  --no-ping-answer         do not answer pings\n"
           "  --dial ADDR:PORT         listen nowhere; dial the client there instead, and again\n"
           "                           a second after each connection ends\n"
           "  --dial-tls               run TLS (server end) on the dialled connection\n"
           "  --rendezvous ADDR:PORT   listen nowhere; register with this IPv4 rendezvous server\n"
           "                           from --address and serve each client that punches a path,\n"
           "                           over ENet on it (TLS with --cert and --key)\n"
           "  --identity B58 --pin B58 the rendezvous identity (16 bytes) and pin (4 bytes)\n"
           "  --role waits|connects    waits: only answer the client's probes, so that the client\n"
           "                           connects; connects: probe, so that this side connects (waits)\n"
           "  --announce TYPE          answer multicast DNS queries for TYPE (such as _qnusb._tcp)\n"
           "                           on the interface of --address (IPv4): instance and host\n"
           "                           named by --hostname, the TLS port if any, else the TCP port,\n"
           "                           the serial as TXT\n"
           "  --device SPEC            offer a device; repeat for more. SPEC is key=value,...:\n"
           "                             address=N vid=HEX pid=HEX   required\n"
           "                             kind=vendor-bulk|hid-interrupt|mass-storage|vendor-bulk-alt|iso-stream|hub\n"
           "                                                         (vendor-bulk)\n"
           "                             speed=low|full|high|super (high)\n"
           "                             vendor= product= serial= nickname=   texts without commas\n"
           "                             password=TEXT user=TEXT     ask for this password and user\n"
           "                             refuse=CODE                 answer every use with CODE\n"
           "                             answer-use=MS|never         answer a use MS milliseconds late,\n"
           "                                                         or never\n"
           "                             power-result=CODE           answer port power requests with CODE (0)\n"
           "                             behaviour=echo|source-sink|reports|disk\n"
           "                                                         what bulk and interrupt endpoints do\n"
           "                                                         (reports for hid-interrupt, else echo);\n"
           "                                                         disk: a USB stick, kind=mass-storage\n"
           "                             pattern=0|1                 the data that source-sink sends and\n"
           "                                                         checks, and isochronous IN endpoints\n"
           "                                                         send: zeros, or byte i of each packet\n"
           "                                                         i % 63 (0)\n"
           "                             iso-interval=N              source-sink's isochronous bInterval,\n"
           "                                                         a packet every 2^(N-1) frames (4)\n"
           "                             image=FILE | size=N[K|M|G]  the disk's image file, or one in memory\n"
           "                             stall-after=N               stall the N-th bulk IN request\n"
           "                             stall-count=N               and the N - 1 after it (1)\n"
           "                             echo-length=HEX             answer control requests as if they\n"
           "                                                         asked for HEX bytes, and echo it\n"
           "                             after-bind=TYPE:COUNT       follow each bind acknowledgement with\n"
           "                                                         COUNT empty messages of TYPE for the device\n"
           "                             reply-fault=unasked|duplicate|long|direction\n"
           "                                                         spoil the data endpoints' replies: follow\n"
           "                                                         each with a 256 KiB one nobody asked for, a\n"
           "                                                         copy, or a copy for the other direction; or\n"
           "                                                         add 64 KiB to a bulk IN reply as long as asked\n"
           "                                                         and send isochronous IN data twice\n"
           "Prints \"tcp ADDR PORT\" (and \"tls ADDR PORT\") once listening, \"dial ADDR PORT\" when\n"
           "dialling, or \"rendezvous ADDR PORT\" with the rendezvous server's; runs until SIGINT\n"
           "or SIGTERM (SIGUSR1 releases the hellos that --hold-hello holds; SIGUSR2 holds the\n"
           "answers to control requests until the next SIGUSR2, saying \"fakeserver: control\n"
           "answers held\" or \"... released\" on stderr). OUT data of a\n"
           "source-sink device that is off its pattern is logged on stderr, a line for each run\n"
           "of such transfers on an endpoint, and counted in a line for the device at the end.\n";
}

}  // namespace fakeserver
