#pragma once
// Where the running client listens for control requests on its Unix-domain socket.

inline constexpr const char* kIpcSocketDirectory = "/tmp/qnclient_ipc";
inline constexpr const char* kIpcSocketPath = "/tmp/qnclient_ipc/socket";
