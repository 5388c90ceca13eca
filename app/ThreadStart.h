#pragma once
// Starting a thread without ending the process when the system has none to give (at the
// process's thread limit std::thread throws). Plain C++, so that every library of the
// client can use it, the rendezvous module too. Each caller logs a failure with
// kThreadStartFailure (app/ThreadStartFailure.h logs it through the client's log).

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

// The log line of a failed start: what the thread is for, the error number and its text.
inline constexpr const char* kThreadStartFailure = "Cannot start the %s thread, error %d (%s)";

// Starts `thread` on `routine` and its arguments. Returns 0 when it runs, else the error
// number of the failed start (EAGAIN at the thread limit); `thread` is then left empty and
// the routine's arguments are dropped.
template <typename... Args>
int startThread(std::thread& thread, Args&&... args) noexcept
{
    try {
        thread = std::thread(std::forward<Args>(args)...);
        return 0;
    } catch (const std::system_error& error) {
        return error.code().value() != 0 ? error.code().value() : EAGAIN;
    }
}
