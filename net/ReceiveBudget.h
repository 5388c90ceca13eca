#pragma once
// What the received messages of one connection may weigh while they wait: in the receive
// queue, in the protocol handler's queue, in the client driver's queue, or carried by an
// event for the main thread. The receive thread charges each message it reads and reads on
// only while the messages held weigh less than the limit, so a connection holds at most the
// limit plus the one message read last, and TCP holds a server back while the rest of the
// client is busy.
//
// A message weighs its bytes and what holding it costs besides them, so that a stream of
// tiny messages is held to the same bound as a few large ones. A message's share travels
// with it and gives its weight back when it is dropped, on whichever thread that is; a share
// may outlive its connection.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "net/WireMessage.h"

class ReceiveBudget;

// The weight of one received message, counted until the share is dropped.
class BudgetShare {
public:
    BudgetShare() = default;
    BudgetShare(std::shared_ptr<ReceiveBudget> budget, std::size_t weight);
    BudgetShare(BudgetShare&& other) noexcept;
    BudgetShare& operator=(BudgetShare&& other) noexcept;
    ~BudgetShare();

private:
    void release();

    std::shared_ptr<ReceiveBudget> budget;
    std::size_t weight = 0;
};

// A received message with its share: handing one on hands on both.
struct ReceivedMessage {
    Message message;
    BudgetShare share;
};

class ReceiveBudget : public std::enable_shared_from_this<ReceiveBudget> {
public:
    static constexpr std::size_t kConnectionLimit = 4 * 1024 * 1024;
    // What a waiting message costs beyond its bytes: its buffer's allocation, its queue
    // entry and its share, or the event that carries what it said.
    static constexpr std::size_t kHoldingCost = 256;

    static std::shared_ptr<ReceiveBudget> create(std::size_t limit = kConnectionLimit);

    // Waits until the messages held weigh less than the limit, or the budget is closed;
    // false once it is closed.
    bool waitForRoom();
    // Whether a reader would wait now: the connection is holding its server back.
    bool full() const;
    // Counts the weight of `message` against the budget for as long as the returned share
    // lives.
    ReceivedMessage charge(Message message);
    // Ends every wait at once, now and later; shares still give their weight back.
    void close();

private:
    friend class BudgetShare;
    explicit ReceiveBudget(std::size_t limit) : limit(limit) {}
    void giveBack(std::size_t weight);

    const std::size_t limit;
    mutable std::mutex lock;
    std::condition_variable lightened;
    std::size_t heldWeight = 0;
    bool closed = false;
};
