#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

// A time limit shared by blocking miniupnpc calls. miniupnpc waits up to 5 s
// for each read from a device and has no overall limit, and its calls cannot
// be interrupted: run() makes each call on a thread of its own and waits for
// it no longer than the time left. A call still running then is given up:
// its thread is detached and ends on its own, whenever the device lets it.
// Such a call must therefore hold everything it reads or writes by value or
// in shared ownership (never a reference into the caller's frame), and must
// not write to the log, whose buffer may belong to a run that has ended.
// Once a call was given up, the budget is spent and run() makes no more calls.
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

private:
    const std::chrono::steady_clock::time_point deadline;
    bool givenUp = false;
};

template <typename Call>
std::optional<std::invoke_result_t<Call>> UpnpCallBudget::run(Call call)
{
    using Result = std::invoke_result_t<Call>;
    if (givenUp)
        return std::nullopt;
    // The task, with the call's captures, lives in the thread; the shared
    // state of the future outlives whichever of the two lets go last.
    std::packaged_task<Result()> task(std::move(call));
    std::future<Result> answer = task.get_future();
    std::thread(std::move(task)).detach();
    if (answer.wait_until(deadline) == std::future_status::ready)
        return answer.get();
    givenUp = true;
    return std::nullopt;
}
