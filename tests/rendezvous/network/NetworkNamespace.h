#pragma once
// The test process's own network namespace (entered before the tests run).

#include <string>

// Enters a network namespace of this process's own with only its loopback interface up, so
// that the tests choose which IPv4 addresses the machine has and nothing leaves it. False,
// with the reason on stderr, when that is not possible (the tests run as root).
bool enterNetworkNamespace();
// Adds an IPv4 address to the namespace's loopback interface.
bool addLoopbackAddress(const char* address);
// Takes every address but 127.0.0.1 off the loopback interface again.
bool removeLoopbackAddresses();
