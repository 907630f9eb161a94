// The frame workers' hand-off: one mutex and one condition variable per worker guard the
// ready and die flags; setting ready under the mutex publishes the frame assignment.
#ifndef SORVANE_LIB_WORKER_H
#define SORVANE_LIB_WORKER_H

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

    // Hands the worker a frame; everything written before this is visible to it.
    void post()
    {
        std::lock_guard<std::mutex> guard(lock_);
        ready_ = true;
        cond_.notify_all();
    }

    void wait_idle()
    {
        std::unique_lock<std::mutex> guard(lock_);
        cond_.wait(guard, [this] { return !ready_ || die_; });
    }

    // Asks the thread to exit and joins it; harmless when it never started.
    void stop()
    {
        if (!active_)
            return;
        {
            std::lock_guard<std::mutex> guard(lock_);
            die_ = true;
            ready_ = false;
            cond_.notify_all();
        }
        thread_.join();
        active_ = false;
    }

  private:
    bool wait_for_work()
    {
        std::unique_lock<std::mutex> guard(lock_);
        cond_.wait(guard, [this] { return ready_ || die_; });
        return !die_;
    }

    void finish()
    {
        std::lock_guard<std::mutex> guard(lock_);
        ready_ = false;
        cond_.notify_all();
    }

    std::thread thread_;
    std::mutex lock_;
    std::condition_variable cond_;
    bool ready_ = false;
    bool die_ = false;
    bool active_ = false;
};

} // namespace sorvane

#endif
