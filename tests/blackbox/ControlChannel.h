#pragma once
// The running client's control channels as a local user reaches them: the named pipes and
// the socket, spoken to directly rather than through the control mode.

#include <optional>
#include <string>
#include <vector>

inline const std::string kRequestPipe = "/tmp/qnclient";
inline const std::string kResponsePipe = "/tmp/qnclient_response";
inline const std::string kSocketDirectory = "/tmp/qnclient_ipc";
inline const std::string kSocketPath = kSocketDirectory + "/socket";

// One request over the named pipes: the line, then the answer read to its end.
std::string pipeRequest(const std::string& line);

// A raw socket client: sends `bytes` (and the terminator when asked), then reads to the end.
std::string rawSocketRequest(const std::string& bytes, bool terminate);

// Sends each request over a connection of its own as user `uid` (not root), as an ordinary
// local user's script would, reading every answer to its end; nothing when one was not
// answered.
std::optional<std::vector<std::string>> answersAs(unsigned uid, const std::vector<std::string>& requests);
// The same as user 65534.
std::optional<std::vector<std::string>> answersAsNobody(const std::vector<std::string>& requests);
