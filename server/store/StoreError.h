#pragma once

#include <stdexcept>
#include <string>

// A database failure (unreachable, busy past its time-out, a broken
// statement). Answered as 503 without details; the details are logged.
class StoreError : public std::runtime_error
{
public:
    enum class Kind
    {
        Failure,
        Conflict // a uniqueness rule refused the row
    };
    explicit StoreError(const std::string &message, Kind kind = Kind::Failure)
        : std::runtime_error(message), kind_(kind)
    {
    }
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};
