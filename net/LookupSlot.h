#pragma once
// The process's cap on name look-ups that run at once. A name service that never answers
// holds every look-up thread for as long as its time-outs allow, so each dial or round that
// starts one would otherwise leave another thread behind. A running look-up holds a slot of
// its share (LookupShares.h) from its start to its end; when its share has none left, a new
// look-up is refused at once, and the first refusal of a burst is logged.

#include <string>

#include "net/LookupShares.h"

class LookupSlot {
public:
    // Dials' look-ups at once; servers that ordinary users added take at most userLimit of
    // them. The rendezvous server's look-up has rendezvousLimit places beside them.
    static constexpr int limit = 16;
    static constexpr int userLimit = 8;
    static constexpr int rendezvousLimit = 1;

    // A slot for the look-up of `name`, or an empty one when `share` has none left. Any thread.
    static LookupSlot take(const std::string& name, LookupShare share = LookupShare::administrator);
    // How many slots are held now, of every share.
    static int taken();

    LookupSlot(LookupSlot&& other) noexcept;
    LookupSlot& operator=(LookupSlot&&) = delete;
    ~LookupSlot();

    explicit operator bool() const { return held; }

private:
    LookupSlot(bool held, LookupShare share) : held(held), share(share) {}

    bool held;
    LookupShare share;
};
