#pragma once
// The servers that lookup services announce, taken on the main thread as the connection
// manager takes them: each announced transport moved out of its event, with its label.

#include <gtest/gtest.h>

#include <memory>
#include <vector>
#include <wx/string.h>

#include "app/EventPayloads.h"
#include "app/ThreadEvents.h"
#include "net/Transport.h"

namespace testsupport {

struct FoundServer {
    std::unique_ptr<Transport> transport;
    wxString label;
};

// Appends every announcement to `found` while it exists. Declared after the list it fills,
// it stops taking announcements before the list goes.
class FoundServerRecorder {
public:
    explicit FoundServerRecorder(std::vector<FoundServer>& found) : found(found)
    {
        static const EventBinding<FoundServerRecorder> events[] = {
            {EVT_LOOKUP_SERVER_FOUND, &FoundServerRecorder::onFound}};
        binding.bind(this, events);
    }
    FoundServerRecorder(const FoundServerRecorder&) = delete;
    FoundServerRecorder& operator=(const FoundServerRecorder&) = delete;

private:
    void onFound(wxThreadEvent& event)
    {
        auto payload = payloadOf<LookupStateChangePayload>(event);
        ASSERT_TRUE(payload && payload->transport);
        found.push_back({std::move(*payload->transport), payload->name});
    }

    std::vector<FoundServer>& found;
    BoundEventTable<FoundServerRecorder> binding;
};

} // namespace testsupport
