#include "net/SourceLogLimits.h"

#include <optional>
#include <utility>
#include <vector>

LogLimitSet::LogLimitSet(wxString subject) : subject(std::move(subject)) {}

LogRateLimit& LogLimitSet::limit(const char* kind, wxLogLevel level)
{
    std::lock_guard guard(lock);
    std::unique_ptr<LogRateLimit>& found = limits[kind];
    if (!found)
        found = std::make_unique<LogRateLimit>(wxString::Format("%s %s", kind, subject), level);
    return *found;
}

// One source kept: its set, whether a connection holds it (the holders share `held`, whose
// deleter notes when the last of them let go) and when that last happened.
struct SourceLogLimits::State {
    explicit State(Clock clock) : clock(std::move(clock)) {}

    struct Source {
        std::shared_ptr<LogLimitSet> set;
        std::weak_ptr<LogLimitSet> held;
        std::chrono::steady_clock::time_point lastReleased{};
    };

    // With lock held: the sets that may go now, moved out so that their count lines are
    // written after the lock is released.
    void takeExpired(std::vector<std::shared_ptr<LogLimitSet>>& gone)
    {
        const auto now = clock();
        for (auto source = sources.begin(); source != sources.end();) {
            if (source->second.held.expired() && now - source->second.lastReleased >= kLinger) {
                gone.push_back(std::move(source->second.set));
                source = sources.erase(source);
            } else {
                ++source;
            }
        }
    }

    // With lock held: makes room for one more source; false when every source is held.
    bool makeRoom(std::vector<std::shared_ptr<LogLimitSet>>& gone)
    {
        takeExpired(gone);
        if (sources.size() < kMaxSources)
            return true;
        auto oldest = sources.end();
        for (auto source = sources.begin(); source != sources.end(); ++source) {
            if (source->second.held.expired() &&
                (oldest == sources.end() || source->second.lastReleased < oldest->second.lastReleased))
                oldest = source;
        }
        if (oldest == sources.end())
            return false;
        gone.push_back(std::move(oldest->second.set));
        sources.erase(oldest);
        return true;
    }

    const Clock clock;
    mutable std::mutex lock;
    std::map<std::string, Source> sources; // guarded by lock
};

SourceLogLimits::SourceLogLimits(Clock clock) : state(std::make_shared<State>(std::move(clock))) {}

SourceLogLimits::~SourceLogLimits() = default;

std::shared_ptr<LogLimitSet> SourceLogLimits::take(const std::string& source)
{
    std::vector<std::shared_ptr<LogLimitSet>> gone; // released after the lock
    std::lock_guard guard(state->lock);
    auto found = state->sources.find(source);
    if (found == state->sources.end()) {
        if (!state->makeRoom(gone))
            return std::make_shared<LogLimitSet>("from " + wxString::FromUTF8(source));
        found = state->sources.emplace(source, State::Source{}).first;
        found->second.set = std::make_shared<LogLimitSet>("from " + wxString::FromUTF8(source));
    }
    State::Source& kept = found->second;
    if (std::shared_ptr<LogLimitSet> held = kept.held.lock())
        return held;
    // The holders share one handle on the set; when the last lets go, the source's time to
    // linger begins. The handle keeps the set alive, also should the source be let go first.
    std::shared_ptr<LogLimitSet> held(kept.set.get(), [weakState = std::weak_ptr<State>(state), source,
                                                        set = kept.set](LogLimitSet*) {
        const std::shared_ptr<State> owner = weakState.lock();
        if (!owner)
            return;
        std::lock_guard ownerGuard(owner->lock);
        auto released = owner->sources.find(source);
        if (released != owner->sources.end() && released->second.set == set && released->second.held.expired())
            released->second.lastReleased = owner->clock();
    });
    kept.held = held;
    return held;
}

void SourceLogLimits::sweep()
{
    std::vector<std::shared_ptr<LogLimitSet>> gone;
    std::lock_guard guard(state->lock);
    state->takeExpired(gone);
}

std::size_t SourceLogLimits::size() const
{
    std::lock_guard guard(state->lock);
    return state->sources.size();
}
