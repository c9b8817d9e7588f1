// Feeds arbitrary bytes to the answer check and parse as the poll step would
// receive them. The bytes past the received size are poisoned, so a read
// beyond the datagram is reported even though the receive area is larger.
#include "codec.h"

#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    pcp_set_log_sink(nullptr);
    auto response = std::make_unique<pcp_response>();
    const size_t kept = size < PCP_MAX_MESSAGE ? size : PCP_MAX_MESSAGE;
    std::memcpy(response->datagram, data, kept);
    response->size = static_cast<int>(size < 0x7FFFFFFF ? size : 0x7FFFFFFF);

    ASAN_POISON_MEMORY_REGION(response->datagram + kept, PCP_MAX_MESSAGE - kept);
    pcp_check_response(response.get());
    // Parsed whatever the check said: the parser holds its own ground.
    pcp_parse_response(response.get());
    ASAN_UNPOISON_MEMORY_REGION(response->datagram + kept, PCP_MAX_MESSAGE - kept);
    return 0;
}
