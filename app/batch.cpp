// varnel-batch: runs one Engine over a recording as fast as the machine
// allows and prints every word and listen mark as one JSON object per line,
// then the pile-up reading: a checked mark per report over as it is decided,
// where the DX should listen next each time that changes and, at the end,
// every station the callers list showed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "dsp/engine.h"
#include "dsp/pattern.h"
#include "dsp/pile.h"
#include "dsp/rounding.h"
#include "platform/platform.h"
#include "sources/wav_file.h"
#include "web/json.h"

using namespace varnel;

namespace {

void write_le(std::ofstream& f, const void* p, std::size_t n) {
    // The file formats are little-endian, as is every platform we build for.
    f.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
}

}  // namespace

// Opens the recording first, because its rate and centre are needed to build the engine, then
// starts playback and waits for the end report. The products are handled in the block callback on
// the playback thread; main touches the shared locals again only once that thread is joined. Exit
// status is 0 on success, 1 on a run failure and 2 on bad arguments.
int main(int argc, char** argv) {
    CLI::App app{"Varnel - analisi di una registrazione IQ fuori linea", "varnel-batch"};
    std::string file, rows_path, audio_path;
    double centro = 0, dx = 0, sens = 5.0, filtro = 500.0;
    std::vector<double> up;
    app.add_option("file", file, "registrazione IQ .wav")->required();
    auto* o_centro = app.add_option("--centro", centro, "frequenza centrale (kHz)");
    auto* o_dx = app.add_option("--dx", dx, "frequenza del DX (kHz)");
    app.add_option("--sensibilita", sens, "sensibilità del rivelatore (default 5.0)");
    app.add_option("--filtro", filtro, "larghezza del filtro audio del DX (Hz, default 500)");
    app.add_option("--up", up, "finestra di ascolto sopra il DX (kHz): LO HI")->expected(2);
    app.add_option("--rows", rows_path, "file delle righe: per riga tempo float64 e livelli");
    app.add_option("--audio", audio_path, "file dell'audio del DX: int16 little-endian");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::ParseError& e) {
        std::cerr << app.help() << "varnel-batch: errore: " << e.what() << "\n";
        return 2;
    }

    // Guards done and end_text, which the end callback sets and main waits for.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::string end_text;
    std::unique_ptr<Engine> engine;
    std::ofstream rows_out, audio_out;
    double center = 0.0;
    double total_s = 0.0, fed_s = 0.0;
    bool show_progress = platform::stderr_is_terminal();
    auto wall0 = std::chrono::steady_clock::now();
    auto last_progress = wall0;

    PileReader pile;
    pile.keep_retired = true;
    ListeningPattern pattern;
    std::optional<ListenPrediction> said;  // the prediction last written
    double dx_abs = 0.0;

    // Handles what the engine made of one block. The Products come by value because the absolute
    // frequencies are filled in below before the pile reader gets the events.
    auto emit = [&](Products p) {
        for (const auto& r : p.rows) {
            if (!rows_out.is_open()) break;
            // A row is its time followed directly by its levels, with no header or length between
            // rows, so a reader of the file must know the row width.
            write_le(rows_out, &r.t, sizeof r.t);
            write_le(rows_out, r.levels.data(), r.levels.size());
        }
        for (const auto& a : p.audio)
            if (audio_out.is_open()) write_le(audio_out, a.data(), a.size() * sizeof(std::int16_t));
        // Gathers the lines of this block so that they go out in one write.
        std::string out;
        for (const auto& w : p.words) {
            Json j = Json::object();
            j["k"] = "w";
            j["t"] = w.t;
            j["f"] = w.f;
            // Event frequencies are offsets from the centre: with center 7025000 and f -1200.5 the
            // record carries 7023799.5.
            j["fa"] = round_decimals(center + w.f, 1);
            j["w"] = w.w;
            j["dx"] = w.dx;
            out += dump_wire(j) + "\n";
        }
        for (const auto& l : p.listen) {
            Json j = Json::object();
            j["k"] = "l";
            j["t"] = l.t;
            j["f"] = l.f;
            j["fa"] = round_decimals(center + l.f, 1);
            out += dump_wire(j) + "\n";
        }
        for (auto& w : p.words) w.fa = round_decimals(center + w.f, 1);
        for (auto& l : p.listen) l.fa = round_decimals(center + l.f, 1);
        // The order matters from here: the pile reader takes the events, its new marks go into the
        // pattern, and only then is the pattern judged, so the prediction counts the marks of this
        // same block.
        pile.feed(p.words, p.traits, p.listen,
                  {engine->t(), center, dx_abs, engine->up_lo, engine->up_hi, engine->binhz});
        for (const auto& mark : pile.take_marks()) {
            pattern.add(mark);
            Json j = Json::object();
            j["k"] = "c";
            j["t"] = mark.t;
            j["f"] = mark.f;
            j["fa"] = mark.fa;
            j["call"] = mark.call ? Json(*mark.call) : Json(nullptr);
            j["from"] = std::string(mark_from_name(mark.from));
            out += dump_wire(j) + "\n";
        }
        // A "p" record each time the prediction changes, null members when
        // there is none any more.
        const std::optional<ListenPrediction>& next = pattern.judge(engine->t()).next;
        // Both sides start empty, so nothing is written until a first prediction exists; after
        // that only a difference from the last one written gives a record.
        if (next != said) {
            said = next;
            Json j = Json::object();
            j["k"] = "p";
            j["t"] = round_decimals(engine->t(), 2);
            j["fa"] = next ? Json(next->fa) : Json(nullptr);
            j["lo"] = next ? Json(next->lo) : Json(nullptr);
            j["hi"] = next ? Json(next->hi) : Json(nullptr);
            out += dump_wire(j) + "\n";
        }
        // Flushed per block, so a program reading the pipe sees the lines while the run is still
        // going.
        if (!out.empty()) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            std::fflush(stdout);
        }
    };

    // Declared after everything its callbacks capture by reference, so on an early return it is
    // destroyed first, while those locals still exist.
    std::unique_ptr<WavFile> wav;
    try {
        wav = std::make_unique<WavFile>(
            file, o_centro->count() ? centro * 1000.0 : 0.0,
            [&](IqBlock&& b) {
                // The engine pointer is still null when this callback is created; that holds only
                // because start() is called after the engine is built.
                engine->feed(b);
                emit(engine->take());
                // Samples divided by the rate give seconds of recording: 96000 samples at 192000
                // Hz add 0.5 s.
                fed_s += static_cast<double>(b.size()) / engine->fs;
                if (show_progress) {
                    auto now = std::chrono::steady_clock::now();
                    // Redraws the percentage at most about four times a second, whatever the block
                    // rate.
                    if (now - last_progress > std::chrono::milliseconds(250)) {
                        last_progress = now;
                        std::fprintf(stderr, "\r%.0f%% (%.0f s su %.0f s)", 100.0 * fed_s / total_s,
                                     fed_s, total_s);
                    }
                }
            },
            [&](const std::string& text) {
                std::lock_guard<std::mutex> g(m);
                done = true;
                end_text = text;
                cv.notify_all();
            },
            /*loop=*/false, /*speed=*/1e12);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    center = wav->center;
    total_s = wav->duration;
    // Without a DX, or with 0, the centre stands in and the engine gets offset 0. With --dx 7005
    // and a centre of 7025000 Hz the offset is -20000 Hz.
    dx_abs = o_dx->count() && dx != 0 ? dx * 1000.0 : center;
    // Whatever the engine refuses ends the tool with its reason, never an abort.
    try {
        engine = std::make_unique<Engine>(wav->fs, dx_abs - center);
        if (up.size() == 2) {
            // The two limits may come in either order: --up 2 1 gives 1000 and 2000 Hz above the
            // DX.
            engine->up_lo = std::min(up[0], up[1]) * 1000.0;
            engine->up_hi = std::max(up[0], up[1]) * 1000.0;
        }
        engine->set_bw(filtro);
        engine->min_snr = sens;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    // The output files are opened, and so truncated, only after the recording and the engine
    // settings were accepted; a refusal up to here leaves earlier results intact.
    if (!rows_path.empty()) {
        rows_out.open(rows_path, std::ios::binary | std::ios::trunc);
        if (!rows_out) {
            std::cerr << "Non riesco a scrivere " << rows_path << "\n";
            return 1;
        }
    }
    if (!audio_path.empty()) {
        audio_out.open(audio_path, std::ios::binary | std::ios::trunc);
        if (!audio_out) {
            std::cerr << "Non riesco a scrivere " << audio_path << "\n";
            return 1;
        }
    }

    wav->start();
    {
        std::unique_lock<std::mutex> g(m);
        // The predicate covers a recording that ends before this wait begins, as well as spurious
        // wakeups.
        cv.wait(g, [&] { return done; });
    }
    // After this no callback can run, so fed_s, end_text and pile are read below without the lock.
    wav.reset();  // joins the playback thread
    // Counted from before the recording was opened, so the time includes building the engine.
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    if (show_progress) std::fputs("\r\033[K", stderr);
    // A normal end is recognised by this exact text, which must match what the end callback
    // receives; any other text is printed as the error, and the station records are not written.
    if (end_text != "Fine della registrazione") {
        std::cerr << end_text << "\n";
        return 1;
    }
    {
        std::string out;
        for (const Caller& c : pile.ever_listed()) {
            Json j = Json::object();
            j["k"] = "s";
            j["call"] = c.call;
            j["fa"] = c.fa;
            j["n"] = c.reads;
            j["t0"] = round_decimals(c.first_s, 2);
            j["t1"] = round_decimals(c.last_s, 2);
            j["wpm"] = c.wpm;
            j["snr"] = c.snr_db;
            j["worked"] = c.worked;
            out += dump_wire(j) + "\n";
        }
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }
    // The summary goes to stderr so that stdout holds nothing but JSON lines. For example, 600 s
    // of IQ in 12 s reads 50.0x.
    std::cerr << fmt::format("{:.1f} s di IQ elaborati in {:.2f} s: {:.1f}x tempo reale\n", fed_s,
                             wall, wall > 0 ? fed_s / wall : 0.0);
    return 0;
}
