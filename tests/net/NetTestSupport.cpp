/*
 * Gives the network tests a loopback TCP listener on a port the system picks, helpers that send or
 * receive an exact number of bytes, seeded pseudo-random payloads, and test certificates made by
 * running the openssl command line in a temporary directory. The certificates are made on the
 * first call to certificates() and kept in function-local statics, so every later call in the
 * process returns the same directory and files.
 */
#include "net/NetTestSupport.h"

#include "support/TempDir.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <stdexcept>

namespace nettest {

Listener::Listener(const char* host)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // Service "0" lets bind take a port of the system's choice, and only the first address in the
    // result list is used.
    if (getaddrinfo(host, "0", &hints, &list) != 0)
        throw std::runtime_error("cannot resolve the listener's host");
    fd = socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // Each step runs only if the one before it succeeded; getsockname reads back the port the
    // system chose, since the bind asked for port 0.
    const bool listening = fd >= 0 && bind(fd, list->ai_addr, list->ai_addrlen) == 0 && listen(fd, 8) == 0 &&
                           getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    // The address list is freed before the throw below, so it is released whether or not listening
    // succeeded.
    freeaddrinfo(list);
    if (!listening)
        throw std::runtime_error("cannot listen on loopback");
    // The port is stored in network byte order, and the field it is read from depends on the
    // family actually bound.
    boundPort = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                    : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

Listener::~Listener()
{
    ::close(fd);
}

int Listener::accept()
{
    // The peer's address is not asked for, and the new descriptor is closed on exec like the
    // listening one.
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

bool writeAll(int fd, const void* bytes, std::size_t length)
{
    const auto* at = static_cast<const std::uint8_t*>(bytes);
    while (length > 0) {
        // MSG_NOSIGNAL makes a write to a peer that has closed return an error instead of raising
        // SIGPIPE in the test process, and a short write is continued from where it stopped.
        const ssize_t written = ::send(fd, at, length, MSG_NOSIGNAL);
        // A zero or negative return ends the loop with false; nothing is retried.
        if (written <= 0)
            return false;
        at += written;
        length -= std::size_t(written);
    }
    return true;
}

bool readAll(int fd, void* bytes, std::size_t length)
{
    auto* at = static_cast<std::uint8_t*>(bytes);
    while (length > 0) {
        const ssize_t received = ::recv(fd, at, length, 0);
        // A return of 0 means the peer closed before all `length` bytes arrived, which counts as
        // failure.
        if (received <= 0)
            return false;
        at += received;
        length -= std::size_t(received);
    }
    return true;
}

std::vector<std::uint8_t> randomBytes(std::size_t length, std::uint32_t seed)
{
    // A given seed always yields the same bytes; each byte is the low 8 bits of one 32-bit draw.
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> bytes(length);
    for (auto& byte : bytes)
        byte = std::uint8_t(generator());
    return bytes;
}

namespace {

void run(const std::string& command)
{
    // The subshell makes the output redirection cover every command joined by &&, and any non-zero
    // status throws with the command's text.
    if (std::system(("(" + command + ") >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

void concatenate(const std::filesystem::path& out, const std::vector<std::filesystem::path>& parts)
{
    std::string command = "cat";
    for (const auto& part : parts)
        command += " '" + part.string() + "'";
    run(command + " > '" + out.string() + "'");
}

Certificates makeCertificates(const std::filesystem::path& dir)
{
    Certificates made;
    made.dir = dir;
    const auto file = [&](const char* name) { return (made.dir / name).string(); };
    // Every command starts by changing into the directory, so the relative file names it writes
    // end up there.
    const std::string cd = "cd '" + made.dir.string() + "' && ";
    const auto makeCa = [&](const char* name) {
        run(cd + "openssl ecparam -name prime256v1 -genkey -noout -out " + name + ".key && openssl req -x509 -new -key " +
            name + ".key -subj /CN=" + name + " -days 2 -out " + name + ".pem");
    };
    const auto makeSigned = [&](const char* name, const char* subject, const char* extensions) {
        // The C++ text "\\n" reaches printf as a backslash and n, which printf turns into a
        // newline ending the extension line.
        run(cd + "printf '" + extensions + "' > " + name + ".ext && openssl ecparam -name prime256v1 -genkey -noout -out " +
            name + ".key && openssl req -new -key " + name + ".key -subj " + subject + " -out " + name +
            ".csr && openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile " +
            name + ".ext -out " + name + ".pem");
    };
    // "ca" has to come first because makeSigned signs with ca.pem and ca.key; "other-ca" signs
    // nothing.
    makeCa("ca");
    makeCa("other-ca");
    makeSigned("server", "/CN=localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1\\n");
    makeSigned("client", "/CN=test-client", "extendedKeyUsage=clientAuth\\n");
    run(cd + "openssl ec -in client.key -aes256 -passout pass:secret -out client-encrypted.key");
    concatenate(file("client-plain.pem"), {file("client.pem"), file("client.key")});
    concatenate(file("client-encrypted.pem"), {file("client.pem"), file("client-encrypted.key")});
    made.caFile = file("ca.pem");
    made.otherCaFile = file("other-ca.pem");
    made.serverCert = file("server.pem");
    made.serverKey = file("server.key");
    made.clientPlain = file("client-plain.pem");
    made.clientEncrypted = file("client-encrypted.pem");
    return made;
}

} // namespace

const Certificates& certificates()
{
    // The directory is constructed before `made` and therefore outlives it; C++ also makes this
    // first-call initialisation safe across threads.
    static const testsupport::TempDir dir;
    static const Certificates made = makeCertificates(dir.path);
    return made;
}

} // namespace nettest
