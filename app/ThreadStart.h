#pragma once
// Starting a thread without ending the process when the system has none to give (at the
// process's thread limit std::thread throws). Plain C++, so that every library of the
// client can use it, the rendezvous module too; each caller logs the failure in its own words.
//
// Every thread started here first runs the process's thread prologue, when one is set: the
// client sets one that lets the thread's log records reach the log target directly.

#include <atomic>
#include <cerrno>
#include <functional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

using ThreadPrologue = void (*)();

namespace detail {
inline std::atomic<ThreadPrologue> threadPrologue{nullptr};

template <typename Routine, typename... Arguments>
void runStartedThread(ThreadPrologue prologue, Routine routine, Arguments... arguments)
{
    if (prologue != nullptr)
        prologue();
    std::invoke(std::move(routine), std::move(arguments)...);
}
} // namespace detail

// Threads started from now on run `prologue` first (nullptr: nothing).
inline void setThreadPrologue(ThreadPrologue prologue)
{
    detail::threadPrologue.store(prologue);
}

// Starts `thread` on `routine` and its arguments. Returns 0 when it runs, else the error
// number of the failed start (EAGAIN at the thread limit); `thread` is then left empty and
// the routine's arguments are dropped.
template <typename... Args>
int startThread(std::thread& thread, Args&&... args) noexcept
{
    try {
        thread = std::thread(detail::runStartedThread<std::decay_t<Args>...>, detail::threadPrologue.load(),
                             std::forward<Args>(args)...);
        return 0;
    } catch (const std::system_error& error) {
        return error.code().value() != 0 ? error.code().value() : EAGAIN;
    }
}
