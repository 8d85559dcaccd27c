#pragma once
// The Hub joins the IQ source, the DSP engine and the browser clients. It runs
// the DSP thread (the engine's only user) and the diagnostics thread, keeps
// the histories a new client receives first, and applies the commands that
// create or re-aim the engine.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/cli.h"
#include "app/history.h"
#include "app/intake.h"
#include "app/settings.h"
#include "app/source.h"
#include "dsp/engine.h"
#include "dsp/pattern.h"
#include "dsp/pile.h"
#include "platform/blocking_queue.h"
#include "rig/link.h"
#include "sources/iq.h"
#include "web/asio.h"
#include "web/json.h"
#include "web/log_limit.h"
#include "web/server.h"

namespace varnel {

// Where the IQ comes from; the cfg message names it "file", "perseus" or
// "soapy".
enum class SourceKind { file, perseus, soapy };
const char* source_kind_name(SourceKind kind);
// The source a start opens: a recording when one is given; a SoapySDR device
// when --soapy is given, or when one was remembered and no Perseus option
// is given (in a build with SoapySDR); else the Perseus.
SourceKind choose_source(const Args& args, const Settings& settings);

class Hub {
  public:
    static constexpr std::size_t IQ_QUEUE_BLOCKS = 400;
    static constexpr std::size_t ROWS_HISTORY = 3000;
    static constexpr std::size_t WORDS_HISTORY = 3000;
    static constexpr std::size_t LISTEN_HISTORY = 200;
    static constexpr std::size_t MAX_BATCH_BLOCKS = 64;
    static constexpr auto IQ_WAIT = std::chrono::milliseconds(50);
    static constexpr auto FLUSH_EVERY = std::chrono::milliseconds(50);
    // The callers list changes with nearly every word of the pile; clients
    // get it at most this often (a checked mark goes out at once).
    static constexpr auto PILE_EVERY = std::chrono::seconds(1);
    static constexpr auto DIAG_EVERY = std::chrono::milliseconds(3000);
    // Client commands of one kind merge in the queue (see queue_command), so
    // it holds a few per rate report; the bound only stops a runaway.
    static constexpr std::size_t CMD_QUEUE = 256;
    // Settings changed by commands are saved, and their cfg message posted,
    // at most this often: a dragged slider costs a few writes a second.
    static constexpr auto SETTLE_EVERY = std::chrono::milliseconds(200);

    // app_dir holds the settings and the log; res_dir the page and the logo.
    Hub(Args args, std::filesystem::path app_dir, std::filesystem::path res_dir);
    // Only tests and tools destroy a Hub: stops and joins its threads.
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // Source callbacks, callable from any thread; none of them blocks.
    void on_iq(IqBlock&& block);
    void on_status(const std::string& text);
    void on_rate(double fs, double center);

    // Builds and starts the source (event-loop thread, once). Throws
    // varnel::Error (or a system error) when it cannot.
    void start_source();

    // The start-up sequence, as the event loop's main task; never ends by itself.
    asio::awaitable<void> main();

    // Starts the DSP and diagnostics threads (main() does it; tests may too).
    void start_threads();
    // Stops and joins them, leaving the state as their last step left it
    // (the destructor does it; a test may, to look at a state that no
    // thread changes any more). They cannot be started again.
    void stop_threads();

    // The cfg message for the present state; the caller need not hold `lock`.
    Json cfg_msg();
    // Builds and posts the cfg message under `lock`, so that cfg messages
    // leave in the order of the states they show.
    void post_cfg();

    // Hand a message to the server, which sends it to every client on the
    // event loop; any thread, never waits.
    void post_json(const Json& obj);
    void post_bin(std::string bytes);

    // Carries out one client command object on the event-loop thread, from
    // the client at address `peer`. A refused command gives the status
    // message for its sender alone, logged at a bounded rate per address
    // (refusal_log); a throw ends the sender's connection.
    std::optional<Json> on_command(const Json& command, const std::string& peer = "locale");
    // Queues a client's command for the DSP thread, merged with a queued one
    // of the same kind when no rate report stands between them (the later
    // value wins, as it would have once both were applied). False when the
    // queue is full.
    bool queue_command(HubCommand c);

    // The band and save commands (event-loop thread). What band gives is
    // the status for the asker alone; what save gives goes to every page
    // (a memory stored is news to all of them), the same text at most once
    // a second.
    std::optional<std::string> band_command(const std::string& name,
                                            const std::string& peer = "locale");
    std::string save_command();
    std::string save_said;                               // event-loop thread
    std::chrono::steady_clock::time_point save_said_at;  // event-loop thread
    // The live receiver's commands rate, swap and gui (event-loop thread).
    void rate_command(long long hz);
    void swap_command(bool on);
    void gui_command();
    // The transceiver commands tx and segui (event-loop thread).
    std::optional<Json> tx_command(const Json& command);
    std::optional<Json> segui_command(const Json& command);

    // Starts the link to the transceiver when one is set (--rig stores its
    // setting first); main() calls it once, before the server listens.
    void start_rig();
    // The rig message for the present state (any thread).
    Json rig_msg();
    // What a new page receives after its histories: the rig message when a
    // transceiver is set, the pile message, and a status for each note about
    // the settings file (damaged, unreadable) found at start.
    std::vector<Json> welcome_more();

    void log(const std::string& msg) { logger.log(msg); }
    // Writes a copy of the settings taken under `lock`; call it after
    // releasing the lock (saves never overlap, and an older copy never
    // replaces a newer one in the file).
    // A failure is reported once, as a status text (logged as well).
    void save(const Settings::Snapshot& copy) {
        if (auto failure = settings_file.write(copy)) on_status(*failure);
    }
    // Changes one setting under `lock`; the DSP thread saves it and posts
    // the cfg message soon after (see settle).
    void store(std::string_view key, Json value);
    // Saves the settings now if a change is still unsaved (at exit).
    void flush_settings();

    // --- fields (guard in the comment) ---
    Args args;                      // fixed after construction
    std::filesystem::path app_dir;  // fixed
    std::filesystem::path res_dir;  // fixed
    Logger logger;                  // its own lock
    // Log lines that clients cause, bounded per address (their own lock;
    // the diagnostics thread closes ended windows).
    LogLimiter refusal_log{[this](const std::string& l) { log(l); },
                           [](std::size_t n, const std::string& peer) {
                               return std::to_string(n) + " comandi rifiutati da " + peer +
                                      " in 10 s";
                           }};
    LogLimiter answer_log{[this](const std::string& l) { log(l); },
                          [](std::size_t n, const std::string& peer) {
                              return std::to_string(n) + " risposte a " + peer + " in 10 s";
                          }};
    SettingsFile settings_file;  // its own lock
    Settings settings;           // lock
    // Made by main() before any other thread starts, then never replaced;
    // the event-loop thread alone calls it, except for post().
    std::unique_ptr<Server> server;
    // Set once by main(), after `server`, before any other thread starts:
    // from then on post_json and post_bin deliver.
    std::atomic<asio::io_context*> loop{nullptr};
    BlockingQueue<IqBlock> iq_q{IQ_QUEUE_BLOCKS};      // thread-safe
    BlockingQueue<HubCommand> cmd_q{CMD_QUEUE};        // thread-safe
    std::unique_ptr<Engine> engine;                    // written by the DSP thread under lock
    std::optional<double> fs, center, dx_abs;          // lock (written by the DSP thread)
    std::string status = "Avvio…";                     // lock
    Source src;                                        // lock (set once by start_source)
    SourceKind src_kind;                               // fixed
    History<SharedRow> rows_hist{ROWS_HISTORY};        // lock
    History<WordEvent> words_hist{WORDS_HISTORY};      // lock
    History<ListenEvent> listen_hist{LISTEN_HISTORY};  // lock
    PileReader pile;                                   // DSP thread only
    Json pile_callers = Json::array();                 // lock: the callers list last sent
    History<Json> pile_marks{LISTEN_HISTORY};          // lock: checked-mark records sent
    ListeningPattern pattern;                          // DSP thread only
    std::optional<ListenPrediction> pattern_sent;      // DSP thread: the prediction last sent
    Json pile_next = nullptr;                          // lock: the prediction last sent
    std::recursive_mutex lock;
    std::atomic<std::uint64_t> dropped{0};      // IQ blocks lost to a full queue
    std::atomic<bool> settings_changed{false};  // not yet saved and shown
    // Set once by start_rig() before the server listens, then never replaced;
    // none when no transceiver is set. It reports on its own thread.
    std::unique_ptr<RigLink> rig;
    RigState rig_state;  // lock

    // Test seam: sees every message posted (any thread), also without a loop.
    std::function<void(const OutMessage&)> post_tap;
    // Test seam: runs on the DSP thread right before each feed, with its length.
    std::function<void(std::size_t samples)> before_feed;

  private:
    void start_live_source();
    void start_soapy_source();
    // The link's report (its thread): keeps it, follows the RX, tells the pages.
    void on_rig_state(const RigState& s);
    // Whether hz lies in the band the receiver captures now.
    bool inside_span(double hz);
    void dsp_thread();
    void diag_thread();
    void dsp_loop();
    void send_rows(std::vector<WaterfallRow>& rows);
    // Feeds the flush's words and marks to the pile reading and posts a
    // pile message with its new checked marks, and with its callers list
    // when that changed and list_due (DSP thread).
    void feed_pile(const std::vector<WordEvent>& words, const std::vector<WordTraits>& traits,
                   const std::vector<ListenEvent>& listen, bool list_due,
                   std::chrono::steady_clock::time_point& last_list,
                   std::chrono::steady_clock::time_point now);
    void apply(const HubCommand& c);
    // Saves the changed settings and posts cfg, unless that was done less
    // than SETTLE_EVERY ago (DSP thread).
    void settle(bool now);
    void apply_rate(const RateCmd& c);
    // The DX of the first rate report: --dx, else the setting, else the centre.
    double first_dx(double center_hz);
    // A new engine with the filter, sensitivity and window of the settings
    // (DSP thread; plans its transforms, so it runs outside `lock`).
    std::unique_ptr<Engine> make_engine(double fs_hz, double dx_off_hz);
    bool running() const { return !stopping_.load(); }

    std::atomic<bool> stopping_{false};
    std::optional<double> rig_rx_seen_;  // lock: the RX of the link's previous report
    bool reset_pending_ = false;  // DSP thread: products gathered before a rate change are stale
    std::vector<std::complex<float>> joined_;          // DSP thread: reused batch buffer
    std::chrono::steady_clock::time_point settled_{};  // DSP thread: last settle
    std::thread dsp_;
    std::thread diag_;
};

// The machine's address on the local network, or nothing.
std::optional<std::string> local_ip();

// Where the page and logo lie: "res" beside the executable when present,
// else the program folder itself.
std::filesystem::path resource_dir(const std::filesystem::path& app_dir);

}  // namespace varnel
