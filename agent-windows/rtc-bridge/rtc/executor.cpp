#include "rtc/executor.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/memory.h"
#include "platform/thread_name.h"

namespace rtc {

namespace {
// The queue whose task the current thread is running, for isCurrent().
thread_local const SerialQueue* tCurrentQueue = nullptr;
}  // namespace

struct ExecutorPool::State {
    State(std::size_t max, bool manual, std::chrono::milliseconds idleEnd)
        : maxWorkers(max), manual(manual), idleEnd(idleEnd) {}
    const std::size_t maxWorkers;
    const bool manual;  // no workers: runReady() runs the tasks
    const std::chrono::milliseconds idleEnd;
    std::mutex poolMu;
    std::condition_variable_any readyCv;
    std::deque<std::shared_ptr<SerialQueue>> ready;
    std::size_t idle = 0;
    bool stopping = false;
    std::vector<std::jthread> workers;
};

ExecutorPool::ExecutorPool(std::size_t maxWorkers, bool manual,
                           std::chrono::milliseconds idleEnd)
    : state_(std::make_shared<State>(maxWorkers == 0 ? 1 : maxWorkers, manual, idleEnd)) {}

std::shared_ptr<ExecutorPool> ExecutorPool::shared() {
    // Deliberately leaked (see the header): a static shared_ptr would join at exit.
    static auto* pool =
        new std::shared_ptr<ExecutorPool>(
            new ExecutorPool(kMaxSharedWorkers, false, kWorkerIdleEnd));
    return *pool;
}

std::shared_ptr<ExecutorPool> ExecutorPool::create(std::size_t maxWorkers,
                                                   std::chrono::milliseconds idleEnd) {
    return std::shared_ptr<ExecutorPool>(new ExecutorPool(maxWorkers, false, idleEnd));
}

std::shared_ptr<ExecutorPool> ExecutorPool::createManual() {
    return std::shared_ptr<ExecutorPool>(new ExecutorPool(0, true, kWorkerIdleEnd));
}

std::size_t ExecutorPool::runReady() {
    if (!state_->manual) return 0;
    std::size_t ran = 0;
    for (;;) {
        std::shared_ptr<SerialQueue> q;
        {
            std::lock_guard lk(state_->poolMu);
            if (state_->stopping || state_->ready.empty()) return ran;
            q = std::move(state_->ready.front());
            state_->ready.pop_front();
        }
        // A queue with more work puts itself back at the end of the ready list.
        q->runOne();
        ++ran;
    }
}

ExecutorPool::~ExecutorPool() {
    std::vector<std::jthread> workers;
    std::deque<std::shared_ptr<SerialQueue>> dropped;
    {
        std::lock_guard lk(state_->poolMu);
        state_->stopping = true;
        workers.swap(state_->workers);
        dropped.swap(state_->ready);
    }
    state_->readyCv.notify_all();
    for (auto& w : workers) {
        w.request_stop();
        // A task of this pool may drop the last reference to it; a worker cannot join
        // itself, so that one is let go and ends on its own (it holds only the state).
        if (w.get_id() == std::this_thread::get_id()) w.detach();
    }
    // The remaining jthreads join here, after the lock is released.
}

void ExecutorPool::endIdleWorker(State& state) {
    std::jthread self;
    const auto me = std::this_thread::get_id();
    for (auto it = state.workers.begin(); it != state.workers.end(); ++it) {
        if (it->get_id() == me) {
            self = std::move(*it);
            state.workers.erase(it);
            break;
        }
    }
    // The blocks this thread's allocator cache holds are freed as the thread ends, after
    // its last line of code: a thread of its own waits for that, then gives the heap's
    // free pages back.
    try {
        std::thread([self = std::move(self)]() mutable {
            if (self.joinable()) self.join();
            platform::returnFreeMemory();
        }).detach();
    } catch (const std::system_error&) {
        // No thread for it: this one ends all the same, its pages go at the next trim.
        if (self.joinable()) self.detach();
    }
}

std::size_t ExecutorPool::workerCount() const {
    std::lock_guard lk(state_->poolMu);
    return state_->workers.size();
}

void ExecutorPool::schedule(std::shared_ptr<SerialQueue> q) {
    std::lock_guard lk(state_->poolMu);
    if (state_->stopping) return;
    state_->ready.push_back(std::move(q));
    if (state_->manual) return;  // runReady() takes it
    // Grow only when no worker is free to take it: a blocked handler must not stall
    // every other queue, but an idle pool must not keep starting threads.
    if (state_->idle < state_->ready.size() && state_->workers.size() < state_->maxWorkers) {
        auto st = state_;
        ++state_->idle;  // counted as free from its start, so a burst starts one, not many
        state_->workers.emplace_back([st](std::stop_token tok) { workerLoop(st, tok); });
    } else {
        state_->readyCv.notify_one();
    }
}

void ExecutorPool::workerLoop(const std::shared_ptr<State>& state, std::stop_token st) {
    // Named so that a thread listing shows the pool's size apart from the connections'
    // own threads: the pool grows on demand up to its bound.
    platform::setThreadName(kWorkerThreadName);
    for (;;) {
        std::shared_ptr<SerialQueue> q;
        {
            std::unique_lock lk(state->poolMu);
            const bool woken = state->readyCv.wait_for(lk, st, state->idleEnd, [&] {
                return !state->ready.empty() || state->stopping;
            });
            if (st.stop_requested() || state->stopping) return;
            if (!woken) {
                // Idle for long enough: this worker ends. Decided under the lock, so a
                // queue scheduled from now on sees one idle worker fewer and starts one.
                --state->idle;
                endIdleWorker(*state);
                return;
            }
            q = std::move(state->ready.front());
            state->ready.pop_front();
            --state->idle;
        }
        q->runOne();
        q.reset();
        std::lock_guard lk(state->poolMu);
        ++state->idle;
    }
}

std::shared_ptr<SerialQueue> SerialQueue::create(std::shared_ptr<ExecutorPool> pool) {
    return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(pool)));
}

SerialQueue::SerialQueue(std::shared_ptr<ExecutorPool> pool) : pool_(std::move(pool)) {}

bool SerialQueue::post(std::function<void()> fn) {
    {
        std::lock_guard lk(queueMu_);
        if (!accepting_) return false;
        tasks_.push_back(std::move(fn));
        if (scheduled_) return true;
        scheduled_ = true;
    }
    pool_->schedule(shared_from_this());
    return true;
}

void SerialQueue::stop() {
    std::lock_guard lk(queueMu_);
    accepting_ = false;
}

void SerialQueue::stopAndDiscard() {
    std::list<std::function<void()>> dropped;
    {
        std::lock_guard lk(queueMu_);
        accepting_ = false;
        dropped.swap(tasks_);
    }
    // Captures of the dropped tasks are released here, outside the lock.
}

bool SerialQueue::accepting() const {
    std::lock_guard lk(queueMu_);
    return accepting_;
}

bool SerialQueue::isCurrent() const {
    return tCurrentQueue == this;
}

std::size_t SerialQueue::pending() const {
    std::lock_guard lk(queueMu_);
    return tasks_.size();
}

void SerialQueue::runOne() {
    std::function<void()> fn;
    {
        std::lock_guard lk(queueMu_);
        if (tasks_.empty()) {
            scheduled_ = false;
            return;
        }
        fn = std::move(tasks_.front());
        tasks_.pop_front();
    }
    const SerialQueue* outer = tCurrentQueue;
    tCurrentQueue = this;
    try {
        fn();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rtc: a queued task threw: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "rtc: a queued task threw\n");
    }
    fn = nullptr;  // release the task's captures before the next one runs
    tCurrentQueue = outer;
    bool more;
    {
        std::lock_guard lk(queueMu_);
        more = !tasks_.empty();
        if (!more) scheduled_ = false;
    }
    // One task per turn, then back of the line: a busy queue cannot starve the others.
    if (more) pool_->schedule(shared_from_this());
}

}  // namespace rtc
