#include "shell/task_runner.h"

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <thread>

namespace varnok::shell {

struct TaskRunner::Shared {
    std::mutex lock;
    std::condition_variable changed;
    size_t running = 0;
    size_t pending = 0;
    bool stopping = false;
};

TaskRunner::TaskRunner() : m_shared(std::make_shared<Shared>()) {}

TaskRunner::~TaskRunner() {
    {
        std::lock_guard guard(m_shared->lock);
        m_shared->stopping = true;
    }
    m_shared->changed.notify_all();
    // Joined under no lock: a job still running may yet call spawn, which takes it.
    std::vector<Worker> workers;
    {
        std::lock_guard guard(m_workers_lock);
        workers.swap(m_workers);
    }
    for (auto& worker : workers) {
        // The last reference to the shell can go with a job's own captures, on its own thread.
        if (worker.thread.get_id() == std::this_thread::get_id())
            worker.thread.detach();
        else if (worker.thread.joinable())
            worker.thread.join();
    }
}

void TaskRunner::join_ended() {
    // Taken out under the lock and joined after it: a join is a wait on another thread.
    std::vector<Worker> ended;
    {
        std::lock_guard guard(m_workers_lock);
        auto first_ended = std::stable_partition(m_workers.begin(), m_workers.end(),
                                                 [](const Worker& worker) { return !worker.done->load(); });
        std::move(first_ended, m_workers.end(), std::back_inserter(ended));
        m_workers.erase(first_ended, m_workers.end());
    }
    for (auto& worker : ended)
        worker.thread.join();
}

void TaskRunner::spawn(std::function<void()> job, bool counted) {
    join_ended();
    std::lock_guard workers(m_workers_lock);
    {
        std::lock_guard guard(m_shared->lock);
        if (m_shared->stopping)
            return;
        ++m_shared->running;
        if (counted)
            ++m_shared->pending;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    m_workers.push_back({std::thread([shared = m_shared, job = std::move(job), counted, done]() mutable {
                             try {
                                 job();
                             } catch (...) {
                                 // A job's failure must not take the program down; its call is answered by
                                 // the job.
                             }
                             // Its captures (the shell's handle among them) go before it counts as ended.
                             job = nullptr;
                             done->store(true);
                             {
                                 std::lock_guard guard(shared->lock);
                                 --shared->running;
                                 if (counted)
                                     --shared->pending;
                             }
                             shared->changed.notify_all();
                         }),
                         done});
}

size_t TaskRunner::pending() const {
    std::lock_guard guard(m_shared->lock);
    return m_shared->pending;
}

bool TaskRunner::stop(std::chrono::milliseconds bound) {
    bool ended = false;
    {
        std::unique_lock guard(m_shared->lock);
        m_shared->stopping = true;
        m_shared->changed.notify_all();
        ended = m_shared->changed.wait_for(guard, bound, [&] { return m_shared->running == 0; });
    }
    join_ended();
    return ended;
}

void TaskRunner::wait_for_stop() {
    std::unique_lock guard(m_shared->lock);
    m_shared->changed.wait(guard, [&] { return m_shared->stopping; });
}

} // namespace varnok::shell
