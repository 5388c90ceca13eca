#pragma once
// Waiting in tests for something that another thread or process brings about.

#include <chrono>
#include <functional>

namespace testsupport {

using namespace std::chrono_literals;

// Checks `condition` every few milliseconds until it holds or `timeout` has passed; the
// result of the last check.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);

// The same, running the application's pending events before each check, for conditions
// that event handlers bring about.
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);

} // namespace testsupport
