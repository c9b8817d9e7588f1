/*
 * Takes processor time from getrusage and the other readings from /proc/self, where threads and
 * descriptors are counted as directory entries.
 */
#include "ProcessReadings.h"

#include <dirent.h>
#include <sys/resource.h>

#include <fstream>
#include <string>

namespace {

// The entries of a directory, "." and ".." aside; -1 when it cannot be read.
int entries(const char *directory)
{
    DIR *listing = opendir(directory);
    if (!listing)
        return -1;
    int count = 0;
    while (const dirent *entry = readdir(listing))
        count += entry->d_name[0] != '.';
    closedir(listing);
    return count;
}

} // namespace

long long cpuMilliseconds()
{
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    // Microseconds are summed before the division, so 600 user and 600 system make 1 ms, not 0.
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000LL
           + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

long long peakResidentKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // stoll skips the blanks after the label and stops at the unit behind the number.
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoll(line.substr(6));
    }
    return -1;
}

int threadCount()
{
    return entries("/proc/self/task");
}

int descriptorCount()
{
    const int count = entries("/proc/self/fd");
    return count < 0 ? count : count - 1; // the listing's own
}
