#pragma once
// The words for a failed system call's error number, as logs and answers show them. Plain
// POSIX, so that every library of the client can use it, the rendezvous module too.

#include <string>
#include <string.h>

// The C library's text for `error` ("No such file or directory"), safe on any thread.
inline std::string systemErrorText(int error)
{
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);
}
