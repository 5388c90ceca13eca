#pragma once
// Creating the control channel's objects in a directory that every local user can write
// to (/tmp): whatever is found at a path is removed and the object is created anew, an
// object that then already exists is a failure, nothing is reached through a symbolic
// link, and modes are set on the open object, whatever the file-creation mask.

#include <string>
#include <sys/types.h>

#include "app/UniqueFd.h"

// Creates the named pipe `path` with `mode`. False with errno set.
bool createNamedPipe(const std::string& path, mode_t mode);

// Creates the directory `path` with `mode`, owned by this process, and returns it open.
// A directory found there loses the stale entry `staleEntry` (a socket left by a run that
// did not end in order) and is then removed, which fails unless it was empty. An invalid
// descriptor with errno set on failure.
UniqueFd createOwnDirectory(const std::string& path, mode_t mode, const std::string& staleEntry);
