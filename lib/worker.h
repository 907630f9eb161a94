// The frame workers' hand-off: one mutex and one condition variable per worker guard the
// ready and die flags; setting ready under the mutex publishes the frame assignment.
// Frames follow each other within microseconds, so a worker first watches the flag for a
// short while before it sleeps: waking a sleeping thread costs more than a slice takes to
// code. Watching only pays while each worker has a processor to itself; with more workers
// than processors a watching worker takes the processor of one that has work, so they all
// sleep at once. The caller does not spin, as it would take a core from the workers.
#ifndef SORVANE_LIB_WORKER_H
#define SORVANE_LIB_WORKER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

#if __has_include(<pthread.h>)
#include <pthread.h>
#define SORVANE_POSIX_THREADS 1
#endif

namespace sorvane
{

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Looks at done() for up to span; true once it holds. Between looks the processor is
// offered to any thread waiting for it: with a worker on every processor, the thread that
// a watcher waits for (the caller, woken to hand on the next frame; a worker whose slice it
// needs) would otherwise queue behind the watch, as the scheduler lets a running thread
// finish its turn before a woken one. Frames coded at all cores took a third longer so.
template <typename Done> bool watch(std::chrono::microseconds span, Done done)
{
    const auto until = std::chrono::steady_clock::now() + span;
    for (;;) {
        for (int i = 0; i < 64; i++) {
            if (done())
                return true;
            cpu_relax();
        }
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::yield();
    }
}

// How long a waiter watches before it sleeps: about the time a slice takes to code, the
// usual wait for a neighbour's slice or for the next frame.
constexpr std::chrono::microseconds watch_span(50);

// Waits until holds(value of a) and returns that value. A watch for up to span catches work
// that is about to finish; then the thread sleeps until whoever changes a calls notify_all,
// so that a waiter never keeps the thread it waits for from a processor.
template <typename T, typename Holds>
T await(const std::atomic<T> &a, Holds holds, std::chrono::microseconds span)
{
    if (span.count() > 0)
        watch(span, [&] { return holds(a.load(std::memory_order_acquire)); });
    T v = a.load(std::memory_order_acquire);
    while (!holds(v)) {
        a.wait(v, std::memory_order_acquire);
        v = a.load(std::memory_order_acquire);
    }
    return v;
}

// Waits as await does, but watches for as long as a changes within each span: the work it
// counts is being done, so the wait ends soon; a stall of one span means sleep.
template <typename T, typename Holds>
T await_progress(const std::atomic<T> &a, Holds holds, std::chrono::microseconds span)
{
    for (T seen = a.load(std::memory_order_acquire); span.count() > 0 && !holds(seen);) {
        if (!watch(span, [&] { return a.load(std::memory_order_acquire) != seen; }))
            break;
        seen = a.load(std::memory_order_acquire);
    }
    return await(a, holds, std::chrono::microseconds(0));
}

// Processors this process may run on.
unsigned processors_available();

class worker_sync;

// Workers are handed a frame in a tree, each worker arming and waking the next few before
// it starts: waking a sleeping thread costs the waker several microseconds, and a caller
// that woke all of them one after the other was often held off its processor by the ones
// it had woken. Arming goes with waking, as a worker woken before the one it wakes was
// armed would sleep on.
constexpr unsigned wake_fan = 4;

// What the workers of one encoder or decoder share: how many the frame in flight has and
// how many of them have not finished it, against the processors they may run on.
struct worker_pool {
    unsigned processors = 1;
    std::atomic<unsigned> posted{0};
    std::atomic<unsigned> working{0};
    // The posted workers' hand-offs, stride bytes apart, for the wake-up tree; set before
    // they are armed.
    char *syncs = nullptr;
    size_t stride = 0;
    // Arms and then wakes the posted workers [first, first + wake_fan).
    inline void hand_on(unsigned first) const;

    // How long a worker of the frame in flight watches before it sleeps: not at all when
    // the frame has more workers than processors, as a watching worker would then take the
    // processor of one that has work.
    std::chrono::microseconds span() const
    {
        return posted.load(std::memory_order_relaxed) > processors ? std::chrono::microseconds(0)
                                                                   : watch_span;
    }
};

class worker_sync
{
  public:
    // Starts the thread running body(); false when it could not be created.
    template <typename Body> bool start(worker_pool &pool, Body body)
    {
        pool_ = &pool;
        try {
            body_ = body;
        } catch (...) {
            return false;
        }
        if (!launch())
            return false;
        active_ = true;
        return true;
    }

    // Hands the worker a frame; everything written before this is visible to it. A worker
    // that is still watching the flag starts at once; a sleeping one waits for wake().
    void arm()
    {
        std::lock_guard<std::mutex> guard(lock_);
        ready_.store(true, std::memory_order_release);
    }

    // Wakes a sleeping worker once it is armed. Outside the lock, so that the woken thread
    // does not sleep again on the mutex.
    void wake()
    {
        cond_.notify_all();
    }

    void wait_idle()
    {
        std::unique_lock<std::mutex> guard(lock_);
        cond_.wait(guard, [this] { return !ready_.load(std::memory_order_relaxed) || die_; });
    }

    // Asks the thread to exit; harmless when it never started.
    void ask_to_stop()
    {
        if (!active_)
            return;
        std::lock_guard<std::mutex> guard(lock_);
        die_ = true;
        ready_.store(false, std::memory_order_relaxed);
        cond_.notify_all();
    }

    // Asks the thread to exit and joins it; harmless when it never started.
    void stop()
    {
        ask_to_stop();
        if (!active_)
            return;
        join();
        active_ = false;
    }

  private:
    // The thread: a frame's body each time it is handed one, until it is asked to stop.
    void run() noexcept
    {
        std::chrono::microseconds span(0);
        while (wait_for_work(span)) {
            wake_next();
            body_();
            finish(*pool_);
            span = pool_->span();
        }
    }

    // Hands on the frame to this worker's part of the tree: of the workers after the first
    // wake_fan, wake_fan to each.
    void wake_next()
    {
        const worker_pool &pool = *pool_;
        const unsigned k = static_cast<unsigned>((reinterpret_cast<char *>(this) - pool.syncs) /
                                                 static_cast<ptrdiff_t>(pool.stride));
        pool.hand_on(wake_fan * (k + 1));
    }
    bool launch();
    void join();
#if defined(SORVANE_POSIX_THREADS)
    static void *enter(void *self);
#endif

    bool wait_for_work(std::chrono::microseconds span)
    {
        watch(span, [this] { return ready_.load(std::memory_order_acquire); });
        std::unique_lock<std::mutex> guard(lock_);
        cond_.wait(guard, [this] { return ready_.load(std::memory_order_relaxed) || die_; });
        return !die_;
    }

    // The last worker to finish wakes the caller, which so sleeps once per frame.
    void finish(worker_pool &pool)
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            ready_.store(false, std::memory_order_release);
        }
        cond_.notify_all();
        if (pool.working.fetch_sub(1, std::memory_order_acq_rel) == 1)
            pool.working.notify_all();
    }

    std::function<void()> body_;
    worker_pool *pool_ = nullptr;
#if defined(SORVANE_POSIX_THREADS)
    pthread_t thread_{};
#else
    std::thread thread_;
#endif
    std::mutex lock_;
    std::condition_variable cond_;
    std::atomic<bool> ready_{false};
    bool die_ = false;
    bool active_ = false;
};

void worker_pool::hand_on(unsigned first) const
{
    const unsigned n = posted.load(std::memory_order_relaxed);
    const unsigned end = first + wake_fan < n ? first + wake_fan : n;
    const auto sync = [this](unsigned k) -> worker_sync & {
        return *reinterpret_cast<worker_sync *>(syncs + k * stride);
    };
    for (unsigned k = first; k < end; k++)
        sync(k).arm();
    for (unsigned k = first; k < end; k++)
        sync(k).wake();
}

// Hands workers[0..n) a frame: arms the first of the tree and then wakes them, so that the
// ones still watching their flag start at once; each hands it on to its part of the rest.
template <typename Worker> void post_all(worker_pool &pool, Worker *workers, unsigned n)
{
    pool.posted.store(n, std::memory_order_relaxed);
    pool.working.store(n, std::memory_order_relaxed);
    pool.syncs = reinterpret_cast<char *>(&workers[0].sync);
    pool.stride = sizeof(Worker);
    pool.hand_on(0);
}

// Stops workers[0..n): all are asked first, so that they wake and exit together rather than
// each after the one before has been joined.
template <typename Worker> void stop_all(Worker *workers, unsigned n)
{
    for (unsigned k = 0; k < n; k++)
        workers[k].sync.ask_to_stop();
    for (unsigned k = 0; k < n; k++)
        workers[k].sync.stop();
}

// Waits until workers[0..n), posted together, have all finished their frame.
template <typename Worker> void wait_all(worker_pool &pool, Worker *workers, unsigned n)
{
    await(
        pool.working, [](unsigned left) { return left == 0; }, std::chrono::microseconds(0));
    for (unsigned k = 0; k < n; k++)
        workers[k].sync.wait_idle();
}

} // namespace sorvane

#endif
