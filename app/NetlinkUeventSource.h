#pragma once
// The kernel's device events as they arrive on a NETLINK_KOBJECT_UEVENT socket.

#include <memory>
#include <utility>

#include "app/UeventSource.h"
#include "app/UniqueFd.h"

class NetlinkUeventSource : public UeventSource {
public:
    // The socket opened and bound to every event group, its port id chosen by the kernel;
    // nothing (with the error logged) when either fails.
    static std::unique_ptr<NetlinkUeventSource> open();
    ~NetlinkUeventSource() override;
    NetlinkUeventSource(const NetlinkUeventSource&) = delete;
    NetlinkUeventSource& operator=(const NetlinkUeventSource&) = delete;

    int descriptor() const override { return socket.get(); }
    std::optional<Datagram> receive(std::span<char> buffer) override;

    // The port id the kernel gave the socket.
    std::uint32_t portId() const;

private:
    explicit NetlinkUeventSource(UniqueFd socket) : socket(std::move(socket)) {}

    UniqueFd socket;
};
