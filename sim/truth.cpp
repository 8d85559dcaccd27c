/*
 * Rebuilds a recording's plan from its configuration and seed and describes it in JSON, which
 * write_truth then puts on disk. The samples themselves are not consulted, so the result matches a
 * recording when cfg and the seed are the ones it was made with. Planned frequencies are absolute,
 * and the centre is subtracted here for the relative fields.
 */
#include "sim/truth.h"

#include <cmath>
#include <fstream>
#include <stdexcept>

#include "sim/receiver.h"

namespace varnel::sim {
namespace {

// Dividing by a power of ten, not multiplying by its inverse, gives the
// double nearest the decimal, which prints without a tail of digits.
double round_to(double v, double step) {
    // 1.0 / step may miss the whole number by a rounding error, so it is snapped first. Step must
    // be one over an integer: 14025.03217 with step 0.0001 becomes 140250322 / 10000 = 14025.0322,
    // while a step of 10 would make inv zero.
    const double inv = std::nearbyint(1.0 / step);
    return std::nearbyint(v * inv) / inv;
}

}  // namespace

nlohmann::ordered_json truth_json(const ScenarioConfig& cfg, const Recording& rec) {
    using J = nlohmann::ordered_json;
    const Scenario probe(cfg, rec.seed);  // for the DX's call and speed
    const Plan p = plan(cfg, rec.seed, rec.duration_s);
    const double c = rec.center_hz;
    auto hz = [](double v) { return round_to(v, 0.1); };
    auto sec = [](double v) { return round_to(v, 0.001); };

    J doc = J::object();
    doc["preset"] = cfg.name;
    doc["seed"] = rec.seed;
    doc["rate"] = rec.fs_hz;
    doc["centro"] = hz(c);
    doc["duration"] = sec(rec.duration_s);
    doc["noise_dbfs_hz"] = cfg.noise_dbfs_per_hz;
    doc["habit"] = std::string(habit_name(cfg.habit));
    doc["dx_khz"] = round_to(cfg.dx_hz / 1000.0, 0.0001);
    doc["dx"] = J{{"call", probe.dx_call()},
                  {"f", hz(cfg.dx_hz - c)},
                  {"fa", hz(cfg.dx_hz)},
                  {"wpm", round_to(probe.dx_wpm(), 0.1)},
                  {"snr", cfg.dx_snr_db}};

    J txs = J::array();
    for (const auto& t : p.transmissions) {
        if (!in_band(t.voice, c, rec.fs_hz)) continue;
        // A carrier may have an infinite end, which JSON cannot hold. Cutting at the recording's
        // end also limits the mean frequency below to the stretch that was recorded.
        const double end = std::min(t.end_s, rec.duration_s);
        const double f = t.voice.mean_freq(t.start_s, end);
        J j = J::object();
        j["station"] = t.station;
        j["role"] = role_name(t.role);
        j["kind"] = kind_name(t.kind);
        j["call"] = t.call;
        j["text"] = t.text;
        j["start"] = sec(t.start_s);
        j["end"] = sec(end);
        j["f"] = hz(f - c);
        j["fa"] = hz(f);
        j["wpm"] = round_to(t.wpm, 0.1);
        j["snr"] = round_to(t.voice.snr_db, 0.1);
        j["level_dbfs"] = round_to(t.voice.level_dbfs, 0.1);
        j["qsb_db"] = round_to(t.voice.qsb_depth_db, 0.1);
        j["drift_hz"] = round_to(t.voice.wander_hz, 0.1);
        txs.push_back(std::move(j));
    }
    doc["transmissions"] = std::move(txs);

    J overs = J::array();
    for (const auto& o : p.overs) {
        J j = J::object();
        j["start"] = sec(o.start_s);
        j["end"] = sec(o.end_s);
        j["text"] = o.text;
        j["call"] = o.worked;
        j["answer_start"] = sec(o.answer_start_s);
        j["answer_end"] = sec(o.answer_end_s);
        j["answer_f"] = hz(o.answer_hz - c);
        j["answer_fa"] = hz(o.answer_hz);
        j["listen_fa"] = hz(o.listen_hz);
        overs.push_back(std::move(j));
    }
    doc["overs"] = std::move(overs);
    return doc;
}

void write_truth(const std::filesystem::path& path, const ScenarioConfig& cfg,
                 const Recording& rec) {
    // The text is complete before the file is opened, so an exception while planning leaves an
    // existing file untouched.
    const std::string text = truth_json(cfg, rec).dump(1) + "\n";
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    // Closing flushes the buffered bytes, so a full disk may show up only now; the check has to
    // follow it.
    f.close();
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace varnel::sim
