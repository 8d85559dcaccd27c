/*
 * Fills a simulator station's configuration from plain arguments, turning the wanted
 * signal-to-noise ratio into a level.
 */
#pragma once
// A keyed station of the benchmarks' simulated bands, repeating its messages.
#include <string>
#include <utility>
#include <vector>

#include "sim/band.h"

namespace varnel::bench {

inline sim::CwStationConfig keyed_station(std::vector<std::string> messages, double off_hz,
                                          double wpm, double snr_db, double start_s, double gap_s,
                                          double noise_dbfs_hz) {
    sim::CwStationConfig st;
    st.messages = std::move(messages);
    st.offset_hz = off_hz;
    st.wpm = wpm;
    // The level is relative to noise_dbfs_hz, so pass the density the band itself uses or the
    // ratio will not hold.
    st.level_dbfs = sim::level_for_snr(noise_dbfs_hz, snr_db);
    st.start_s = start_s;
    st.gap_s = gap_s;
    st.repeat = true;
    return st;
}

}  // namespace varnel::bench
