#pragma once
// What a Video4Linux device node says about itself, asked the way the device-event monitor
// tells capture devices from the others (metadata nodes have no capture format).

#include <functional>
#include <optional>
#include <string>

struct VideoCaptureIdentity {
    std::string card;    // the capability record's card name
    std::string busInfo; // and its bus information
};

// Nothing when the node cannot be opened, has no first capture format or does not answer
// the capability query.
std::optional<VideoCaptureIdentity> queryVideoCapture(const std::string& node);

using VideoCaptureQuery = std::function<std::optional<VideoCaptureIdentity>(const std::string& node)>;
