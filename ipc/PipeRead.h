#pragma once
// The requests in one read of the request pipe. Each read is taken on its own: its lines up
// to its last line end are its requests, in order, and the bytes after that line end are no
// request, so that a writer who trickles bytes without a line end never joins them to
// another writer's line. Plain C++.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct PipeRead {
    // Each without its line end ("\n" or "\r\n") and cut to kPipeLineLimit bytes.
    std::vector<std::string> requests;
    // The bytes after the last line end (all of them when there is none).
    std::size_t droppedBytes = 0;
};

// The longest pipe request; a longer line is cut there.
inline constexpr std::size_t kPipeLineLimit = 1023;

PipeRead splitPipeRead(std::string_view bytes);
