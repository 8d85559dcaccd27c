// varnel live on a SoapySDR device: the simulated varnelsim module, loaded
// by the real SoapySDR library. Start-up, rows and words of its pile-up, the
// commands that retune and reconfigure it, every failure told once, and the
// recovery after an unplug. The library loads no module of the machine
// (SOAPY_SDR_ROOT names an empty folder), only ours.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "tests/e2e/live_program.h"

namespace varnel {
namespace {

using namespace test;
namespace fs = std::filesystem;

const fs::path MODULE_DIR = VARNEL_SOAPY_MODULE_DIR;
const std::string SIM = "Varnel sim VS0001";

bool is_ready_cfg(const Json& j) {
    return j.value("ready", false);
}

// The SoapySDR environment of a child: our module only.
std::vector<std::pair<std::string, std::string>> soapy_env(const TempDir& root,
                                                           const fs::path& modules = MODULE_DIR) {
    return {{"SOAPY_SDR_ROOT", root.path().string()}, {"SOAPY_SDR_PLUGIN_PATH", modules.string()}};
}

// Runs a command line with the given environment; its standard output.
std::string run_output(const std::string& command,
                       const std::vector<std::pair<std::string, std::string>>& env) {
    EnvVars vars;
    for (const auto& [k, v] : env) vars.set(k, v);
    std::string out;
    if (FILE* f = popen((command + " 2>&1").c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        pclose(f);
    }
    return out;
}

TEST(LiveSoapy, ModuleIsFoundByTheSoapySDRToolsAndListedByVarnel) {
    TempDir root("varnel-soapy-root");
#ifndef VARNEL_SANITIZED
    // Debian's SoapySDRUtil is built without the sanitizers, so it cannot load
    // the module of a sanitizer build; the program's own list below still can.
    const std::string find = run_output("SoapySDRUtil --find", soapy_env(root));
    EXPECT_NE(find.find("driver = varnelsim"), std::string::npos) << find;
    EXPECT_NE(find.find("serial = VS0001"), std::string::npos) << find;
#endif

    const std::string list =
        run_output("\"" + varnel_exe()->string() + "\" --soapy-list", soapy_env(root));
    EXPECT_NE(list.find(SIM + "  (--soapy \"driver=varnelsim,serial=VS0001\")"), std::string::npos)
        << list;
    EXPECT_NE(list.find("campionamento: 48 kHz, 96 kHz, 192 kHz, 250 kHz, 500 kHz, 1000 kHz, "
                        "2000 kHz"),
              std::string::npos)
        << list;
}

TEST(LiveSoapy, StartsStreamsRowsAndWordsAndRemembersTheDevice) {
    TempDir root("varnel-soapy-root");
    LiveProgram p;
    // The 20 m pile-up: its DX at 14 025 kHz, 10 kHz below the centre.
    p.start({"--soapy", "driver=varnelsim", "--centro", "14035"}, soapy_env(root));
    p.wait_log("SoapySDR attivo · " + SIM + " · 96.0 kHz · centro 14035.000");
    p.wait_started();

    WsClient ws(p.port());
    Json cfg = wait_json(ws, "cfg", is_ready_cfg);
    EXPECT_EQ(cfg["src"], "soapy");
    EXPECT_EQ(cfg["fs"].get<double>(), 96000.0);
    EXPECT_EQ(cfg["center"].get<double>(), 14035000.0);
    EXPECT_EQ(cfg["rate_sel"], 96000);
    expect_rows_and_words(ws, p, cfg["nbins"].get<std::uint32_t>());

    Json s = p.settings();
    EXPECT_EQ(s.value("soapy", "-"), "driver=varnelsim");
    EXPECT_EQ(s.value("lo", 0LL), 14035000);
    // Automatic gain where the device has it; the fixed gain is not set.
    auto trace = p.trace();
    EXPECT_NE(std::find(trace.begin(), trace.end(), "setGainMode 1"), trace.end());
}

TEST(LiveSoapy, RememberedDeviceOpensWithoutOptionsWithFixedGainAndAntenna) {
    TempDir root("varnel-soapy-root");
    LiveProgram p;
    {
        std::ofstream f(p.prog().dir() / "varnel.json");
        f << R"({"soapy": "driver=varnelsim,agc=0", "guadagno": 80, "antenna": "HF",
                 "campionamento": 192000, "lo": 7015000})";
    }
    p.start({}, soapy_env(root));
    p.wait_log("SoapySDR attivo · " + SIM + " · 192.0 kHz · centro 7015.000");
    auto trace = p.trace();
    // 80 dB is beyond the device's 49.6: it gets its highest.
    EXPECT_NE(std::find(trace.begin(), trace.end(), "setGain 49.600000"), trace.end())
        << p.output();
    EXPECT_NE(std::find(trace.begin(), trace.end(), "setAntenna HF"), trace.end()) << p.output();
}

TEST(LiveSoapy, RetuneRateSwapGuiAndRefusedValues) {
    TempDir root("varnel-soapy-root");
    LiveProgram p;
    p.start({"--soapy", "driver=varnelsim"}, soapy_env(root));
    p.wait_started();
    WsClient ws(p.port());
    wait_json(ws, "cfg", is_ready_cfg);

    ws.send_text(R"({"cmd":"lo","hz":21025000})");
    wait_json(ws, "cfg",
              [](const Json& j) { return is_ready_cfg(j) && j["center"] == 21025000.0; });
    p.wait_log("Centro 21025.000 kHz");
    EXPECT_TRUE(p.wait_settings([](const Json& s) { return s.value("lo", 0LL) == 21025000; }));
    ASSERT_TRUE(next_rows(ws, 15s)) << "rows after the retune";

    ws.send_text(R"({"cmd":"rate","hz":192000})");
    wait_json(ws, "cfg", [](const Json& j) { return is_ready_cfg(j) && j["fs"] == 192000.0; });
    p.wait_log("Campionamento 192.0 kHz");
    EXPECT_TRUE(
        p.wait_settings([](const Json& s) { return s.value("campionamento", 0LL) == 192000; }));

    // Not a rate of the device: the closest it offers (96 kHz is 29 kHz
    // away, 192 kHz 67 kHz), said in a status.
    ws.send_text(R"({"cmd":"rate","hz":125000})");
    wait_status_text(ws,
                     "Il ricevitore non offre 125 kHz: campiono a 96 kHz (offre 48 kHz, 96 kHz, "
                     "192 kHz, 250 kHz, 500 kHz, 1000 kHz, 2000 kHz)");
    wait_json(ws, "cfg", [](const Json& j) { return is_ready_cfg(j) && j["fs"] == 96000.0; });

    // Refused where they are read: nothing changes, a status says why.
    struct Case {
        const char* command;
        const char* text;
    };
    const Case refused[] = {
        {R"({"cmd":"rate","hz":5000000})",
         "Comando rate rifiutato: hz fuori dall'intervallo 48000…3200000 Hz"},
        {R"({"cmd":"rate","hz":true})", "Comando rate rifiutato: hz non è un numero intero"},
        {R"({"cmd":"lo","hz":1e300})", "Comando lo rifiutato: hz non è un numero intero"},
        {R"({"cmd":"rate"})", "Comando rate rifiutato: manca il campo hz"},
        {R"({"cmd":"lo","hz":-5})", "Comando lo rifiutato: hz fuori dall'intervallo 0…40000000 Hz"},
        // not right after the same answer, which would not be sent again
        {R"({"cmd":"lo","hz":null})", "Comando lo rifiutato: hz non è un numero intero"},
    };
    for (const auto& c : refused) {
        ws.send_text(c.command);
        wait_status_text(ws, c.text);
    }
    EXPECT_EQ(p.settings().value("campionamento", 0LL), 125000) << "a refused rate is not kept";
    EXPECT_EQ(p.settings().value("lo", 0LL), 21025000) << "a refused centre is not kept";

    ws.send_text(R"({"cmd":"swap","on":true})");
    wait_json(ws, "cfg", [](const Json& j) { return is_ready_cfg(j) && j["swap"] == true; });
    ws.send_text(R"({"cmd":"gui"})");
    wait_status_text(
        ws, "I ricevitori SoapySDR non hanno una finestra propria: usa i comandi della pagina");
}

// A flood of retunes and DX changes from one page: the receiver's reports
// of its centre are never lost, so the program ends on the last centre asked
// for, and another page keeps getting rows.
TEST(LiveSoapy, AFloodOfLoAndDxEndsOnTheLastCentre) {
    TempDir root("varnel-soapy-root");
    LiveProgram p;
    p.start({"--soapy", "driver=varnelsim", "--centro", "14035"}, soapy_env(root));
    p.wait_started();
    WsClient other(p.port());
    wait_json(other, "cfg", is_ready_cfg);
    WsClient flood(p.port());
    wait_json(flood, "cfg", is_ready_cfg);
    const int n = 5000;
    for (int i = 0; i < n; ++i) {
        flood.send_text(fmt::format(R"({{"cmd":"lo","hz":{}}})", 14035000 + (i % 20) * 1000));
        flood.send_text(fmt::format(R"({{"cmd":"dx","hz":{}}})", 14030000 + i));
    }
    const double last = 14040500;
    flood.send_text(fmt::format(R"({{"cmd":"lo","hz":{}}})", last));
    std::size_t rows = 0;
    for (;;) {
        WsMessage m = other.read(30s);
        if (m.binary) {
            if (m.kind() == 1) rows += parse_rows(m.data).count;
            continue;
        }
        Json j = m.json();
        if (j.value("type", "") == "cfg" && j.value("center", 0.0) == last) break;
    }
    flood.send_text(R"({"cmd":"dx","hz":14041000})");
    wait_json(other, "cfg", [](const Json& j) { return j.value("dx", 0.0) == 14041000.0; });
    std::size_t lost = 0;
    for (const auto& l : p.log_entries())
        if (l.find("perso") != std::string::npos) ++lost;
    std::printf(
        "%d lo and %d dx in a flood: the other page got %zu rows meanwhile, %zu rate "
        "reports lost\n",
        n + 1, n + 1, rows, lost);
    EXPECT_EQ(lost, 0u);
    EXPECT_TRUE(next_rows(other, 15s)) << "rows after the flood";
}

// Each failure is told once, though the device is tried again every 3 s.
TEST(LiveSoapy, EveryFailureIsToldOnceWhileRetrying) {
    struct Case {
        std::string args;
        std::string text;
        bool no_module = false;
    };
    const Case cases[] = {
        {"",
         "Nessun ricevitore SoapySDR trovato: è collegato? Il suo modulo SoapySDR è "
         "installato? (SoapySDRUtil --find)",
         true},
        {"driver=varnelsim,serial=0042",
         "Ricevitore SoapySDR «driver=varnelsim,serial=0042» non trovato: è collegato? "
         "(SoapySDRUtil --find)"},
        {"driver=varnelsim,open=fail",
         "Il ricevitore SoapySDR " + SIM + " non si apre: varnelsim: USB device busy (simulated)"},
        {"driver=varnelsim,stream=fail", "Avvio dello streaming SoapySDR fallito (" + SIM +
                                             "): varnelsim: stream refused (simulated)"},
        {"driver=varnelsim,stall_s=1",
         "Il ricevitore SoapySDR " + SIM + " non manda dati da 4 s: lo riapro"},
    };
    // All at once: each waits for its retries in real time.
    TempDir root("varnel-soapy-root"), empty("varnel-soapy-none");
    std::vector<std::unique_ptr<LiveProgram>> progs;
    for (const auto& c : cases) {
        progs.push_back(std::make_unique<LiveProgram>());
        progs.back()->start({"--soapy", c.args},
                            c.no_module ? soapy_env(root, empty.path()) : soapy_env(root));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        LiveProgram& p = *progs[i];
        const Case& c = cases[i];
        p.wait_log(c.text, 20s);
        // Two diagnostics lines later (3 s apart) the device was tried again
        // at least once (every 3 s).
        const std::string no_data =
            "Nessun dato dal ricevitore · dati: 0.0 k campioni/s · coda 0 · persi 0 · motore ";
        EXPECT_TRUE(poll_until(
            [&] {
                auto e = p.log_entries();
                return std::count_if(e.begin(), e.end(), [&](const std::string& l) {
                           return l.rfind(no_data, 0) == 0;
                       }) >= 3;
            },
            20s, 100ms))
            << p.output();
        EXPECT_EQ(p.log_count(c.text), 1u) << c.args << "\n" << p.output();
    }
}

// A device whose rate lies far beyond what the program takes (a recording
// of 700 MHz played as a receiver) is refused, said once, while the page is
// served and the program's memory stays small.
TEST(LiveSoapy, ADeviceFasterThanTheProgramTakesIsRefusedOnce) {
    TempDir root("varnel-soapy-root"), rec("varnel-soapy-rec");
    // A 16-bit stereo WAV at 700 MHz holding a few samples.
    auto le32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8),
                           static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
    };
    auto le16 = [](std::uint16_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
    };
    const std::uint32_t fs = 700000000;
    const std::string samples(4 * 1024, '\1');
    const std::string fmt_chunk =
        "fmt " + le32(16) + le16(1) + le16(2) + le32(fs) + le32(fs * 4) + le16(4) + le16(16);
    const std::string data = "data" + le32(static_cast<std::uint32_t>(samples.size())) + samples;
    rec.write("fast.wav", "RIFF" +
                              le32(static_cast<std::uint32_t>(4 + fmt_chunk.size() + data.size())) +
                              "WAVE" + fmt_chunk + data);
    LiveProgram p;
    p.start({"--soapy", "driver=varnelsim,file=" + (rec.path() / "fast.wav").string()},
            soapy_env(root));
    const std::string text = "Il ricevitore SoapySDR " + SIM +
                             " campiona a 700000 kHz, oltre i 3200 kHz che Varnel elabora: non lo "
                             "uso";
    p.wait_log(text, 20s);
    p.wait_started();
    EXPECT_EQ(http_get(p.port(), "/").status, 200);
    WsClient ws(p.port());
    EXPECT_FALSE(ws.read().json().value("ready", true)) << "no engine for that rate";
    // Three diagnostics cycles later (the device tried again meanwhile) the
    // refusal is still said once.
    const std::string no_data = "Nessun dato dal ricevitore · ";
    EXPECT_TRUE(poll_until(
        [&] {
            auto e = p.log_entries();
            return std::count_if(e.begin(), e.end(), [&](const std::string& l) {
                       return l.rfind(no_data, 0) == 0;
                   }) >= 3;
        },
        20s, 100ms));
    EXPECT_EQ(p.log_count(text), 1u) << p.output();
}

TEST(LiveSoapy, UnpluggedDeviceIsToldThenFoundAgainAndOverflowsAreCounted) {
    TempDir root("varnel-soapy-root");
    LiveProgram p;
    const std::string args = "driver=varnelsim,unplug_s=3,back_s=4,overflow_every=40";
    p.start({"--soapy", args}, soapy_env(root));
    p.wait_started();
    WsClient ws(p.port());
    wait_json(ws, "cfg", is_ready_cfg);
    ASSERT_TRUE(next_rows(ws, 15s)) << "rows before the unplug";

    wait_status_text(
        ws,
        "Ricevitore SoapySDR " + SIM + " scollegato o in errore (STREAM_ERROR): riprovo ogni 3 s",
        20s);
    // Not there for a while, then back: the stream starts again by itself.
    p.wait_log("Ricevitore SoapySDR «" + args + "» non trovato: è collegato? (SoapySDRUtil --find)",
               20s);
    EXPECT_TRUE(poll_until(
        [&] {
            return p.log_count("SoapySDR attivo · " + SIM + " · 96.0 kHz · centro 21025.000") == 2;
        },
        20s, 100ms))
        << p.output();
    ASSERT_TRUE(next_rows(ws, 15s)) << "rows after the device came back";

    // Overflows go into the diagnostics line, not into a status each.
    EXPECT_TRUE(poll_until(
        [&] {
            for (const auto& l : p.log_entries())
                if (l.find("· overflow ") != std::string::npos &&
                    l.find("· overflow 0") == std::string::npos)
                    return true;
            return false;
        },
        10s, 100ms))
        << p.output();
    for (const auto& l : p.log_entries())
        EXPECT_EQ(l.find("OVERFLOW"), std::string::npos) << "an overflow told on its own: " << l;
}

}  // namespace
}  // namespace varnel
