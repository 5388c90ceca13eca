/*
 * Tests for the build-directory helpers: choosing the temporary parent from the environment,
 * making a private directory from a prefix, writing driver source files into it and removing it
 * again. TemporaryVariables clears the three temporary-directory variables for one test and
 * restores them afterwards, so results never depend on the caller's environment. The writing tests
 * expect 0 on success and an errno value on failure, and the making tests expect errno and the
 * path out-parameter to be set even when the call fails.
 */
#include "qngadget/setup/DriverBuildDirectory.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>

#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Sets or clears the temporary-directory variables for one test and puts them back after it.
class TemporaryVariables {
public:
    // Each variable is saved, then unset, so temporaryDirectory starts from its /tmp fallback.
    TemporaryVariables()
    {
        for (std::size_t i = 0; i < 3; ++i) {
            // getenv's pointer can be overwritten by a later setenv or unsetenv, so the value is
            // copied into a string first.
            if (const char* value = std::getenv(kNames[i]))
                saved[i] = value;
            unsetenv(kNames[i]);
        }
    }
    // Variables that were absent before are unset rather than left holding a test's value.
    ~TemporaryVariables()
    {
        for (std::size_t i = 0; i < 3; ++i) {
            if (saved[i])
                setenv(kNames[i], saved[i]->c_str(), 1);
            else
                unsetenv(kNames[i]);
        }
    }
    // The overwrite flag 1 lets a test replace a value it set earlier.
    void set(const char* name, const char* value) { setenv(name, value, 1); }

private:
    // The order is the precedence checked below, and each index lines up with the same index in
    // saved.
    static constexpr const char* kNames[3] = {"TMPDIR", "TMP", "TEMP"};
    std::optional<std::string> saved[3];
};

// Variables are set from lowest to highest precedence, so each step shows the newer one beating
// those already set.
TEST(TemporaryDirectory, FirstSetVariableElseTmp)
{
    TemporaryVariables variables;
    EXPECT_EQ(temporaryDirectory(), "/tmp");
    variables.set("TEMP", "/c");
    EXPECT_EQ(temporaryDirectory(), "/c");
    variables.set("TMP", "/b");
    EXPECT_EQ(temporaryDirectory(), "/b");
    variables.set("TMPDIR", "/a");
    EXPECT_EQ(temporaryDirectory(), "/a");
    // Set but empty would put the build directory into the working directory.
    variables.set("TMPDIR", "");
    // With TMPDIR empty, TMP ("/b") is the next set variable.
    EXPECT_EQ(temporaryDirectory(), "/b");
}

TEST(BuildDirectory, NewPrivateDirectoryWithThePrefix)
{
    testsupport::TempDir parent;
    // A zero mask makes the checked mode bits the ones the call asked for; it is restored before
    // any ASSERT can return early.
    const mode_t previousMask = umask(0);
    std::string first;
    std::string second;
    const bool madeFirst = makeBuildDirectory(parent.path, "qng_1700000000123", first);
    // The same prefix twice must give two distinct directories, and a trailing slash on the parent
    // must still place them directly inside it.
    const bool madeSecond = makeBuildDirectory(parent.path.string() + "/", "qng_1700000000123", second);
    umask(previousMask);
    ASSERT_TRUE(madeFirst);
    ASSERT_TRUE(madeSecond);

    EXPECT_NE(first, second);
    for (const std::string& path : {first, second}) {
        EXPECT_EQ(fs::path(path).parent_path(), fs::path(parent.path));
        const std::string name = fs::path(path).filename();
        // rfind at position 0 returning 0 means the name starts with the prefix.
        EXPECT_EQ(name.rfind("qng_1700000000123", 0), 0u) << name;
        // The name is the prefix plus exactly six characters, the length of an XXXXXX template.
        EXPECT_EQ(name.size(), std::string("qng_1700000000123XXXXXX").size()) << name;
        struct stat status;
        // lstat keeps a link to a directory from passing the S_ISDIR check.
        ASSERT_EQ(lstat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        // Masking with 07777 includes the setuid, setgid and sticky bits, so only owner read,
        // write and search may be set.
        EXPECT_EQ(status.st_mode & 07777, 0700u) << path;
    }
}

TEST(BuildDirectory, MissingParentFailsWithThePatternTried)
{
    testsupport::TempDir parent;
    std::string path;
    // Clearing errno first proves the failing call set ENOENT itself.
    errno = 0;
    EXPECT_FALSE(makeBuildDirectory(parent.file("absent"), "qng_5", path));
    EXPECT_EQ(errno, ENOENT);
    // The out-parameter holds the unreplaced pattern: parent, slash, prefix and six X characters.
    EXPECT_EQ(path, parent.file("absent/qng_5XXXXXX"));
}

TEST(DriverSourceFile, WritesEveryByte)
{
    testsupport::TempDir dir;
    // i*7 cycles through all 256 byte values because 7 and 256 share no factor, so the data
    // includes zero bytes a text-based write would cut at.
    std::string data(100000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    EXPECT_EQ(writeDriverSourceFile("raw_gadget.c", reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                    dir.path),
              0);
    EXPECT_EQ(testsupport::readFile(dir.file("raw_gadget.c")), data);

    // A zero-length write must still create an empty regular file.
    EXPECT_EQ(writeDriverSourceFile("empty", reinterpret_cast<const unsigned char*>(""), 0, dir.path), 0);
    EXPECT_TRUE(fs::is_regular_file(dir.file("empty")));
    EXPECT_EQ(fs::file_size(dir.file("empty")), 0u);
}

// Whoever could place a name in the directory first must not get the driver's bytes written
// through it, nor into a file of theirs.
TEST(DriverSourceFile, RefusesExistingFileAndLinks)
{
    testsupport::TempDir dir;
    testsupport::TempDir elsewhere;
    const auto* bytes = reinterpret_cast<const unsigned char*>("driver");
    std::ofstream(dir.file("Makefile")) << "theirs";
    std::ofstream(elsewhere.file("target")) << "theirs";
    // One link points at an existing file, the other dangles; a create that followed it would make
    // elsewhere's not-yet.
    fs::create_symlink(elsewhere.file("target"), dir.file("raw_gadget.c"));
    fs::create_symlink(elsewhere.file("not-yet"), dir.file("raw_gadget.h"));

    // A plain file, a link to a file and a dangling link must all give EEXIST.
    EXPECT_EQ(writeDriverSourceFile("Makefile", bytes, 6, dir.path), EEXIST);
    EXPECT_EQ(writeDriverSourceFile("raw_gadget.c", bytes, 6, dir.path), EEXIST);
    EXPECT_EQ(writeDriverSourceFile("raw_gadget.h", bytes, 6, dir.path), EEXIST);
    EXPECT_EQ(testsupport::readFile(dir.file("Makefile")), "theirs");
    EXPECT_EQ(testsupport::readFile(elsewhere.file("target")), "theirs");
    // Shows the dangling link was not followed to create its target.
    EXPECT_FALSE(fs::exists(elsewhere.file("not-yet")));
}

TEST(DriverSourceFile, MissingDirectoryGivesTheCreateError)
{
    testsupport::TempDir dir;
    EXPECT_EQ(writeDriverSourceFile("Makefile", reinterpret_cast<const unsigned char*>("x"), 1, dir.file("absent")),
              ENOENT);
}

TEST(BuildDirectory, RemovalTakesEverythingInsideButNothingLinkedTo)
{
    testsupport::TempDir parent;
    testsupport::TempDir elsewhere;
    std::string path;
    ASSERT_TRUE(makeBuildDirectory(parent.path, "qng_", path));
    std::ofstream(path + "/raw_gadget.ko") << "module";
    fs::create_directories(path + "/.tmp_versions/deeper");
    std::ofstream(path + "/.tmp_versions/deeper/raw_gadget.mod") << "x";
    std::ofstream(elsewhere.file("kept")) << "kept";
    fs::create_symlink(elsewhere.file("kept"), path + "/link-to-file");
    // A removal that followed this link would empty the other directory.
    fs::create_directory_symlink(elsewhere.path, path + "/link-to-directory");

    EXPECT_TRUE(removeBuildDirectory(path));
    // symlink_status counts a leftover dangling entry at path as still existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_EQ(testsupport::readFile(elsewhere.file("kept")), "kept");
}

} // namespace
