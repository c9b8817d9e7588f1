#pragma once

#include "UpnpCallGuard.h"

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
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
// its size (one answer, or all answers of the budget together) counts as
// given up too, whatever it returned: what it read is not the device's whole
// answer. A given-up call must therefore hold everything it reads or writes
// by value or in shared ownership (never a reference into the caller's
// frame), and must not write to the log, whose buffer may belong to a run
// that has ended. A call is not begun once the time is up, nor when no thread
// can be started for it; that too spends the budget. Once it is spent, run()
// makes no more calls.
class UpnpCallBudget
{
public:
    // Why the budget was spent.
    enum class Outcome {
        NotSpent,
        NotAnswered, // a call was given up when the time was up
        NoTimeLeft,  // a call was not begun: the time was up
        NoThread,    // a call was not begun: no thread could be started for it
        AnswerCut,   // an answer passed UpnpCallGuard::kAnswerLimit
        AnswersCut,  // the answers together passed UpnpCallGuard::kAnswersLimit
    };

    // The time starts now.
    explicit UpnpCallBudget(std::chrono::milliseconds limit);

    UpnpCallBudget(const UpnpCallBudget &) = delete;
    UpnpCallBudget &operator=(const UpnpCallBudget &) = delete;

    // The call's result; nothing when it was not begun or was given up.
    template <typename Call>
    std::optional<std::invoke_result_t<Call>> run(Call call);

    bool spent() const;
    Outcome outcome() const;
    // Once the budget was spent by a cut answer: the device it came from
    // ("address:port").
    const std::string &cutPeer() const;
    // Whether the last call run() was given may have sent a request (false
    // when it was not begun).
    bool requestSent() const;

private:
    void spend(Outcome why);
    // Records why the call of guard was given up.
    void giveUp(const UpnpCallGuard &guard);

    const std::chrono::steady_clock::time_point deadline;
    Outcome spentBy = Outcome::NotSpent;
    std::string cutAnswerPeer;
    std::size_t received = 0;
    bool lastRequestSent = false;
};

template <typename Call>
std::optional<std::invoke_result_t<Call>> UpnpCallBudget::run(Call call)
{
    using Result = std::invoke_result_t<Call>;
    lastRequestSent = false;
    if (spent())
        return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
        spend(Outcome::NoTimeLeft);
        return std::nullopt;
    }
    // The task, with the call's captures and its guard, lives in the thread;
    // the shared state of the future and the guard outlive whichever of the
    // two lets go last.
    const auto guard = std::make_shared<UpnpCallGuard>(received);
    std::packaged_task<Result()> task([guard, call = std::move(call)]() mutable {
        const UpnpCallGuard::Scope scope(*guard);
        return call();
    });
    std::future<Result> answer = task.get_future();
    try {
        std::thread(std::move(task)).detach();
    } catch (const std::system_error &) {
        spend(Outcome::NoThread);
        return std::nullopt;
    }
    const bool ended = answer.wait_until(deadline) == std::future_status::ready;
    if (!ended)
        guard->stop();
    lastRequestSent = guard->requestSent();
    if (ended && guard->cut() == UpnpCallGuard::Cut::None) {
        received = guard->received();
        return answer.get();
    }
    giveUp(*guard);
    return std::nullopt;
}
