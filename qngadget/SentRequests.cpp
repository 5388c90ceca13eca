/*
 * Keeps, under one lock, a record per endpoint tag (the endpoint while enabled, its last request
 * number, its outstanding requests in the order noted) and a table, by endpoint address, of IN
 * endpoints shut down with requests still outstanding. retire fills that table, enable hands its
 * tag back to a matching endpoint, and note, answer and giveUp add and remove requests. After each
 * removal forgetIfIdle drops a record that has neither an endpoint nor anything outstanding,
 * together with any table entry naming it.
 */
#include "qngadget/SentRequests.h"

#include <algorithm>
#include <iterator>

namespace {

// The kinds that retire keeps for a later endpoint to take over; requests of every other kind go
// when their endpoint shuts down.
bool isInKind(SentRequests::Kind kind)
{
    return kind == SentRequests::Kind::BulkIntIn || kind == SentRequests::Kind::IsoIn;
}

// Bit 7 of bEndpointAddress marks an IN endpoint, so 0x81 is IN and 0x01 is OUT.
bool isInEndpoint(std::uint8_t address)
{
    return (address & 0x80) != 0;
}

} // namespace

std::uint32_t SentRequests::enable(const Endpoint& endpoint, std::uint32_t freshTag)
{
    std::lock_guard<std::mutex> guard(lock);
    // The left entry is erased whatever follows, so a shut-down endpoint's requests are offered to
    // at most one new endpoint.
    const auto previous = left.find(endpoint.address);
    if (previous != left.end()) {
        const std::uint32_t tag = previous->second.tag;
        const bool same = previous->second.endpoint == endpoint;
        left.erase(previous);
        const auto record = records.find(tag);
        // Only a match on address, type and packet size keeps the old tag; the record's
        // lastSequence carries on, so new numbers do not repeat those still at the server.
        if (same && record != records.end()) {
            record->second.endpoint = endpoint;
            return tag;
        }
        if (record != records.end())
            records.erase(record);
    }
    Record& fresh = records[freshTag];
    fresh.endpoint = endpoint;
    return freshTag;
}

void SentRequests::retire(std::uint32_t tag)
{
    std::lock_guard<std::mutex> guard(lock);
    const auto record = records.find(tag);
    if (record == records.end())
        return;
    const std::optional<Endpoint> endpoint = record->second.endpoint;
    record->second.endpoint.reset();
    std::erase_if(record->second.outstanding, [](const Request& request) { return !isInKind(request.kind); });
    // After the erase only IN kinds remain; they are parked only for an IN address, and another
    // tag already parked at that address is dropped so that each address keeps one.
    if (endpoint && isInEndpoint(endpoint->address) && !record->second.outstanding.empty()) {
        const auto replaced = left.find(endpoint->address);
        if (replaced != left.end() && replaced->second.tag != tag)
            records.erase(replaced->second.tag);
        left[endpoint->address] = {tag, *endpoint};
        return;
    }
    forgetIfIdle(record);
}

void SentRequests::clear()
{
    std::lock_guard<std::mutex> guard(lock);
    records.clear();
    left.clear();
}

std::uint64_t SentRequests::note(std::uint32_t tag, Kind kind, std::uint32_t length, Clock::time_point sentAt)
{
    std::lock_guard<std::mutex> guard(lock);
    Record& record = records[tag];
    // Numbers start at 1 per record and only grow: three notes on a fresh tag get 1, 2 and 3.
    const std::uint64_t sequence = ++record.lastSequence;
    record.outstanding.push_back({kind, sequence, length, sentAt});
    return sequence;
}

std::optional<SentRequests::Request> SentRequests::answer(std::uint32_t tag, Kind kind, std::uint64_t sequence)
{
    std::lock_guard<std::mutex> guard(lock);
    const auto record = records.find(tag);
    if (record == records.end())
        return std::nullopt;
    std::deque<Request>& outstanding = record->second.outstanding;
    // Kind and number must both match, so a reply with the right number but another direction or
    // transfer type finds nothing.
    const auto found = std::find_if(outstanding.begin(), outstanding.end(), [&](const Request& request) {
        return request.kind == kind && request.sequence == sequence;
    });
    if (found == outstanding.end())
        return std::nullopt;
    const Request answered = *found;
    outstanding.erase(found);
    forgetIfIdle(record);
    return answered;
}

std::size_t SentRequests::giveUp(std::uint32_t tag, Kind kind, Clock::time_point sentBefore)
{
    std::lock_guard<std::mutex> guard(lock);
    const auto record = records.find(tag);
    if (record == records.end())
        return 0;
    const std::size_t given = std::erase_if(record->second.outstanding, [&](const Request& request) {
        // Strictly earlier: a request sent exactly at sentBefore stays outstanding.
        return request.kind == kind && request.sentAt < sentBefore;
    });
    forgetIfIdle(record);
    return given;
}

std::size_t SentRequests::outstanding(std::uint32_t tag, Kind kind) const
{
    std::lock_guard<std::mutex> guard(lock);
    const auto record = records.find(tag);
    if (record == records.end())
        return 0;
    return static_cast<std::size_t>(std::count_if(record->second.outstanding.begin(), record->second.outstanding.end(),
                                                  [&](const Request& request) { return request.kind == kind; }));
}

std::optional<SentRequests::Clock::time_point> SentRequests::oldestSent(std::uint32_t tag, Kind kind) const
{
    std::lock_guard<std::mutex> guard(lock);
    const auto record = records.find(tag);
    if (record == records.end())
        return std::nullopt;
    // The deque is in the order noted, so the first request of the kind found is the earliest
    // noted.
    for (const Request& request : record->second.outstanding) {
        if (request.kind == kind)
            return request.sentAt;
    }
    return std::nullopt;
}

// A shut-down endpoint's record goes once nothing of it is outstanding any more.
void SentRequests::forgetIfIdle(std::map<std::uint32_t, Record>::iterator record)
{
    if (record->second.endpoint || !record->second.outstanding.empty())
        return;
    // With the entry gone, a later enable of the address finds nothing left and takes its fresh
    // tag.
    std::erase_if(left, [&](const auto& entry) { return entry.second.tag == record->first; });
    records.erase(record);
}
