#pragma once
// The private directory in which the set-up builds the Raw Gadget kernel module: made fresh
// for each build, filled with the driver's files, removed once the module is installed.

#include <cstddef>
#include <string>

// The directory for temporary files: the first of TMPDIR, TMP and TEMP that is set and not
// empty, else "/tmp".
std::string temporaryDirectory();

// Makes a new directory with mode 0700 named `parent` + "/" + `prefix` and a unique suffix.
// `path` becomes the made directory, or on failure (false, errno set) the pattern tried.
bool makeBuildDirectory(const std::string& parent, const std::string& prefix, std::string& path);

// Writes `length` bytes of `data` into a new file `directory` + "/" + `name`, mode 0666
// before the umask. An existing file or link of that name is not touched. Returns 0, or the
// error code of the failed create or write.
int writeDriverSourceFile(const char* name, const unsigned char* data, std::size_t length, const std::string& directory);

// Removes the directory with everything in it; links inside it are removed, not followed.
// False with errno set when something could not be removed.
bool removeBuildDirectory(const std::string& path);
