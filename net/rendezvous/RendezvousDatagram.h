#pragma once
// Sending and receiving one rendezvous datagram on a UDP socket.

#include "net/rendezvous/RendezvousPackets.h"

#include <sys/socket.h>

enum class RendezvousReceive {
    packet,   // a 90-byte datagram
    timedOut, // nothing within the wait
    ignored,  // a datagram of another length
    error,
};

// Waits up to timeoutMs for one datagram. Only one of exactly 90 bytes is a packet: the
// length that the kernel reports for a cut datagram shows longer ones too.
RendezvousReceive receiveRendezvousDatagram(int socket, int timeoutMs, RendezvousPacket& packet, sockaddr_storage& from);

// Sends the packet as it is; false on a send error.
bool sendRendezvousDatagram(int socket, const RendezvousPacket& packet, const sockaddr_storage& to);
// Sends the packet ciphered with the key; false on a send error.
bool sendCipheredRendezvousDatagram(int socket, const RendezvousPacket& packet, const RendezvousKey& key,
                                    const sockaddr_storage& to);

socklen_t rendezvousAddressLength(const sockaddr_storage& address);
