#pragma once
// Who may start a name look-up while others run. A name service that never answers holds
// every look-up for as long as its time-outs allow, so the look-ups that run at once are
// few. The servers that ordinary local users added while the service runs may hold only a
// share of the dials' places, so that the servers the administrator configured are always
// looked up; the rendezvous server's look-up has a place of its own, so that no dial keeps
// the rendezvous service from finding its server.

enum class LookupShare {
    administrator, // a dial of a server in the configuration file, or added by root or the service's user
    ordinaryUser,  // a dial of a server that another local user added
    rendezvous,    // the rendezvous server's look-up
};

struct LookupLimits {
    int dials;        // look-ups of dials at once, of either kind
    int ordinaryUser; // of those, look-ups for servers that ordinary users added
    int rendezvous;   // rendezvous server look-ups at once, beside the dials
};

struct LookupsHeld {
    int administrator = 0;
    int ordinaryUser = 0;
    int rendezvous = 0;
};

// Whether a look-up of `share` may start beside those that run.
bool mayStartLookup(const LookupsHeld& held, LookupShare share, const LookupLimits& limits);
