#pragma once
// A private network namespace for the calling thread and the threads it starts from then on,
// with a veth pair whose two ends both stay in it: qn0 (10.77.0.1) and qn1 (10.77.0.2).
// Datagrams sent out of one end arrive at the other, so multicast really crosses a link and
// nothing reaches any other network. The thread's old namespace is entered again at the end.

#include <string>

namespace nettest {

class MulticastNamespace {
public:
    static constexpr const char* clientDevice = "qn0";
    static constexpr const char* clientAddress = "10.77.0.1";
    static constexpr const char* responderDevice = "qn1";
    static constexpr const char* responderAddress = "10.77.0.2";

    MulticastNamespace();
    ~MulticastNamespace();
    MulticastNamespace(const MulticastNamespace&) = delete;
    MulticastNamespace& operator=(const MulticastNamespace&) = delete;

    // Empty when the namespace is ready, else what failed.
    const std::string& failure() const { return failed; }

private:
    int original = -1;
    std::string failed;
};

} // namespace nettest
