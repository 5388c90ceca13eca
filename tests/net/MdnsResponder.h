#pragma once
// The tests' multicast DNS responder, bound to one device: it hears the queries sent to
// 224.0.0.251 port 5353 there, keeps what each asked, and answers each one with the
// datagrams the test gave it, sent to the query's source address and port.

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

class MdnsResponder {
public:
    using Bytes = std::vector<std::uint8_t>;
    struct Query {
        std::uint16_t id = 0xFFFF, flags = 0xFFFF, questions = 0, otherRecords = 0;
        std::string name; // dotted, without a trailing dot
        std::uint16_t type = 0, queryClass = 0;
        std::uint16_t sourcePort = 0;
    };

    // Throws std::runtime_error when the socket cannot be set up.
    MdnsResponder(const std::string& device, const std::string& address, std::vector<Bytes> answers);
    ~MdnsResponder();

    std::vector<Query> queries() const;

private:
    void run();

    int fd = -1;
    int wake[2] = {-1, -1};
    const std::vector<Bytes> answers;
    mutable std::mutex lock;
    std::vector<Query> heard;
    std::thread thread;
};

} // namespace nettest
