/*
 * Implements the one-line-a-second gate. admit decides under the lock whether a line passes; when
 * one passes, it returns any pending count line and resets the counter. logLeftOut and the
 * destructor flush a pending count at the limit's level. ConnectionLogLimits keeps one limit per
 * connection id, creating it on first use. On forget it moves the limit out of the map, so its
 * destructor writes the count after the map's lock is released.
 */
#include "app/LogRateLimit.h"

#include <algorithm>
#include <utility>

namespace {

constexpr std::chrono::seconds kInterval{1};

} // namespace

LogRateLimit::LogRateLimit(wxString kind, wxLogLevel level, Clock clock)
    : kind(std::move(kind)), lineLevel(level), clock(std::move(clock))
{
}

LogRateLimit::~LogRateLimit()
{
    logLeftOut();
}

std::optional<wxString> LogRateLimit::admit()
{
    std::lock_guard guard(lock);
    const auto now = clock();
    if (lastWritten && now - *lastWritten < kInterval) {
        ++leftOut;
        return std::nullopt;
    }
    wxString count = countLine(now);
    leftOut = 0;
    lastWritten = now;
    return count;
}

void LogRateLimit::logLeftOut()
{
    wxString count;
    {
        std::lock_guard guard(lock);
        // lastWritten is left as it is, so the next line is still held to the one-second spacing.
        count = countLine(clock());
        leftOut = 0;
    }
    if (!count.empty())
        QN_LOG_AT(lineLevel, "%s", count);
}

// The span runs from the last line written, in the nearest whole seconds: at least 1.
wxString LogRateLimit::countLine(std::chrono::steady_clock::time_point now) const
{
    if (leftOut == 0)
        return "";
    // leftOut is nonzero only after some line was admitted, so lastWritten is set here. For
    // example, 2.6 s rounds to 3 s, and 0.3 s rounds to 0 and is raised to 1 s.
    const auto span = std::max(kInterval, std::chrono::round<std::chrono::seconds>(now - *lastWritten));
    return wxString::Format("%s: %llu more left out in the last %lld s", kind, static_cast<unsigned long long>(leftOut),
                            static_cast<long long>(span.count()));
}

ConnectionLogLimits::ConnectionLogLimits(wxString kind, wxLogLevel level) : kind(std::move(kind)), level(level) {}

std::optional<wxString> ConnectionLogLimits::admit(std::uint16_t connectionId)
{
    std::lock_guard<std::mutex> guard(lock);
    std::unique_ptr<LogRateLimit>& limit = limits[connectionId];
    if (!limit)
        limit = std::make_unique<LogRateLimit>(wxString::Format("%s on connection %u", kind, unsigned(connectionId)), level);
    return limit->admit();
}

void ConnectionLogLimits::forget(std::uint16_t connectionId)
{
    std::unique_ptr<LogRateLimit> ended;
    {
        std::lock_guard<std::mutex> guard(lock);
        const auto found = limits.find(connectionId);
        if (found == limits.end())
            return;
        ended = std::move(found->second);
        limits.erase(found);
    }
    // Its destruction writes the count, outside the lock.
}
