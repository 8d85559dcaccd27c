#pragma once
// The ground truth of a simulated recording, as JSON: what was sent, when,
// where, and where each report drew its answer. Only what the recording's
// receiver hears is listed.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "sim/scenario.h"

namespace varnel::sim {

struct Recording {
    double center_hz = 0.0;
    double fs_hz = 0.0;
    double duration_s = 0.0;
    std::uint64_t seed = 0;
};

// Plans the scenario over the recording and describes it. Times are seconds
// from the recording's first sample, frequencies absolute ("fa") and offset
// from the centre ("f"). A transmission's frequency is its mean over its
// length (a drifting station moves during it).
nlohmann::ordered_json truth_json(const ScenarioConfig& cfg, const Recording& rec);

// truth_json written to a file, indented; throws std::runtime_error when the
// file cannot be written.
void write_truth(const std::filesystem::path& path, const ScenarioConfig& cfg,
                 const Recording& rec);

}  // namespace varnel::sim
