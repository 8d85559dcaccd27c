// varnel-score: how well varnel-batch read a simulated recording, against the
// simulator's ground truth. Prints the counts and, last, one "score:" line.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "tools/score/score.h"

int main(int argc, char** argv) {
    CLI::App app{"Confronta gli eventi di varnel-batch con la verità di varnel-sim",
                 "varnel-score"};
    std::string truth_path, events_path;
    app.add_option("--truth", truth_path, "file JSON della verità (varnel-sim --truth)")
        ->required();
    app.add_option("--events", events_path,
                   "eventi di varnel-batch, un JSON per riga (- per stdin)")
        ->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // CallForHelp derives from ParseError, so it has to be caught first; otherwise asking for
        // help would end with status 2 instead of CLI11's success code.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Called for the message it prints; its own code is dropped so that each usage error ends
        // with 2, apart from the 1 used for failures while reading or scoring.
        app.exit(e);
        return 2;
    }
    using namespace varnel::score;
    try {
        std::ifstream tf(truth_path);
        if (!tf) throw std::runtime_error("non riesco a leggere " + truth_path);
        // With exceptions turned off, a syntax error yields a discarded value, which the next line
        // turns into a message naming the file.
        const auto doc = nlohmann::json::parse(tf, nullptr, false);
        if (doc.is_discarded()) throw std::runtime_error(truth_path + " non è JSON valido");
        const Truth truth = read_truth(doc);

        int skipped = 0;
        std::vector<Event> events;
        if (events_path == "-") {
            events = read_events(std::cin, &skipped);
        } else {
            std::ifstream ef(events_path);
            if (!ef) throw std::runtime_error("non riesco a leggere " + events_path);
            events = read_events(ef, &skipped);
        }
        // Printed before the report so that the "score:" lines stay last on stdout.
        if (skipped) std::printf("righe ignorate: %d\n", skipped);
        std::fputs(report(score(truth, events)).c_str(), stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "varnel-score: %s\n", e.what());
        return 1;
    }
    return 0;
}
