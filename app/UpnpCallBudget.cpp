#include "UpnpCallBudget.h"

UpnpCallBudget::UpnpCallBudget(std::chrono::milliseconds limit)
    : deadline(std::chrono::steady_clock::now() + limit)
{
}

bool UpnpCallBudget::spent() const
{
    return givenUp;
}
