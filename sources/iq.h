#pragma once
// IQ blocks and the callbacks through which every source reaches the Hub.
#include <complex>
#include <functional>
#include <string>
#include <vector>

namespace varnel {

// Complex samples, I in the real part and Q in the imaginary part, full scale 1.0.
using IqBlock = std::vector<std::complex<float>>;

// Called for every block, in stream order, never concurrently with itself;
// must return at once.
using OnIq = std::function<void(IqBlock&&)>;
// One status text (a line of Italian); callable from any thread.
using OnStatus = std::function<void(const std::string&)>;
// Live sources: sample rate and centre frequency, Hz.
using OnRate = std::function<void(double fs, double center)>;

}  // namespace varnel
