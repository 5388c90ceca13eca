#pragma once
// The process-wide random generator of the rendezvous code: one CTR-DRBG, seeded once from
// the default entropy source and never reseeded by an attempt. Mbed TLS locks it, so every
// thread may draw from it.

#include <cstddef>

// The result of the one seeding (0, or the Mbed TLS error); seeds on the first call.
int rendezvousSeedRandom();

// Random bytes in the form Mbed TLS takes a generator (`state` unused); fails while the
// generator could not be seeded.
int rendezvousRandom(void* state, unsigned char* out, std::size_t length);
