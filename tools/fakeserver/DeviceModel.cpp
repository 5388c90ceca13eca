/*
 * Keeps the table of offered devices and which connection holds each, and turns client messages
 * into binds, releases, renames and port power answers. Every public call takes one mutex, and
 * each state change is broadcast as a device-state message to the connections that have sent
 * client-ready. Use requests for a device with an answer delay are queued and answered by a
 * background thread, which is started on the first such request and joined in the destructor.
 * Waiters for a bind or a release block on holderChanged_.
 */
#include "fakeserver/DeviceModel.h"

#include "fakeserver/PasswordDigest.h"
#include "fakeserver/ServerConnection.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace fakeserver {

namespace {

constexpr std::size_t kDigestSize = 32;

// The set-nickname payload: vendor and product ids, the address, the nickname, the serial.
constexpr std::size_t kNicknameOffset = 8;
constexpr std::size_t kNicknameSize = 64;
constexpr std::size_t kNicknameSerialOffset = 72;
constexpr std::size_t kNicknameSerialSize = 128;
constexpr std::uint16_t kAnyId = 0xFFFF;

// The text of a NUL-padded field; "" when the payload ends before it.
std::string textField(std::span<const std::uint8_t> payload, std::size_t offset, std::size_t size)
{
    // For example, a 150-byte payload holds the nickname at bytes 8 to 72 but not the serial,
    // which needs 72 + 128 = 200 bytes.
    if (payload.size() < offset + size)
        return {};
    const auto field = payload.subspan(offset, size);
    return std::string(field.begin(), std::find(field.begin(), field.end(), 0));
}

std::uint32_t deviceAddress(const Message& message)
{
    return readU32(message.bytes, kDeviceAddressOffset);
}

// A use-with-password request carries the digest, then the user part.
bool passwordMatches(const Device& device, const Message& message)
{
    // A plain use request never matches, so a password-protected device always refuses it. The
    // user part runs to the end of the payload, so any trailing bytes must match the user name
    // too.
    if (message.type() != kUseDeviceWithPassword || message.payload().size() < kDigestSize)
        return false;
    const auto payload = message.payload();
    const std::string_view digest(reinterpret_cast<const char*>(payload.data()), kDigestSize);
    const std::string_view user(reinterpret_cast<const char*>(payload.data()) + kDigestSize,
                                payload.size() - kDigestSize);
    return digest == passwordDigest(*device.password) && user == device.userName;
}

BoundClient boundClient(const ServerConnection& connection, const Uuid& uuid)
{
    // The wait for the login is zero. When no login is returned, the client and host names stay
    // empty.
    const auto login = connection.waitForLogin(std::chrono::milliseconds(0));
    return {uuid, login ? login->clientName : "", login ? login->hostName : ""};
}

}  // namespace

DeviceModel::DeviceModel(const Uuid& helloUuid, std::vector<Device> devices) : helloUuid_(helloUuid)
{
    for (Device& device : devices)
        add(std::move(device));
}

DeviceModel::~DeviceModel()
{
    {
        std::lock_guard lock(mutex_);
        // stopping_ is set under the mutex so the late-answer thread sees it once woken. The
        // thread exists to be joined only if some request was delayed.
        stopping_ = true;
    }
    lateAnswerAdded_.notify_all();
    if (lateAnswerer_.joinable())
        lateAnswerer_.join();
}

void DeviceModel::received(ServerConnection& connection, const Message& message)
{
    std::lock_guard lock(mutex_);
    switch (message.type()) {
    // A connection is listed only once even if it says ready again, but every ready message gets
    // the full list of devices.
    case kClientReady:
        if (std::ranges::find(ready_, &connection) == ready_.end())
            ready_.push_back(&connection);
        announceAll(connection);
        break;
    case kUseDevice:
    case kUseDeviceWithPassword:
        use(connection, message);
        break;
    case kStopUsingDevice:
        stopUsing(connection, deviceAddress(message));
        break;
    case kPortPowerControl: {
        const Entry* entry = find(deviceAddress(message));
        connection.send(buildPortPowerAck(deviceAddress(message), entry ? entry->device.portPowerResult : -1));
        break;
    }
    case kSetDeviceNickname:
        rename(message);
        break;
    default:
        break;
    }
}

void DeviceModel::closed(ServerConnection& connection)
{
    std::lock_guard lock(mutex_);
    std::erase(ready_, &connection);
    // Pending late answers for the closing connection are dropped, so the thread never answers
    // through it afterwards. Any device it held is released and announced as free.
    std::erase_if(lateAnswers_, [&](const LateAnswer& answer) { return answer.connection == &connection; });
    for (auto& [address, entry] : devices_) {
        if (entry.holder == &connection)
            release(entry);
    }
}

void DeviceModel::add(Device device)
{
    std::lock_guard lock(mutex_);
    const std::uint32_t address = device.address;
    const auto [position, added] = devices_.try_emplace(address, Entry{std::move(device), nullptr, {}});
    if (!added)
        throw std::invalid_argument("device address " + std::to_string(address) + " is taken");
    broadcast(position->second, kDeviceOffered);
}

bool DeviceModel::remove(std::uint32_t address)
{
    std::lock_guard lock(mutex_);
    const Entry* entry = find(address);
    if (!entry)
        return false;
    broadcast(*entry, kDeviceGone);
    // The gone message is built from the entry, so the broadcast must come before the erase.
    // Free-waiters then wake and find the device missing.
    devices_.erase(address);
    holderChanged_.notify_all();
    return true;
}

bool DeviceModel::takeAway(std::uint32_t address, std::int32_t result)
{
    std::lock_guard lock(mutex_);
    Entry* entry = find(address);
    if (!entry || !entry->holder)
        return false;
    // The holder is told first, with the caller's result code; then the release announces the
    // device as offered to every ready connection.
    entry->holder->send(buildUnbind(address, result));
    release(*entry);
    return true;
}

std::optional<unsigned> DeviceModel::holder(std::uint32_t address) const
{
    std::lock_guard lock(mutex_);
    const Entry* entry = find(address);
    if (!entry || !entry->holder)
        return std::nullopt;
    return entry->holder->id();
}

std::optional<DeviceModel::Binding> DeviceModel::binding(std::uint32_t address) const
{
    std::lock_guard lock(mutex_);
    const Entry* entry = find(address);
    if (!entry || !entry->holder)
        return std::nullopt;
    return Binding{entry->holder->id(), entry->bindingSerial};
}

std::optional<Device> DeviceModel::device(std::uint32_t address) const
{
    std::lock_guard lock(mutex_);
    const Entry* entry = find(address);
    if (!entry)
        return std::nullopt;
    return entry->device;
}

std::optional<unsigned> DeviceModel::waitUntilBound(std::uint32_t address, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    std::optional<unsigned> id;
    // The predicate records the holder's id while it checks, so the id returned is the one seen
    // under the lock. On timeout it is none.
    holderChanged_.wait_for(lock, timeout, [&] {
        const Entry* entry = find(address);
        if (entry && entry->holder)
            id = entry->holder->id();
        return id.has_value();
    });
    return id;
}

bool DeviceModel::waitUntilFree(std::uint32_t address, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return holderChanged_.wait_for(lock, timeout, [&] {
        const Entry* entry = find(address);
        return !entry || !entry->holder;
    });
}

// The private members below run with the mutex held, so that every connection sees the
// state changes in the same order.

void DeviceModel::announceAll(ServerConnection& connection)
{
    for (const auto& [address, entry] : devices_) {
        const DeviceState state = entry.holder ? kDeviceOfferedAndBound : kDeviceOffered;
        connection.send(buildDeviceState(deviceStateFields(entry.device, state, entry.client)));
    }
}

void DeviceModel::use(ServerConnection& connection, const Message& message)
{
    const Entry* entry = find(deviceAddress(message));
    // Unknown devices and devices without a delay are answered at once. The delay is read when the
    // request arrives.
    if (!entry || !entry->device.useAnswerDelay) {
        answerUse(connection, message);
        return;
    }
    const std::chrono::milliseconds delay = *entry->device.useAnswerDelay;
    if (delay == Device::kNeverAnswered)
        return;
    lateAnswers_.push_back({std::chrono::steady_clock::now() + delay, &connection, message});
    // The thread is started only on the first delayed request; the notify then wakes it so it sees
    // the new due time.
    if (!lateAnswerer_.joinable())
        lateAnswerer_ = std::thread(&DeviceModel::answerLateThreadRoutine, this);
    lateAnswerAdded_.notify_all();
}

// Answers each late use request when it is due, as the device is then.
void DeviceModel::answerLateThreadRoutine()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Answers go out earliest due first, whatever order they were queued in. For example, if a
        // 500 ms request is queued before a 100 ms one, the 100 ms answer is sent first.
        const auto next = std::ranges::min_element(lateAnswers_, {}, &LateAnswer::due);
        if (next == lateAnswers_.end()) {
            lateAnswerAdded_.wait(lock);
            continue;
        }
        if (std::chrono::steady_clock::now() < next->due) {
            // Being woken by a new request or by the destructor re-runs the loop, so a sooner due
            // time or stopping_ is noticed.
            lateAnswerAdded_.wait_until(lock, next->due);
            continue;
        }
        const LateAnswer answer = *next;
        lateAnswers_.erase(next);
        answerUse(*answer.connection, answer.request);
    }
}

void DeviceModel::answerUse(ServerConnection& connection, const Message& message)
{
    const std::uint32_t address = deviceAddress(message);
    Entry* entry = find(address);
    if (!entry) {
        connection.send(buildBindAck(address, kBindUnknownDevice));
        return;
    }
    if (const auto result = refusal(*entry, connection, message)) {
        connection.send(buildBindAck(address, *result));
        return;
    }
    bind(*entry, connection);
}

// Why a use request for a known device fails; none when it may bind.
std::optional<std::int32_t> DeviceModel::refusal(const Entry& entry, const ServerConnection& connection,
                                                 const Message& message) const
{
    // The checks run in order: a forced refusal wins over the password check, and the password
    // check wins over the in-use check. A repeated use by the current holder binds again.
    if (entry.device.refusal)
        return entry.device.refusal;
    if (entry.device.password && !passwordMatches(entry.device, message))
        return message.type() == kUseDevice ? kBindPasswordWanted : kBindWrongPassword;
    if (entry.holder && entry.holder != &connection)
        return kBindInUseByAnother;
    return std::nullopt;
}

void DeviceModel::bind(Entry& entry, ServerConnection& connection)
{
    entry.holder = &connection;
    entry.client = boundClient(connection, helloUuid_);
    // Every bind, including a repeat bind by the same holder, takes the next serial from one
    // counter shared by all devices.
    entry.bindingSerial = ++bindings_;
    const Device& device = entry.device;
    const auto speed = static_cast<std::uint8_t>(device.speed);
    connection.send(buildBindAck(device.address, kBindDone, speed, device.descriptors));
    if (const auto& replies = device.repliesAfterBind) {
        // The frame is built once and sent raw count times, right after the acknowledgement and
        // before the bound broadcast.
        const std::vector<std::uint8_t> frame = connection.frameOf(buildEmptyForDevice(replies->type, device.address));
        for (std::uint32_t i = 0; i < replies->count; ++i)
            connection.sendRaw(frame);
    }
    broadcast(entry, kDeviceOfferedAndBound);
    holderChanged_.notify_all();
}

void DeviceModel::stopUsing(ServerConnection& connection, std::uint32_t address)
{
    Entry* entry = find(address);
    if (!entry || entry->holder != &connection) {
        connection.send(buildUnbind(address, kUnbindFailed));
        return;
    }
    connection.send(buildUnbind(address, kUnbindDone));
    release(*entry);
}

void DeviceModel::rename(const Message& message)
{
    const auto payload = message.payload();
    // A short payload or an unknown address is ignored, and no reply is sent.
    if (payload.size() < kNicknameOffset + kNicknameSize)
        return;
    Entry* entry = find(readU32(payload, 4));
    if (!entry)
        return;
    Device& device = entry->device;
    const std::uint16_t vendor = readU16(payload, 0);
    const std::uint16_t product = readU16(payload, 2);
    const std::string serial = textField(payload, kNicknameSerialOffset, kNicknameSerialSize);
    const bool byAddress = vendor == kAnyId && product == kAnyId;
    // When matching by identity, an absent serial matches any device serial; a given serial must
    // equal the device's.
    const bool byDevice = vendor == device.idVendor && product == device.idProduct && (serial.empty() || serial == device.serial);
    if (!byAddress && !byDevice)
        return;
    device.nickname = textField(payload, kNicknameOffset, kNicknameSize);
    broadcast(*entry, entry->holder ? kDeviceOfferedAndBound : kDeviceOffered);
}

void DeviceModel::release(Entry& entry)
{
    entry.holder = nullptr;
    entry.client = {};
    broadcast(entry, kDeviceOffered);
    holderChanged_.notify_all();
}

// Only the bound state names the holder.
void DeviceModel::broadcast(const Entry& entry, DeviceState state)
{
    const BoundClient holder = state == kDeviceOfferedAndBound ? entry.client : BoundClient{};
    const Message message = buildDeviceState(deviceStateFields(entry.device, state, holder));
    for (ServerConnection* connection : ready_)
        connection->send(message);
}

DeviceModel::Entry* DeviceModel::find(std::uint32_t address)
{
    const auto position = devices_.find(address);
    return position == devices_.end() ? nullptr : &position->second;
}

const DeviceModel::Entry* DeviceModel::find(std::uint32_t address) const
{
    const auto position = devices_.find(address);
    return position == devices_.end() ? nullptr : &position->second;
}

}  // namespace fakeserver
