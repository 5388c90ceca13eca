#pragma once

#include "fakeserver/Device.h"

#include <string>

namespace fakeserver {

// A device from its command-line description: comma-separated key=value pairs.
//   address=N vid=HEX pid=HEX      required; hexadecimal with or without "0x"
//   kind=vendor-bulk|hid-interrupt|mass-storage|vendor-bulk-alt|iso-stream
//                                  the built-in descriptors (vendor-bulk); vendor-bulk with
//                                  behaviour=source-sink has an isochronous alternate setting
//   speed=low|full|high|super      (high)
//   vendor=, product=, serial=, nickname=         texts (empty); they cannot hold a comma
//   password=TEXT, user=TEXT       the password the server asks for, and its user part
//   refuse=CODE                    answer every use request with this result code (not 1)
//   power-result=CODE              answer every port power request with this result code (0)
//   behaviour=echo|source-sink|reports|disk   what bulk and interrupt endpoints do (reports
//                                  for hid-interrupt, echo for the other kinds); disk is a
//                                  USB stick, for mass-storage only
//   pattern=0|1                    the data of source-sink and of isochronous IN endpoints:
//                                  zeros, or byte i of a packet i % 63 (0)
//   iso-interval=N                 bInterval of source-sink's isochronous endpoints, a packet
//                                  every 2^(N-1) (micro)frames, N from 1 to 16 (4)
//   image=FILE | size=N            the disk's image file (read and written), or an image in
//                                  memory of N bytes (a K, M or G after N: KiB, MiB, GiB)
//   stall-after=N                  stall the endpoint of the N-th bulk IN request (N from 1)
//   stall-count=N                  with stall-after, stall N bulk IN requests in a row (1)
//   echo-length=HEX                answer every control request as if its wLength were this,
//                                  and echo that wLength in the reply
// Throws std::invalid_argument naming the description and what is wrong with it.
Device parseDeviceSpec(const std::string& option);

}  // namespace fakeserver
