/*
 * Does the timeval arithmetic behind the timers. Sums and differences are worked out field by
 * field and then normalised, and comparison normalises its own copies, so it accepts microseconds
 * out of range. Since zero means no timer, pcp_timer_is_due and pcp_timer_fold test for it before
 * they compare.
 */
#include "timer.h"

struct timeval pcp_timer_now()
{
    struct timeval now = {};
    gettimeofday(&now, nullptr);
    return now;
}

struct timeval pcp_timer_normalized(struct timeval time)
{
    time.tv_sec += time.tv_usec / 1000000;
    time.tv_usec %= 1000000;
    // Division truncates towards zero, so a negative rest borrows a second: 2 s and -300000 us
    // become 1 s and 700000 us.
    if (time.tv_usec < 0) {
        time.tv_usec += 1000000;
        time.tv_sec -= 1;
    }
    return time;
}

int pcp_timer_compare(struct timeval a, struct timeval b)
{
    a = pcp_timer_normalized(a);
    b = pcp_timer_normalized(b);
    if (a.tv_sec != b.tv_sec)
        return a.tv_sec < b.tv_sec ? -1 : 1;
    if (a.tv_usec != b.tv_usec)
        return a.tv_usec < b.tv_usec ? -1 : 1;
    return 0;
}

bool pcp_timer_is_zero(const struct timeval *timer)
{
    return timer->tv_sec == 0 && timer->tv_usec == 0;
}

bool pcp_timer_is_due(const struct timeval *timer, struct timeval now)
{
    return !pcp_timer_is_zero(timer) && pcp_timer_compare(*timer, now) <= 0;
}

struct timeval pcp_timer_add_ms(struct timeval time, int64_t milliseconds)
{
    time.tv_sec += milliseconds / 1000;
    // 2500 ms added to 10.6 s give 12 s and 1100000 us, normalised to 13.1 s.
    time.tv_usec += (milliseconds % 1000) * 1000;
    return pcp_timer_normalized(time);
}

struct timeval pcp_timer_remaining(struct timeval later, struct timeval earlier)
{
    struct timeval zero = {};
    if (pcp_timer_compare(later, earlier) <= 0)
        return zero;
    later = pcp_timer_normalized(later);
    earlier = pcp_timer_normalized(earlier);
    struct timeval difference;
    difference.tv_sec = later.tv_sec - earlier.tv_sec;
    // May be negative: 5.2 s less 3.9 s gives 2 s and -700000 us, normalised to 1.3 s.
    difference.tv_usec = later.tv_usec - earlier.tv_usec;
    return pcp_timer_normalized(difference);
}

int64_t pcp_timer_ms(struct timeval time)
{
    return (int64_t)time.tv_sec * 1000 + time.tv_usec / 1000;
}

void pcp_timer_fold(struct timeval *target, struct timeval remaining)
{
    if (pcp_timer_is_zero(target) || pcp_timer_compare(remaining, *target) < 0)
        *target = remaining;
}

struct timeval pcp_timer_sum(struct timeval a, struct timeval b)
{
    a.tv_sec += b.tv_sec;
    a.tv_usec += b.tv_usec;
    return pcp_timer_normalized(a);
}
