/*
 * Turns the command line into an Args value or an exit status, and completes the frequencies by
 * asking for them. parse_args binds the options to locals and copies most of them into optional
 * fields only if they were given, so absence stays visible to the caller. ask_frequencies may then
 * fill in centro and dx, relying on read_answer to tell an empty answer from an unusable one.
 */
#include "app/cli.h"

#include <charconv>
#include <cmath>
#include <istream>
#include <ostream>

#include <CLI/CLI.hpp>

#include "rig/rigctl.h"

namespace varnel {

std::variant<Args, int> parse_args(int argc, const char* const* argv, std::ostream& out,
                                   std::ostream& err) {
    Args a;
    CLI::App app{"Varnel - pile-up in split con il Perseus", "varnel"};
    std::string file;
    double centro = 0, dx = 0;
    std::string cartella;
    app.add_option("file", file, "registrazione IQ .wav da riprodurre");
    auto* o_centro =
        app.add_option("--centro", centro, "frequenza centrale della registrazione (kHz)");
    auto* o_dx = app.add_option("--dx", dx, "frequenza del DX (kHz)");
    app.add_option("--porta", a.porta)->check(CLI::Range(0, 65535));
    auto* o_cart =
        app.add_option("--cartella", cartella,
                       "cartella con perseususb.dll e i file .sbs (es. quella di CW Skimmer)");
    app.add_flag("--extio", a.extio, "usa ExtIO_perseus.dll invece del driver diretto");
    std::string soapy;
    auto* o_soapy = app.add_option("--soapy", soapy,
                                   "ricevitore SoapySDR, es. driver=airspyhf o "
                                   "\"driver=rtlsdr,serial=0001\" (\"\" = il primo trovato)");
    app.add_flag("--soapy-list", a.soapy_list,
                 "elenca i ricevitori SoapySDR trovati, con i loro campionamenti, ed esce");
    app.add_flag("--no-browser", a.no_browser);
    std::string rig;
    auto* o_rig = app.add_option("--rig", rig,
                                 "radio da comandare con rigctld, host:porta (es. 127.0.0.1:4532)")
                      ->check(
                          [](const std::string& v) -> std::string {
                              // CLI11 takes a non-empty string from a check as the error text, so
                              // a parse failure ends as a usage error with status 2. The parsed
                              // address is dropped; a.rig keeps the text as typed.
                              try {
                                  parse_rig_address(v);
                                  return {};
                              } catch (const std::exception& e) {
                                  return e.what();
                              }
                          },
                          "HOST:PORTA");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return 0;
    } catch (const CLI::ParseError& e) {
        err << app.help() << "varnel: errore: " << e.what() << "\n";
        return 2;
    }
    if (!file.empty()) a.file = file;
    // The count, not the value, decides: --centro 0 is stored as 0, while leaving it out stores
    // nothing.
    if (o_centro->count()) a.centro = centro;
    if (o_dx->count()) a.dx = dx;
    if (o_cart->count()) a.cartella = cartella;
    if (o_soapy->count()) a.soapy = soapy;
    if (o_rig->count()) a.rig = rig;
    return a;
}

Answer read_answer(const std::string& line) {
    auto b = line.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {true, std::nullopt};
    auto e = line.find_last_not_of(" \t\r\n");
    std::string s = line.substr(b, e - b + 1);
    for (char& c : s)
        if (c == ',') c = '.';
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be consumed: "18085,5" reads as 18085.5, but "18.085,5" becomes
    // "18.085.5" and is refused at the second point. from_chars also accepts "inf" and "nan",
    // hence the finite test.
    if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return {};
    return {true, v};
}

void ask_frequencies(Args& args, std::istream& in, std::ostream& out) {
    std::string line;
    out << "Frequenza centrale della registrazione in kHz (es. 18085): " << std::flush;
    // End of input or a non-number here leaves args untouched; at the second question it keeps the
    // centre just entered.
    if (!std::getline(in, line)) return;
    Answer c = read_answer(line);
    if (!c.valid) return;
    args.centro = c.khz;

    out << "Frequenza del DX in kHz (invio = uguale al centro): " << std::flush;
    if (!std::getline(in, line)) return;
    Answer d = read_answer(line);
    if (!d.valid) return;
    // An empty DX answer takes the centre, which may itself be empty, and then dx is left without
    // a value.
    args.dx = d.khz ? d.khz : c.khz;
}

}  // namespace varnel
