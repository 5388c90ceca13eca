#pragma once
// Shared pieces of the network tests: an application backed by a map, loopback sockets, and
// certificates made at run time in a temporary directory.

#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/CapturedLog.h"
#include "support/MemoryApplication.h"

namespace nettest {

using MapApplication = testsupport::MemoryApplication;
using testsupport::CapturedLog;

// A TCP listener with a port of the system's choice, on the first address that `host`
// resolves to, which is the one a client dialling `host` tries first.
class Listener {
public:
    explicit Listener(const char* host = "127.0.0.1");
    ~Listener();
    std::int32_t port() const { return boundPort; }
    int accept(); // -1 on failure
    int descriptor() const { return fd; }

private:
    int fd = -1;
    std::int32_t boundPort = 0;
};

bool writeAll(int fd, const void* bytes, std::size_t length);
bool readAll(int fd, void* bytes, std::size_t length);
std::vector<std::uint8_t> randomBytes(std::size_t length, std::uint32_t seed);

// A CA, a second unrelated CA, a server certificate for "localhost" and 127.0.0.1 signed
// by the CA, and client certificates (with the key in the same file, once plain and once
// encrypted with "secret"), made with openssl once per test process.
struct Certificates {
    std::filesystem::path dir;
    std::string caFile, otherCaFile, serverCert, serverKey, clientPlain, clientEncrypted;
};
const Certificates& certificates();

} // namespace nettest
