/*
 * Lists a fixed set of stations, their levels worked out from SNRs against one noise constant, and
 * adds them to a Band made with that same constant, so the seed changes the noise but not the
 * signals.
 */
#include "sim/demo.h"

namespace varnel::sim {

std::vector<CwStationConfig> demo_stations() {
    const double n = DEMO_NOISE_DBFS_PER_HZ;
    auto station = [n](const char* name, std::vector<std::string> messages, double offset_hz,
                       double wpm, double snr_db, double start_s, double gap_s) {
        CwStationConfig c =
            keyed_station(std::move(messages), offset_hz, wpm, snr_db, start_s, gap_s, n);
        c.name = name;
        return c;
    };
    // The callers sit 1.51 to 3.35 kHz above the DX, and their differing starts and gaps keep
    // shifting how they overlap.
    return {
        station("DX", {"CQ DX UP", "K3LR 5NN", "TU UP", "DL1ABC 5NN", "TU QRZ"}, 800.0, 28.0, 28.0,
                0.5, 4.0),
        station("DL1ABC", {"DL1ABC"}, 2310.0, 24.0, 20.0, 3.1, 4.0),
        station("K3LR", {"K3LR"}, 2870.0, 30.0, 24.0, 3.6, 3.5),
        station("JA1XYZ", {"JA1XYZ"}, 3420.0, 20.0, 14.0, 4.2, 5.0),
        station("OH2BH", {"OH2BH"}, 3730.0, 18.0, 12.0, 5.3, 6.0),
        station("G4ABC/P", {"G4ABC/P"}, 4150.0, 35.0, 17.0, 2.7, 4.5),
    };
}

Band demo_band(double fs_hz, std::uint64_t seed) {
    Band band(fs_hz, DEMO_NOISE_DBFS_PER_HZ, seed);
    for (auto& s : demo_stations()) band.add(std::move(s));
    return band;
}

}  // namespace varnel::sim
