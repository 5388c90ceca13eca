#pragma once
// Moving a whole buffer through one descriptor: a write or read that moves fewer bytes than
// asked, or that a signal interrupts, goes on from where it stopped. Plain POSIX, beside
// UniqueFd.

#include <cstddef>

// Returns 0, or the error number of the write that failed (EIO for a write that moved
// nothing). A pipe or socket whose reader has gone gives EPIPE where SIGPIPE is ignored, as
// the client ignores it.
int writeWholeBuffer(int fd, const void* bytes, std::size_t length);

// Returns 0 once `length` bytes are read, or the error number of the read that failed;
// ENODATA when the end of the file comes first.
int readWholeBuffer(int fd, void* bytes, std::size_t length);
