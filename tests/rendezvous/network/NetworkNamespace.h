#pragma once
// The test process's own network namespace (entered before the tests run).

#include <string>

// Adds an IPv4 address to the namespace's loopback interface.
bool addLoopbackAddress(const char* address);
// Takes every address but 127.0.0.1 off the loopback interface again.
bool removeLoopbackAddresses();
