/*
 * Checks splitPipeRead on single reads. Each line end closes one request and a CR just before it
 * is removed. A line longer than kPipeLineLimit is cut to that length. Bytes after the last line
 * end are only counted as dropped.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/PipeRead.h"

TEST(PipeRead, LinesAreRequestsAndWhatFollowsTheLastIsDropped)
{
    const std::string longest(kPipeLineLimit, 'a');
    const struct {
        const char* name;
        std::string bytes;
        std::vector<std::string> requests;
        std::size_t droppedBytes;
    } cases[] = {
        {"nothing", "", {}, 0},
        {"one line", "LIST\n", {"LIST"}, 0},
        {"CR LF", "LIST\r\n", {"LIST"}, 0},
        {"CR inside a line", "A\rB\n", {"A\rB"}, 0},
        {"only CR before the end", "\r\n", {""}, 0},
        {"empty lines", "\n\n", {"", ""}, 0},
        {"two lines in order", "LIST\nSHOW\r\n", {"LIST", "SHOW"}, 0},
        {"a line and a tail", "LIST\nSH", {"LIST"}, 2},
        {"a tail ending in CR", "LIST\nSH\r", {"LIST"}, 3},
        {"no line end", "SHOW", {}, 4},
        {"longest line", longest + "\n", {longest}, 0},
        {"longer line cut", longest + "bc\r\n", {longest}, 0},
        {"long line then a short one", longest + "b\nPING\n", {longest, "PING"}, 0},
        {"NUL inside a line", std::string("A\0B\n", 4), {std::string("A\0B", 3)}, 0},
    };
    // In "LIST\nSH\r" three bytes are dropped, S, H and the CR, because a CR is removed only
    // before a line end. An over-long line keeps its first kPipeLineLimit bytes, and the rest up
    // to its line end is neither a request nor counted as dropped.
    for (const auto& c : cases) {
        const PipeRead read = splitPipeRead(c.bytes);
        EXPECT_EQ(read.requests, c.requests) << c.name;
        EXPECT_EQ(read.droppedBytes, c.droppedBytes) << c.name;
    }
}
