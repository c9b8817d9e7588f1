#pragma once

#include "UpnpCallGuard.h"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

// A time limit shared by blocking miniupnpc calls. miniupnpc waits up to 5 s
// for each read from a device and has no overall limit, and its calls cannot
// be interrupted: run() makes each call on a thread of its own and waits for
// it no longer than the time left. A call still running then is given up:
// its thread is detached, and its guard (UpnpCallGuard) is stopped, so that
// its socket calls fail and it ends within a fraction of a second (or when a
// connection attempt in progress ends). A call whose answer the guard cut for
// its size counts as given up too, whatever it returned: what it read is not
// the device's whole answer. A given-up call must therefore hold everything
// it reads or writes by value or in shared ownership (never a reference into
// the caller's frame), and must not write to the log, whose buffer may
// belong to a run that has ended. Once a call was given up, the budget is
// spent and run() makes no more calls.
class UpnpCallBudget
{
public:
    // The time starts now.
    explicit UpnpCallBudget(std::chrono::milliseconds limit);

    UpnpCallBudget(const UpnpCallBudget &) = delete;
    UpnpCallBudget &operator=(const UpnpCallBudget &) = delete;

    // The call's result; nothing when it was given up or the budget was
    // already spent.
    template <typename Call>
    std::optional<std::invoke_result_t<Call>> run(Call call);

    bool spent() const;
    // Whether the budget was spent by an answer cut for its size, and the
    // device it came from ("address:port").
    bool answerCut() const;
    const std::string &cutPeer() const;

private:
    // Records why the call of guard was given up.
    void giveUp(const UpnpCallGuard &guard);

    const std::chrono::steady_clock::time_point deadline;
    bool givenUp = false;
    bool cutAnswer = false;
    std::string cutAnswerPeer;
};

template <typename Call>
std::optional<std::invoke_result_t<Call>> UpnpCallBudget::run(Call call)
{
    using Result = std::invoke_result_t<Call>;
    if (givenUp)
        return std::nullopt;
    // The task, with the call's captures and its guard, lives in the thread;
    // the shared state of the future and the guard outlive whichever of the
    // two lets go last.
    const auto guard = std::make_shared<UpnpCallGuard>();
    std::packaged_task<Result()> task([guard, call = std::move(call)]() mutable {
        const UpnpCallGuard::Scope scope(*guard);
        return call();
    });
    std::future<Result> answer = task.get_future();
    std::thread(std::move(task)).detach();
    if (answer.wait_until(deadline) == std::future_status::ready && !guard->cut())
        return answer.get();
    guard->stop();
    giveUp(*guard);
    return std::nullopt;
}
