#pragma once

#include <cstdint>
#include <string>

// One insurer as the widget receives it.
struct InsurerRow
{
    std::string name;
    std::string phone;
    std::string logo;
    std::int64_t treatment = 0; // 0 varies by contract, 1 covered, 2 not covered

    bool operator==(const InsurerRow &other) const
    {
        return name == other.name && phone == other.phone && logo == other.logo &&
               treatment == other.treatment;
    }
};
