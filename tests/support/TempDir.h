#pragma once
// A private directory for a test's files, and reading and writing whole files in it.

#include <filesystem>
#include <string>

namespace testsupport {

// A fresh directory under the temporary directory, removed with everything in it when the
// object goes. Others may read it, so that a client run as another user finds its files.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The path of `name` inside the directory.
    std::string file(const std::string& name) const { return (path / name).string(); }

    std::filesystem::path path;
};

// The whole content of a file, "" when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Writes `content` as the whole file, making the directories above it first.
void writeFile(const std::filesystem::path& path, const std::string& content);

} // namespace testsupport
