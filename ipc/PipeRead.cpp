#include "ipc/PipeRead.h"

PipeRead splitPipeRead(std::string_view bytes)
{
    PipeRead read;
    for (std::size_t lineEnd; (lineEnd = bytes.find('\n')) != std::string_view::npos;) {
        std::string_view line = bytes.substr(0, lineEnd);
        bytes.remove_prefix(lineEnd + 1);
        // The line end is no part of the request, just as the terminator is no part of a
        // socket request.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        read.requests.emplace_back(line.substr(0, kPipeLineLimit));
    }
    read.droppedBytes = bytes.size();
    return read;
}
