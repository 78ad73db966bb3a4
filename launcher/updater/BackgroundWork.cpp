/*
 * Keeps one count of the detached threads that start runs, under a mutex, so that waitForAll can
 * block until it falls back to zero; each thread lowers the count and wakes every waiter once its
 * work returns.
 */
#include "updater/BackgroundWork.h"

#include <QDebug>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace
{
struct Pending
{
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
};

// Never destroyed: a thread may still be signalling its end while the process's exit handlers run.
Pending& pending()
{
    static auto* state = new Pending;
    return *state;
}
} // namespace

bool BackgroundWork::start(std::function<void()> work, const QString& what)
{
    Pending& state = pending();
    {
        const std::lock_guard lock(state.mutex);
        // Raised before the thread exists, so the thread's own decrement can never come first and
        // take the count below zero.
        ++state.running;
    }
    try {
        std::thread([work = std::move(work), &state] {
            work();
            const std::lock_guard lock(state.mutex);
            --state.running;
            state.ended.notify_all();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        {
            const std::lock_guard lock(state.mutex);
            --state.running;
        }
        qDebug().noquote() << "Couldn't start a thread for " + what + ".";
        return false;
    }
}

void BackgroundWork::waitForAll()
{
    Pending& state = pending();
    std::unique_lock lock(state.mutex);
    // Returns at once when nothing runs, and rechecks the count after every wakeup, spurious ones
    // included.
    state.ended.wait(lock, [&state] { return state.running == 0; });
}
