#pragma once

#include <iostream>
#include <sstream>
#include <string>

// Redirects std::clog into a string for the lifetime of the object (also
// used by the tests in tests/app).
class CapturedLog
{
public:
    CapturedLog() : saved(std::clog.rdbuf(text.rdbuf())) {}
    ~CapturedLog() { std::clog.rdbuf(saved); }

    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::string Text() const { return text.str(); }
    std::streambuf* Buffer() { return text.rdbuf(); }

    int Count(const std::string& needle) const
    {
        const std::string all = text.str();
        int count = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size()))
            ++count;
        return count;
    }

    bool Has(const std::string& needle) const { return Count(needle) > 0; }

private:
    std::stringstream text;
    std::streambuf* saved;
};
