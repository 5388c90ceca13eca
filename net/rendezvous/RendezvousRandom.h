#pragma once
// The process-wide random generator of the rendezvous code: one CTR-DRBG, seeded once from
// the default entropy source and never reseeded by an attempt. Mbed TLS locks it, so every
// thread may draw from it.

#include <sys/random.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

// The result of the one seeding (0, or the Mbed TLS error); seeds on the first call.
int rendezvousSeedRandom();

// Random bytes in the form Mbed TLS takes a generator (`state` unused); fails while the
// generator could not be seeded.
int rendezvousRandom(void* state, unsigned char* out, std::size_t length);

// The kernel's random source, in the form of getrandom().
using RendezvousKernelSource = ssize_t (*)(void* out, std::size_t length, unsigned int flags);

// Fills `out` from the kernel's random source (getrandom, or a stand-in), asking again only
// when it was interrupted (EINTR) or not ready (EAGAIN). Returns 0, or the error number of the
// failure, which is not retried.
int rendezvousKernelRandom(std::span<std::uint8_t> out, RendezvousKernelSource source = getrandom);
