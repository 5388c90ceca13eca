/*
 * Turns a device's command-line description into a Device. The option is split on commas into
 * key=value items, and each key picks a setter from a fixed table that parses its value into a
 * Draft. Once every item is read, parse checks the required keys, derives the behaviour from the
 * kind when none was given, builds the built-in descriptors and attaches a disk. Every failure is
 * a std::invalid_argument, which parseDeviceSpec prefixes with the whole description.
 */
#include "fakeserver/DeviceSpec.h"

#include "fakeserver/BuiltInDescriptors.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>

namespace fakeserver {

namespace {

// Holds what parsing gathers before the Device is complete. Keys come in any order, so the kind,
// behaviour and disk choices wait here until all items are read, because descriptors and the disk
// depend on several of them at once.
struct Draft {
    Device device;
    DescriptorKind kind = DescriptorKind::VendorBulk;
    // None for the kind's own.
    std::optional<DataBehaviour> behaviour;
    // The Disk behaviour's image file or size.
    std::optional<std::string> image;
    std::optional<std::uint64_t> diskSize;
};

// Takes the whole text or throws: trailing characters, an empty text (a bare "0x" included) or a
// value too big for Number are errors. For example, "0x1d6b" in base 16 gives 0x1D6B, while "12a"
// in base 10 stops before the "a" and throws.
template <typename Number>
Number number(const std::string& key, std::string_view text, int base = 10)
{
    if (base == 16 && (text.starts_with("0x") || text.starts_with("0X")))
        text.remove_prefix(2);
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw std::invalid_argument("bad number for " + key);
    return value;
}

// An exact, case-sensitive lookup, so "High" is rejected where "high" is accepted; the error names
// both the key and the value.
template <typename Choice>
Choice choice(const std::string& key, const std::string& value, const std::map<std::string, Choice>& choices)
{
    const auto found = choices.find(value);
    if (found == choices.end())
        throw std::invalid_argument("unknown " + key + " " + value);
    return found->second;
}

Speed speed(const std::string& key, const std::string& value)
{
    static const std::map<std::string, Speed> speeds = {
        {"low", Speed::Low}, {"full", Speed::Full}, {"high", Speed::High}, {"super", Speed::Super}};
    return choice(key, value, speeds);
}

DescriptorKind kind(const std::string& key, const std::string& value)
{
    static const std::map<std::string, DescriptorKind> kinds = {
        {"vendor-bulk", DescriptorKind::VendorBulk},
        {"hid-interrupt", DescriptorKind::HidInterrupt},
        {"mass-storage", DescriptorKind::MassStorage},
        {"vendor-bulk-alt", DescriptorKind::VendorBulkAlternate},
        {"iso-stream", DescriptorKind::IsoStream},
        {"hub", DescriptorKind::Hub},
    };
    return choice(key, value, kinds);
}

DataBehaviour behaviour(const std::string& key, const std::string& value)
{
    static const std::map<std::string, DataBehaviour> behaviours = {{"echo", DataBehaviour::Echo},
                                                                    {"source-sink", DataBehaviour::SourceSink},
                                                                    {"reports", DataBehaviour::Reports},
                                                                    {"disk", DataBehaviour::Disk}};
    return choice(key, value, behaviours);
}

ReplyFault replyFault(const std::string& key, const std::string& value)
{
    static const std::map<std::string, ReplyFault> faults = {{"unasked", ReplyFault::Unasked},
                                                             {"duplicate", ReplyFault::Duplicate},
                                                             {"long", ReplyFault::Long},
                                                             {"direction", ReplyFault::Direction}};
    return choice(key, value, faults);
}

SourcePattern pattern(const std::string& key, const std::string& value)
{
    static const std::map<std::string, SourcePattern> patterns = {{"0", SourcePattern::Zeros},
                                                                  {"1", SourcePattern::Mod63}};
    return choice(key, value, patterns);
}

// bInterval of a periodic endpoint is an exponent from 1 to 16.
std::uint8_t isoInterval(const std::string& key, const std::string& value)
{
    // number<std::uint8_t> already throws above 255, so this check only has to narrow the range to
    // 1..16; "0" and "17" throw.
    const auto interval = number<std::uint8_t>(key, value);
    if (interval < 1 || interval > 16)
        throw std::invalid_argument(key + " is from 1 to 16");
    return interval;
}

// A HID device sends reports; the others echo, the handiest for tests that move data.
DataBehaviour kindBehaviour(DescriptorKind kind)
{
    return kind == DescriptorKind::HidInterrupt ? DataBehaviour::Reports : DataBehaviour::Echo;
}

// Bytes, or KiB, MiB or GiB with a K, M or G after the number.
std::uint64_t size(const std::string& key, std::string value)
{
    // For example, "4K" drops the K, parses 4 and shifts it by 10 to give 4096. A lower-case
    // suffix is not in the map, so number sees the letter and throws. The limit lets count reach
    // 2^(63-shift), so the largest result is 2^63 and the shift never wraps.
    static const std::map<char, unsigned> shifts = {{'K', 10}, {'M', 20}, {'G', 30}};
    unsigned shift = 0;
    if (!value.empty() && shifts.contains(value.back())) {
        shift = shifts.at(value.back());
        value.pop_back();
    }
    const auto count = number<std::uint64_t>(key, value);
    if (count > (std::uint64_t{1} << (63 - shift)))
        throw std::invalid_argument("bad number for " + key);
    return count << shift;
}

// The Disk behaviour goes with the mass-storage kind, on an image file or one in memory.
void attachDisk(Draft& draft)
{
    // Outside the disk behaviour, image and size are rejected rather than silently ignored.
    if (draft.device.behaviour != DataBehaviour::Disk) {
        if (draft.image || draft.diskSize)
            throw std::invalid_argument("image and size are for behaviour=disk");
        return;
    }
    if (draft.kind != DescriptorKind::MassStorage)
        throw std::invalid_argument("behaviour=disk needs kind=mass-storage");
    // Equal has_value() means both or neither were given; exactly one is allowed, and it picks a
    // file-backed or a zero-filled in-memory image.
    if (draft.image.has_value() == draft.diskSize.has_value())
        throw std::invalid_argument("behaviour=disk needs either image=FILE or size=N");
    draft.device.disk = draft.image ? DiskImage::openFile(*draft.image) : DiskImage::inMemory(*draft.diskSize);
}

// Requests count from 1, and so does a count of them.
std::uint32_t fromOne(const std::string& key, const std::string& value)
{
    // Zero is the only value number accepts that this rejects; for example, "1" is the first
    // request.
    const auto count = number<std::uint32_t>(key, value);
    if (count == 0)
        throw std::invalid_argument(key + " counts from 1");
    return count;
}

// A refusal of 1 would read as a successful bind without descriptors.
std::int32_t refusal(const std::string& key, const std::string& value)
{
    // A refusal equal to kBindDone would be taken by the client as a bind, so it is rejected here
    // rather than at bind time.
    const auto code = number<std::int32_t>(key, value);
    if (code == kBindDone)
        throw std::invalid_argument("refuse cannot be 1, the code of a bind");
    return code;
}

// MS, or never
std::chrono::milliseconds useAnswerDelay(const std::string& key, const std::string& value)
{
    // "never" maps to the sentinel Device::kNeverAnswered; any other value must be a whole number
    // of milliseconds.
    if (value == "never")
        return Device::kNeverAnswered;
    return std::chrono::milliseconds(number<std::uint32_t>(key, value));
}

// TYPE:COUNT
Device::RepliesAfterBind repliesAfterBind(const std::string& key, const std::string& value)
{
    // Splits at the first colon: "3:2" gives type 3 with a count of 2. "3" throws for the missing
    // colon, "3:" throws because its count is empty, and "3:0" throws from fromOne.
    const auto colon = value.find(':');
    if (colon == std::string::npos)
        throw std::invalid_argument(key + " needs TYPE:COUNT: " + value);
    return {number<std::uint8_t>(key, value.substr(0, colon)), fromOne(key, value.substr(colon + 1))};
}

using Setter = std::function<void(Draft&, const std::string& key, const std::string& value)>;

const std::map<std::string, Setter>& setters()
{
    // Built once and shared by every parse. A key given twice runs its setter twice, so the later
    // value wins. vid, pid and echo-length are hexadecimal, and text keys take their value
    // verbatim, including an empty one.
    static const std::map<std::string, Setter> keys = {
        {"address", [](Draft& d, auto& k, auto& v) { d.device.address = number<std::uint32_t>(k, v); }},
        {"vid", [](Draft& d, auto& k, auto& v) { d.device.idVendor = number<std::uint16_t>(k, v, 16); }},
        {"pid", [](Draft& d, auto& k, auto& v) { d.device.idProduct = number<std::uint16_t>(k, v, 16); }},
        {"kind", [](Draft& d, auto& k, auto& v) { d.kind = kind(k, v); }},
        {"speed", [](Draft& d, auto& k, auto& v) { d.device.speed = speed(k, v); }},
        {"vendor", [](Draft& d, auto&, auto& v) { d.device.vendor = v; }},
        {"product", [](Draft& d, auto&, auto& v) { d.device.product = v; }},
        {"serial", [](Draft& d, auto&, auto& v) { d.device.serial = v; }},
        {"nickname", [](Draft& d, auto&, auto& v) { d.device.nickname = v; }},
        {"password", [](Draft& d, auto&, auto& v) { d.device.password = v; }},
        {"user", [](Draft& d, auto&, auto& v) { d.device.userName = v; }},
        {"refuse", [](Draft& d, auto& k, auto& v) { d.device.refusal = refusal(k, v); }},
        {"answer-use", [](Draft& d, auto& k, auto& v) { d.device.useAnswerDelay = useAnswerDelay(k, v); }},
        {"power-result", [](Draft& d, auto& k, auto& v) { d.device.portPowerResult = number<std::int32_t>(k, v); }},
        {"behaviour", [](Draft& d, auto& k, auto& v) { d.behaviour = behaviour(k, v); }},
        {"pattern", [](Draft& d, auto& k, auto& v) { d.device.pattern = pattern(k, v); }},
        {"iso-interval", [](Draft& d, auto& k, auto& v) { d.device.isoInterval = isoInterval(k, v); }},
        {"stall-after", [](Draft& d, auto& k, auto& v) { d.device.stallAfter = fromOne(k, v); }},
        {"stall-count", [](Draft& d, auto& k, auto& v) { d.device.stallCount = fromOne(k, v); }},
        {"echo-length", [](Draft& d, auto& k, auto& v) { d.device.echoedLength = number<std::uint16_t>(k, v, 16); }},
        {"after-bind", [](Draft& d, auto& k, auto& v) { d.device.repliesAfterBind = repliesAfterBind(k, v); }},
        {"reply-fault", [](Draft& d, auto& k, auto& v) { d.device.replyFault = replyFault(k, v); }},
        {"image", [](Draft& d, auto&, auto& v) { d.image = v; }},
        {"size", [](Draft& d, auto& k, auto& v) { d.diskSize = size(k, v); }},
    };
    return keys;
}

Device parse(const std::string& option)
{
    Draft draft;
    std::set<std::string> given;
    std::string_view rest = option;
    while (!rest.empty()) {
        // An item runs to the next comma or to the end. The min in the next line keeps the last
        // item, which has no comma after it, from overrunning rest. A trailing comma therefore
        // ends the loop, while an empty item such as ",," has no '=' and throws.
        const std::string_view item = rest.substr(0, rest.find(','));
        rest.remove_prefix(std::min(rest.size(), item.size() + 1));
        const auto equals = item.find('=');
        if (equals == std::string_view::npos)
            throw std::invalid_argument("expected key=value, not \"" + std::string(item) + "\"");
        // The key ends at the first '=', so a value may itself contain '='.
        const std::string key(item.substr(0, equals));
        const auto setter = setters().find(key);
        if (setter == setters().end())
            throw std::invalid_argument("unknown key " + key);
        setter->second(draft, key, std::string(item.substr(equals + 1)));
        given.insert(key);
    }
    // Checked only after all items are read, so the required keys may appear anywhere in the
    // option.
    for (const char* required : {"address", "vid", "pid"}) {
        if (!given.contains(required))
            throw std::invalid_argument(std::string(required) + " is missing");
    }
    // Must run before builtInDescriptors, which is given the device and so sees the resolved
    // behaviour. A HID kind defaults to Reports and every other kind to Echo.
    draft.device.behaviour = draft.behaviour.value_or(kindBehaviour(draft.kind));
    draft.device.descriptors = builtInDescriptors(draft.kind, draft.device);
    // Runs last, once the behaviour and kind are final; only an explicit behaviour=disk reaches
    // the disk checks.
    attachDisk(draft);
    return draft.device;
}

}  // namespace

Device parseDeviceSpec(const std::string& option)
{
    // Rethrows with the whole option in front of the message, so a user with several devices sees
    // which one is wrong.
    try {
        return parse(option);
    } catch (const std::invalid_argument& error) {
        throw std::invalid_argument("device \"" + option + "\": " + error.what());
    }
}

}  // namespace fakeserver
