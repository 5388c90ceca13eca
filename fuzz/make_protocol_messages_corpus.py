#!/usr/bin/env python3
"""Writes the seed messages of fuzz_protocol_messages into fuzz/corpus/protocol_messages/:
one small valid message of each kind of server news and device reply that the client reads.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "protocol_messages")


def message(msg_type, payload, address=0, context=b""):
    header = bytearray(33)
    header[0] = msg_type
    header[5:5 + len(context)] = context
    header[25:29] = struct.pack("<I", address)
    header[29:33] = struct.pack("<I", len(payload))
    return bytes(header) + bytes(payload)


def field(text, size):
    return text.encode("utf-8")[:size].ljust(size, b"\0")


def device_state():
    p = struct.pack("<HH", 0x0781, 0x5567) + field("SanDisk", 64) + field("Cruzer", 64)
    p += struct.pack("<I", 0x20003) + bytes([3]) + bytes(range(16)) + bytes([10, 0, 0, 9])
    p += field("Stick", 64) + bytes([1, 1, 8, 6, 0x62])
    p += field("client", 64)  # payload length 290: clientId, nothing later
    return message(16, p)


def config_changed():
    p = field("Lab hub", 128) + field("SERIAL-0001", 37) + bytes(4)
    p += bytes([1, 1]) + bytes(range(16)) + bytes([1, 2, 3, 4]) + bytes([1])
    return message(41, p)


def uasp_configuration_reply():
    descriptors = bytes([9, 2, 32, 0, 1, 1, 0, 0x80, 50])
    descriptors += bytes([9, 4, 0, 0, 2, 8, 6, 0x62, 0])
    descriptors += bytes([7, 5, 0x81, 2, 0, 2, 0, 7, 5, 0x02, 2, 0, 2, 0])
    setup = bytes([0x80, 6, 0, 2, 0, 0, 0xFF, 0])
    return message(14, setup + struct.pack("<iI", 0, len(descriptors)) + descriptors, address=7)


def packed_iso_ack():
    packets = [(8, 8), (8, 3), (8, 0)]
    data = bytes([1] * 8 + [2] * 3)
    p = struct.pack("<i", len(data)) + bytes(8)
    for length, actual in packets:
        p += struct.pack("<IIi", length, actual, 0)
    return message(76, p + data, address=7, context=struct.pack("<II", 1, 12))


SEEDS = {
    "unbind": message(7, struct.pack("<i", 0), address=7),
    "bind_ack": message(39, struct.pack("<i", 1) + bytes([2, 18, 1, 0, 2]), address=7),
    "device_state": device_state(),
    "config_changed": config_changed(),
    "server_message": message(24, b"Device in use\0"),
    "notice": message(45, bytes(32) + b"Maintenance at noon\0"),
    "uasp_reply": uasp_configuration_reply(),
    "packed_iso": packed_iso_ack(),
    "address_time_82": message(82, struct.pack("<q", -2), address=7),
    "available_gadgets": message(90, struct.pack("<i", 1) + bytes(range(130)), address=7),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
