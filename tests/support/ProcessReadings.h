#pragma once

// Readings of the calling process from /proc/self, for tests that check what
// a run leaves behind and what it held at its peak.

// The peak resident memory so far, in KiB; -1 when it cannot be read.
long long peakResidentKiB();
// The user and system time of the whole process so far, in milliseconds.
long long cpuMilliseconds();
// The threads of the process; -1 when they cannot be listed.
int threadCount();
// The open descriptors of the process (not counting the one that lists
// them); -1 when they cannot be listed.
int descriptorCount();
