#pragma once

#include "fakeserver/Socket.h"

namespace fakeserver {

// An event descriptor that another thread signals to wake a thread blocked in poll.
class Wakeup {
public:
    Wakeup();
    void signal();
    // Clears the signal so that the next poll blocks again.
    void drain();
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

}  // namespace fakeserver
