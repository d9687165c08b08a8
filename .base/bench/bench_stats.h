#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

// The nearest-rank percentile (p from 0 to 1) of a set of measurements; 0 for none.
template <class Values>
double percentile(Values values, double p) {
    std::vector<double> v(values.begin(), values.end());
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const auto i = std::min(v.size() - 1, size_t(std::lround(p * double(v.size() - 1))));
    return v[i];
}

template <class Values>
double median(const Values& values) {
    return percentile(values, 0.5);
}
