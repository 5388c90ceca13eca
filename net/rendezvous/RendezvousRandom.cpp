/*
 * Keeps one Mbed TLS CTR-DRBG for the whole process, built and seeded on first use through a
 * function-local static, and hands out its seeding result and its bytes. Separately, it fills
 * buffers from a kernel source shaped like getrandom.
 */
#include "net/rendezvous/RendezvousRandom.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

#include <cerrno>
#include <mutex>

namespace {

struct Generator {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    int seedResult = 0;

    Generator()
    {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        seedResult = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
    }
    ~Generator()
    {
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

Generator& generator()
{
    static Generator instance;
    return instance;
}

} // namespace

int rendezvousSeedRandom()
{
    return generator().seedResult;
}

int rendezvousRandom(void*, unsigned char* out, std::size_t length)
{
    Generator& g = generator();
    // A failed seeding is returned on every draw, since nothing here seeds the generator again.
    if (g.seedResult != 0)
        return g.seedResult;
    return mbedtls_ctr_drbg_random(&g.drbg, out, length);
}

int rendezvousKernelRandom(std::span<std::uint8_t> out, RendezvousKernelSource source)
{
    std::size_t filled = 0;
    while (filled < out.size()) {
        // Each call asks only for the bytes still missing: a short read of 10 out of 32 bytes
        // leaves 22 to ask for next.
        const ssize_t got = source(out.data() + filled, out.size() - filled, 0);
        if (got > 0)
            filled += static_cast<std::size_t>(got);
        else if (got == 0)
            return EIO; // a source that gives nothing would never fill the bytes
        else if (errno != EINTR && errno != EAGAIN)
            return errno;
    }
    return 0;
}
