/*
 * Keeps one password per key path in a process-wide map, with every access serialized by one
 * mutex.
 */
#include "net/KeyPasswordCache.h"

#include <map>
#include <mutex>

namespace keyPasswordCache {
namespace {

std::mutex cacheLock;
std::map<wxString, std::string>& entries()
{
    // The map is built on first use, so it exists before any caller touches it, whatever the order
    // in which static objects are initialized.
    static auto* map = new std::map<wxString, std::string>; // lives until the process ends
    return *map;
}

} // namespace

std::string lookup(const wxString& path)
{
    std::lock_guard<std::mutex> guard(cacheLock);
    const auto found = entries().find(path);
    return found == entries().end() ? std::string() : found->second;
}

void store(const wxString& path, const std::string& password)
{
    std::lock_guard<std::mutex> guard(cacheLock);
    entries()[path] = password;
}

} // namespace keyPasswordCache
