#pragma once
// Who gets a place among the TLS set-ups of accepted sockets. The places are few and one
// source may hold only a share of them. When every place is taken, a source that holds none
// still gets in: it takes the place of the oldest set-up of a source that holds its full
// share, or, when no source does, of the oldest set-up of all. So peers that keep their
// handshakes silent, from however many addresses, cannot keep a server out for long.

#include <cstddef>
#include <span>
#include <string>

struct SetUpPlaceLimits {
    std::size_t places;    // set-ups at once
    std::size_t perSource; // set-ups at once from one source
};

struct SetUpPlace {
    enum class Kind {
        free,       // a place is free
        replaces,   // the set-up at `replaced` gives way
        sourceFull, // the source holds its share already
        allTaken,   // every place is taken and the source holds one of them
    };
    Kind kind = Kind::free;
    std::size_t replaced = 0; // with `replaces`: the index of the set-up that gives way
};

// The place of a new set-up from `source`, given the sources of the set-ups under way,
// oldest first.
SetUpPlace chooseSetUpPlace(std::span<const std::string> held, const std::string& source, SetUpPlaceLimits limits);
