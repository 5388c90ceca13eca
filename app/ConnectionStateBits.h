#pragma once
// The state numbers that the connection and device events carry: the connection's state
// word as the connection sets it and a device's state byte as its server sends it. Kept free
// of other headers so that the transports' connection link can use them too.

#include <cstdint>

// A connection's state word (`ConnectionEvent::state`). It goes new, connecting, connected,
// logged in, closed for a dialled server; an accepted socket skips connecting.
inline constexpr std::int32_t kConnectionNew = -2;       // constructed, nothing started yet
inline constexpr std::int32_t kConnectionConnecting = 4; // the connect thread is running
// The threads are started and the login is queued; also the bit that stays set while the
// connection is connected or logged in.
inline constexpr std::int32_t kConnectionConnected = 1;
// Added to the connected state once the server's hello is accepted.
inline constexpr std::int32_t kConnectionLoggedInBit = 2;
inline constexpr std::int32_t kConnectionLoggedIn = kConnectionConnected | kConnectionLoggedInBit;
inline constexpr std::int32_t kConnectionClosed = 8; // the teardown is done; the connection goes next
// Every state but closed has one of these bits (the new state's -2 has the connecting bit).
inline constexpr std::int32_t kConnectionActiveBits = kConnectionConnecting | kConnectionConnected;

// A device's state byte (`DeviceEvent::state`): 0 once the server no longer offers the
// device, else the two bits that the server's state flags carry.
inline constexpr std::uint8_t kDeviceGone = 0;
inline constexpr std::uint8_t kDeviceOfferedBit = 1;
inline constexpr std::uint8_t kDeviceBoundBit = 2; // bound by some client, this one or another
// The server's other flag bits mean nothing to this client and are dropped.
inline constexpr std::uint8_t kDeviceKnownStateBits = kDeviceOfferedBit | kDeviceBoundBit;
