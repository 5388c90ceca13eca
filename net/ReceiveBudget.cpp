#include "net/ReceiveBudget.h"

#include <utility>

BudgetShare::BudgetShare(std::shared_ptr<ReceiveBudget> budget, std::size_t bytes)
    : budget(std::move(budget)), bytes(bytes)
{
}

BudgetShare::BudgetShare(BudgetShare&& other) noexcept
    : budget(std::move(other.budget)), bytes(std::exchange(other.bytes, 0))
{
}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept
{
    if (this != &other) {
        release();
        budget = std::move(other.budget);
        bytes = std::exchange(other.bytes, 0);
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
        budget->giveBack(bytes);
    budget.reset();
    bytes = 0;
}

std::shared_ptr<ReceiveBudget> ReceiveBudget::create(std::size_t limit)
{
    return std::shared_ptr<ReceiveBudget>(new ReceiveBudget(limit));
}

bool ReceiveBudget::waitForRoom()
{
    std::unique_lock<std::mutex> guard(lock);
    lightened.wait(guard, [this] { return closed || heldBytes < limit; });
    return !closed;
}

bool ReceiveBudget::full() const
{
    std::lock_guard<std::mutex> guard(lock);
    return heldBytes >= limit;
}

ReceivedMessage ReceiveBudget::charge(Message message)
{
    const std::size_t bytes = message.size();
    {
        std::lock_guard<std::mutex> guard(lock);
        heldBytes += bytes;
    }
    return {std::move(message), BudgetShare(shared_from_this(), bytes)};
}

void ReceiveBudget::close()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        closed = true;
    }
    lightened.notify_all();
}

void ReceiveBudget::giveBack(std::size_t bytes)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        heldBytes -= bytes;
    }
    lightened.notify_all();
}
