#pragma once

#include <chrono>
#include <thread>

// Whether the condition holds within the time, checked every 10 ms.
template <typename Condition>
bool holdsWithin(Condition condition, std::chrono::steady_clock::duration limit)
{
    using namespace std::chrono_literals;
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms)) {
        if (condition())
            return true;
    }
    return condition();
}
