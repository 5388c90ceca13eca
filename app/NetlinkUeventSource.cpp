/*
 * Opens the kernel's uevent netlink socket and reads datagrams from it without blocking. open
 * creates and binds the socket, or logs the failing errno and returns null. receive fills the
 * caller's buffer and reports the byte count and the sender's port id. portId reads back the port
 * the kernel assigned at bind.
 */
#include "app/NetlinkUeventSource.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "app/Log.h"
#include "app/SystemErrorText.h"

namespace {

// A datagram whose sender cannot be read is no kernel's.
constexpr std::uint32_t kUnknownSender = std::numeric_limits<std::uint32_t>::max();

} // namespace

std::unique_ptr<NetlinkUeventSource> NetlinkUeventSource::open()
{
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
    if (!fd) {
        // errno is saved before the logging calls, which may overwrite it.
        const int error = errno;
        QN_LOG_ERROR("Error %d opening netlink socket for monitoring kernel events, %s", error, systemErrorText(error));
        return nullptr;
    }
    // Port id 0 lets the kernel choose a free one; every group bit takes in the kernel's
    // event group.
    sockaddr_nl address {};
    address.nl_family = AF_NETLINK;
    address.nl_pid = 0;
    address.nl_groups = 0xffffffff;
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        QN_LOG_ERROR("Error %d binding netlink socket for monitoring kernel events, %s", error, systemErrorText(error));
        return nullptr;
    }
    return std::unique_ptr<NetlinkUeventSource>(new NetlinkUeventSource(std::move(fd)));
}

NetlinkUeventSource::~NetlinkUeventSource() = default;

std::optional<UeventSource::Datagram> NetlinkUeventSource::receive(std::span<char> buffer)
{
    sockaddr_nl sender {};
    iovec bytes {buffer.data(), buffer.size()};
    msghdr message {};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &bytes;
    message.msg_iovlen = 1;
    // With MSG_DONTWAIT an empty socket returns -1 at once, and this gives nothing, the same as
    // any other receive error.
    const ssize_t received = recvmsg(socket.get(), &message, MSG_DONTWAIT);
    if (received < 0)
        return std::nullopt;
    // A sender's port id is used only when a full-length netlink address came back; otherwise the
    // largest uint32 marks the sender unknown.
    const bool senderKnown = message.msg_namelen >= sizeof sender && sender.nl_family == AF_NETLINK;
    return Datagram{static_cast<std::size_t>(received), senderKnown ? sender.nl_pid : kUnknownSender};
}

std::uint32_t NetlinkUeventSource::portId() const
{
    sockaddr_nl address {};
    socklen_t length = sizeof address;
    // A failed getsockname gives 0.
    if (getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return address.nl_pid;
}
