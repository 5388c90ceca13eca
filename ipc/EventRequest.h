#pragma once
// XML event requests: "EVT," followed by one element that names a payload class and, in
// its "eventId" attribute, the event to post with it. This reaches the events that no
// command word posts.

#include <wx/string.h>

// Main thread. Posts the event and answers "OK", or answers "ERROR:XML load failed" and
// posts nothing when `text` is no XML document with a root element. An element that names
// no known payload class posts its event without a payload.
wxString processEventRequest(const wxString& text);
