#pragma once
// Where the black-box tests meet a fake server through the rendezvous server: the rendezvous
// server and the fake server each have an address of their own on the test namespace's
// loopback, and the fake server registers under its identity and pin.

#include <string>

inline const std::string kRendezvousAddress = "10.9.0.2";
inline const std::string kRendezvousPort = "7000";
inline const std::string kRendezvousServerAddress = "10.9.0.3";

// The fake server's identity and pin; joined by a hyphen, its rendezvous address.
inline const std::string kServerId = "CcGLSbEK2vTRSvBn7hfD58";
inline const std::string kServerPin = "35Zef5";
