#pragma once
// The client side of the control socket: sends one request to the running client and
// reads its answer. Used by control mode and by the start-up's single-instance check.

#include <chrono>
#include <wx/string.h>

// How long the client waits for the server's answer (and for room to connect and send).
inline constexpr std::chrono::seconds kAnswerDeadline{30};

// Sends `request` and reads the answer to the end of the stream. True: `answer` holds it
// (possibly empty). False: `error` says why and `answer` is untouched; a server that has not
// finished its answer within kAnswerDeadline is given up.
bool sendIPCRequest(const wxString& request, wxString& answer, wxString& error);

// The same, to the socket at `socketPath`.
bool sendIPCRequestTo(const char* socketPath, const wxString& request, wxString& answer,
                      wxString& error);

// The exit status of control mode for an answer: 1 when it begins with "FAILED", 2 when
// it begins with "ERROR", else 0.
int controlExitStatus(const wxString& answer);
