// The frame workers' hand-off: one mutex and one condition variable per worker guard the
// ready and die flags; setting ready under the mutex publishes the frame assignment.
// Frames follow each other within microseconds, so a worker first watches the flag for a
// short while before it sleeps: waking a sleeping thread costs more than a slice takes to
// code. The caller does not spin, as it would take a core from the workers.
#ifndef SORVANE_LIB_WORKER_H
#define SORVANE_LIB_WORKER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace sorvane
{

class worker_sync
{
  public:
    // Starts the thread running body(); false when it could not be created.
    template <typename Body> bool start(Body body)
    {
        try {
            thread_ = std::thread([this, body] {
                while (wait_for_work()) {
                    body();
                    finish();
                }
            });
        } catch (...) {
            return false;
        }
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

    // Asks the thread to exit and joins it; harmless when it never started.
    void stop()
    {
        if (!active_)
            return;
        {
            std::lock_guard<std::mutex> guard(lock_);
            die_ = true;
            ready_.store(false, std::memory_order_relaxed);
            cond_.notify_all();
        }
        thread_.join();
        active_ = false;
    }

  private:
    // Watches done() for about 50 microseconds; true once it holds.
    template <typename Done> static bool spin(Done done)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        for (;;) {
            for (int i = 0; i < 64; i++) {
                if (done())
                    return true;
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            }
            if (std::chrono::steady_clock::now() > until)
                return false;
        }
    }

    bool wait_for_work()
    {
        spin([this] { return ready_.load(std::memory_order_acquire); });
        std::unique_lock<std::mutex> guard(lock_);
        cond_.wait(guard, [this] { return ready_.load(std::memory_order_relaxed) || die_; });
        return !die_;
    }

    void finish()
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            ready_.store(false, std::memory_order_release);
        }
        cond_.notify_all();
    }

    std::thread thread_;
    std::mutex lock_;
    std::condition_variable cond_;
    std::atomic<bool> ready_{false};
    bool die_ = false;
    bool active_ = false;
};

// Arms workers[0..n) and then wakes them: the ones still watching their flag start at once
// instead of after the wake-ups of sleeping ones before them.
template <typename Worker> void post_all(Worker *workers, unsigned n)
{
    for (unsigned k = 0; k < n; k++)
        workers[k].sync.arm();
    for (unsigned k = 0; k < n; k++)
        workers[k].sync.wake();
}

} // namespace sorvane

#endif
