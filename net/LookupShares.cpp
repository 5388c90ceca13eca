/*
 * Decides from the counts held now whether one more look-up fits. Dials of both kinds share one
 * cap, ordinary users' dials have a smaller cap within it, and rendezvous look-ups have their own.
 */
#include "net/LookupShares.h"

bool mayStartLookup(const LookupsHeld& held, LookupShare share, const LookupLimits& limits)
{
    const bool dialPlaceFree = held.administrator + held.ordinaryUser < limits.dials;
    switch (share) {
    case LookupShare::administrator:
        return dialPlaceFree;
    case LookupShare::ordinaryUser:
        return dialPlaceFree && held.ordinaryUser < limits.ordinaryUser;
    case LookupShare::rendezvous:
        return held.rendezvous < limits.rendezvous;
    }
    return false;
}
