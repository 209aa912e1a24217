#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

using Samples = std::vector<double>;

inline double percentile(Samples samples, double fraction)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    const size_t index =
        std::min(samples.size() - 1, size_t(fraction * (samples.size() - 1) + 0.5));
    return samples[index];
}

// One table row: the widget's median, 95th percentile and worst, the floor's
// median and 95th percentile, and the ratio of the two 95th percentiles.
inline void printRow(const char *what, int rows, const char *label, const Samples &widget,
                     const Samples &floor)
{
    const double widgetP95 = percentile(widget, 0.95);
    const double floorP95 = percentile(floor, 0.95);
    std::printf("| %s | %d | %s | %zu | %.3f | %.3f | %.3f | %.3f | %.3f | %.1fx |\n", what, rows,
                label, widget.size(), percentile(widget, 0.5), widgetP95, percentile(widget, 1.0),
                percentile(floor, 0.5), floorP95, floorP95 > 0 ? widgetP95 / floorP95 : 0.0);
}
