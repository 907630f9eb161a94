// The frame workers' hand-off: every posted worker runs its frame once per post, whether it
// is still watching its flag or asleep, and no worker past the posted ones runs at all.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "worker.h"

namespace
{

struct counting_worker {
    sorvane::worker_sync sync;
    std::atomic<unsigned> runs{0};
};

// Ends the process with a message when a round does not end in time: a worker that is
// never handed its frame keeps the wait from returning.
class watchdog
{
  public:
    explicit watchdog(std::atomic<unsigned> &round) : round_(round), thread_([this] { watch(); }) {}
    ~watchdog()
    {
        stop_.store(true);
        thread_.join();
    }

  private:
    void watch()
    {
        unsigned seen = round_.load();
        auto since = std::chrono::steady_clock::now();
        while (!stop_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (round_.load() != seen) {
                seen = round_.load();
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since > std::chrono::seconds(20)) {
                std::fprintf(stderr, "round %u never ended: a worker was not handed its frame\n",
                             seen);
                std::_Exit(1);
            }
        }
    }
    std::atomic<unsigned> &round_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(WorkerPool, EveryPostedWorkerRunsEachFrameOnce)
{
    constexpr unsigned started = 23, rounds = 600;
    // Counts around the tree's fan-out, and the processors that let workers watch or not.
    const unsigned counts[] = {1, 3, 4, 5, 8, 19, 20, 21, 23};
    for (const unsigned processors : {1u, started}) {
        sorvane::worker_pool pool;
        pool.processors = processors;
        std::unique_ptr<counting_worker[]> workers(new counting_worker[started]);
        bool all = true;
        for (unsigned k = 0; all && k < started; k++) {
            counting_worker &w = workers[k];
            all = w.sync.start(pool, [&w] { w.runs.fetch_add(1); });
        }
        if (!all) {
            sorvane::stop_all(workers.get(), started);
            FAIL() << "a worker thread could not be started";
        }
        std::atomic<unsigned> round{0};
        {
            watchdog dog(round);
            for (const unsigned n : counts) {
                SCOPED_TRACE(testing::Message() << n << " posted, " << processors << " processors");
                unsigned before[started];
                for (unsigned k = 0; k < started; k++)
                    before[k] = workers[k].runs.load();
                for (unsigned r = 0; r < rounds; r++) {
                    sorvane::post_all(pool, workers.get(), n);
                    sorvane::wait_all(pool, workers.get(), n);
                    round.fetch_add(1);
                    // Frames after the workers have gone to sleep, and about when some of
                    // them have and some still watch.
                    const int pause_us[] = {0, 0, 0, 30, 0, 0, 0, 60, 0, 0, 0, 500};
                    if (const int us = pause_us[r % 12])
                        std::this_thread::sleep_for(std::chrono::microseconds(us));
                }
                for (unsigned k = 0; k < started; k++)
                    EXPECT_EQ(workers[k].runs.load() - before[k], k < n ? rounds : 0u)
                        << "worker " << k;
            }
        }
        sorvane::stop_all(workers.get(), started);
    }
}

} // namespace
