// Serial executors: ordered task queues that share a small pool of worker threads.
//
// Every report the stack hands to the bridge (candidates, ICE states, channel
// announcements, channel messages) runs on one of these, never inside a call the bridge
// makes. A queue is an ordering, not a thread: a phone that opens hundreds of channels
// costs hundreds of small queues, not hundreds of OS threads.
//
// Pool choice: one process-wide pool (ExecutorPool::shared()) that starts empty and adds
// a worker only when a queue becomes runnable while every worker is busy, up to
// kMaxSharedWorkers. A handler of the bridge that blocks on its lock therefore holds up
// only its own queue while other queues (another phone's candidates, say) still run on
// a fresh worker, and the thread count stays bounded whatever the phones do. A worker
// with nothing to do for kWorkerIdleEnd ends: the allocator keeps a cache of freed
// blocks per thread, and a worker that ran a crowd of phones' reports holds blocks all
// over the heap, keeping its pages resident until the thread ends (up to a few hundred KB
// each). An ended worker's pages go back to the system just after it (see workerLoop).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>

namespace rtc {

class SerialQueue;

class ExecutorPool : public std::enable_shared_from_this<ExecutorPool> {
  public:
    // Workers the process-wide pool may grow to. Two cores run the whole bridge, so more
    // threads buy nothing but room for handlers that block; eight is plenty of room.
    static constexpr std::size_t kMaxSharedWorkers = 8;
    // How long a worker waits for work before it ends. Long beside the gaps between a
    // connected phone's reports, so a worker is not started again and again; a new one
    // costs tens of microseconds when work comes back.
    static constexpr std::chrono::milliseconds kWorkerIdleEnd{5000};
    // The name every worker thread carries.
    static constexpr const char* kWorkerThreadName = "rtc-handlers";

    // The process-wide pool. Never destroyed: its workers may still be running a
    // handler of the bridge when the process exits, and joining them then could hang.
    static std::shared_ptr<ExecutorPool> shared();

    // A private pool, for tests and tools; its destructor joins the workers after their
    // current tasks and drops whatever is still queued.
    static std::shared_ptr<ExecutorPool> create(
        std::size_t maxWorkers, std::chrono::milliseconds idleEnd = kWorkerIdleEnd);
    // A pool with no threads of its own: its tasks run only inside runReady(), on the
    // caller's thread. For harnesses that drive an association and its handlers from one
    // thread (a fuzz target), where handing every message to a worker and waiting for it
    // costs more than the rest of the work, and makes the order of events the scheduler's.
    static std::shared_ptr<ExecutorPool> createManual();

    // Manual pools only: runs tasks, one per queue per turn as the workers do, until no
    // queue has work left (tasks posted meanwhile run too). Returns the turns taken, 0
    // when nothing was ready.
    std::size_t runReady();

    ~ExecutorPool();
    ExecutorPool(const ExecutorPool&) = delete;
    ExecutorPool& operator=(const ExecutorPool&) = delete;

    // OS threads started so far (never more than the pool's maximum).
    std::size_t workerCount() const;

  private:
    friend class SerialQueue;
    struct State;
    ExecutorPool(std::size_t maxWorkers, bool manual, std::chrono::milliseconds idleEnd);
    // Puts a queue with work on the ready list (it is on the list at most once).
    void schedule(std::shared_ptr<SerialQueue> q);
    static void workerLoop(const std::shared_ptr<State>& state, std::stop_token st);
    // Under the pool's lock, from the worker that ends: takes it off the list.
    static void endIdleWorker(State& state);

    // Workers share this rather than the pool, so the last reference to a private pool
    // may be dropped by one of its own tasks without the worker touching a freed pool.
    std::shared_ptr<State> state_;
};

// Runs posted tasks one at a time, in posting order, on the pool's workers.
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
  public:
    static std::shared_ptr<SerialQueue> create(
        std::shared_ptr<ExecutorPool> pool = ExecutorPool::shared());

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Queues fn to run after every task posted before it. Never runs fn inside this call,
    // even from a task of this same queue. Returns false (fn dropped) once stopped.
    // An exception escaping fn is caught and written to stderr; the queue goes on.
    bool post(std::function<void()> fn);

    // Stops accepting new tasks. Returns at once, also from inside a running task; tasks
    // already queued still run, in order.
    void stop();
    // Also drops the tasks not yet started. A running task is not waited for.
    void stopAndDiscard();

    bool accepting() const;
    // True while the calling thread is running a task of this queue.
    bool isCurrent() const;
    // Tasks queued and not yet started.
    std::size_t pending() const;

  private:
    friend class ExecutorPool;
    explicit SerialQueue(std::shared_ptr<ExecutorPool> pool);
    // Runs the oldest task; the pool calls it for a queue on its ready list.
    void runOne();

    const std::shared_ptr<ExecutorPool> pool_;
    mutable std::mutex queueMu_;
    // A list holds nothing while empty: a connection's queues outlive it in its record
    // (std::deque keeps a block of 512 bytes even when empty).
    std::list<std::function<void()>> tasks_;
    bool accepting_ = true;
    bool scheduled_ = false;  // on the pool's ready list or running a task
};

}  // namespace rtc
