// Timers of flows and servers: timevals compared with the time of day, zero
// meaning no timer.
#ifndef QUILLMOOR_PCP_TIMER_H
#define QUILLMOOR_PCP_TIMER_H

#include <cstdint>
#include <sys/time.h>

// The time of day (gettimeofday).
struct timeval pcp_timer_now();
// Carries microseconds into seconds so that 0 <= tv_usec < 1000000.
struct timeval pcp_timer_normalized(struct timeval time);
// Negative, zero or positive as a is earlier than, equal to or later than b.
int pcp_timer_compare(struct timeval a, struct timeval b);
bool pcp_timer_is_zero(const struct timeval *timer);
// A timer is due when it is set and not later than now.
bool pcp_timer_is_due(const struct timeval *timer, struct timeval now);
// time + milliseconds.
struct timeval pcp_timer_add_ms(struct timeval time, int64_t milliseconds);
// a + b.
struct timeval pcp_timer_sum(struct timeval a, struct timeval b);
// later - earlier, or zero when later is not later than earlier.
struct timeval pcp_timer_remaining(struct timeval later, struct timeval earlier);
// Whole milliseconds of a remaining time.
int64_t pcp_timer_ms(struct timeval time);
// Folds a remaining time into a target: a zero target (no timer yet) takes it,
// a set target only when it is smaller.
void pcp_timer_fold(struct timeval *target, struct timeval remaining);

#endif
