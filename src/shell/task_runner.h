#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace varnok::shell {

// The task runner: a thread per job, each owned and joined. Jobs block on the network or a socket for
// long stretches, so a fixed pool could be starved by one of them.
class TaskRunner {
  public:
    TaskRunner();
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Starts the job on its own thread; once stopping, the job is dropped unrun. Any thread.
    void spawn(std::function<void()> job, bool counted);
    // Counted jobs not yet ended.
    size_t pending() const;
    // Takes no more jobs, wakes the jobs waiting for the stop, waits up to `bound` for the running ones
    // and joins every one that ended. True when none is left running.
    bool stop(std::chrono::milliseconds bound);
    // Blocks the calling job until the runner stops.
    void wait_for_stop();

  private:
    struct Shared;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Joins the jobs that have ended. Takes the workers' lock; call it under none.
    void join_ended();

    std::shared_ptr<Shared> m_shared;
    std::mutex m_workers_lock;
    std::vector<Worker> m_workers;
};

} // namespace varnok::shell
