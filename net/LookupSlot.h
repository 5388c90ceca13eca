#pragma once
// The process's cap on name look-ups that run at once. A name service that never answers
// holds every look-up thread for as long as its time-outs allow, so each dial or round that
// starts one would otherwise leave another thread behind. A running look-up holds a slot from
// its start to its end; when all are taken, a new look-up is refused at once, and the first
// refusal of a burst is logged.

#include <string>

class LookupSlot {
public:
    static constexpr int limit = 16;

    // A slot for the look-up of `name`, or an empty one when `limit` look-ups run already.
    // Any thread.
    static LookupSlot take(const std::string& name);
    // How many slots are held now.
    static int taken();

    LookupSlot(LookupSlot&& other) noexcept;
    LookupSlot& operator=(LookupSlot&&) = delete;
    ~LookupSlot();

    explicit operator bool() const { return held; }

private:
    explicit LookupSlot(bool held) : held(held) {}

    bool held;
};
