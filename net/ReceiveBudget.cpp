/*
 * Ties message weight to shares: charge adds the weight under the lock and returns a share that
 * holds the budget alive; dropping or reassigning the share gives the weight back and wakes
 * waitForRoom, so the reader resumes once the weight falls below the limit.
 */
#include "net/ReceiveBudget.h"

#include <utility>

BudgetShare::BudgetShare(std::shared_ptr<ReceiveBudget> budget, std::size_t weight)
    : budget(std::move(budget)), weight(weight)
{
}

// The moved-from share is left empty, so its destructor returns nothing.
BudgetShare::BudgetShare(BudgetShare&& other) noexcept
    : budget(std::move(other.budget)), weight(std::exchange(other.weight, 0))
{
}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept
{
    if (this != &other) {
        // The weight already held is returned before another is taken over, or it would never come
        // back.
        release();
        budget = std::move(other.budget);
        weight = std::exchange(other.weight, 0);
    }
    return *this;
}

BudgetShare::~BudgetShare()
{
    release();
}

void BudgetShare::release()
{
    if (budget)
        budget->giveBack(weight);
    budget.reset();
    weight = 0;
}

std::shared_ptr<ReceiveBudget> ReceiveBudget::create(std::size_t limit)
{
    // The constructor is private, so std::make_shared cannot reach it.
    return std::shared_ptr<ReceiveBudget>(new ReceiveBudget(limit));
}

bool ReceiveBudget::waitForRoom()
{
    std::unique_lock<std::mutex> guard(lock);
    // The predicate is checked again after every wake-up, spurious ones included.
    lightened.wait(guard, [this] { return closed || heldWeight < limit; });
    return !closed;
}

bool ReceiveBudget::full() const
{
    std::lock_guard<std::mutex> guard(lock);
    return heldWeight >= limit;
}

ReceivedMessage ReceiveBudget::charge(Message message)
{
    // A 1000-byte message weighs 1256.
    const std::size_t weight = message.size() + kHoldingCost;
    {
        std::lock_guard<std::mutex> guard(lock);
        // The limit is not checked here, so the held weight may go past it by this message.
        heldWeight += weight;
    }
    return {std::move(message), BudgetShare(shared_from_this(), weight)};
}

void ReceiveBudget::close()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        closed = true;
    }
    lightened.notify_all();
}

void ReceiveBudget::giveBack(std::size_t weight)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        heldWeight -= weight;
    }
    lightened.notify_all();
}
