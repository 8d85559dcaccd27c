// WavFile's header reading: the refusals with their exact texts, the quirks
// of real files (pad bytes, extensible fmt, chunks in any order) and the
// centre frequency of the auxi chunk.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <system_error>

#include "platform/error.h"
#include "sources/wav_file.h"
#include "tests/sources/wav_bytes.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

using namespace wavtest;

// These tests build WAV files as byte strings, write them to a temporary folder and open them with
// WavFile, whose constructor reads the header. A bad file must throw an Error with the expected
// text; a good one must show the expected fields. The two constants are the valid parts that most
// cases combine with one altered chunk, so a refusal can be traced to that chunk. Separate tests
// cover the duration, the centre frequency with its fallback, files the system cannot read, and
// the playback speed.
const Bytes FMT_S16 = chunk("fmt ", fmt_body(1, 2, 48000, 4, 16));
const Bytes DATA_8 = chunk("data", ramp16(2));  // two frames, 8 bytes

// A fmt body whose byte rate (bytes 8 to 11) says something else.
Bytes with_byte_rate(Bytes fmt, std::uint32_t bytes_per_s) {
    // put32 writes the value low byte first, as the header stores it. Four bytes replace four, so
    // the body keeps its length and every later field its offset. fmt_body always writes rate
    // times align, so this is how a test gets a byte rate that disagrees.
    Bytes rate;
    put32(rate, bytes_per_s);
    return fmt.replace(8, 4, rate);
}

// Both callbacks do nothing because only the header matters here. Loop and speed are left out, so
// the constructor's defaults apply and can be checked. A refusal leaves this function as an
// exception, and no object is returned.
std::unique_ptr<WavFile> open(const std::filesystem::path& p, double center = 3500000.0) {
    return std::make_unique<WavFile>(
        p, center, [](IqBlock&&) {}, [](const std::string&) {});
}

struct Accepted {
    int fs;
    const char* fmt;
    int bpf;
    std::uint64_t data_off;
    std::uint64_t data_len;
};

// error decides which half counts: with a text, ok is ignored and left empty; with nullptr, ok
// holds the values to compare.
struct ParseCase {
    const char* name;
    Bytes file;
    const char* error;  // expected message, or nullptr when the file is accepted
    Accepted ok;
};

class WavHeader : public ::testing::Test {
  protected:
    test::TempDir dir{"varnel-wav"};
};

// Cases with two faults fix the order of the checks. Mono with 8 bits gets the channel message, so
// channels are judged before the format. At 700 MHz with 8-byte frames the true byte rate is
// 5600000000, more than 32 bits hold, and the range message must still win over the byte rate one.
// An extensible fmt of 18 bytes has no room for a SubFormat at offset 24, so the message shows the
// tag itself, 65534; with 40 bytes it shows the SubFormat, 2.
TEST_F(WavHeader, RefusalsAndQuirks) {
    // Offsets are written as sums of what precedes the samples: 12 for RIFF, size and WAVE, then 8
    // plus the body for each chunk, then 8 for the data header. Plain s16 gives 12 + 24 + 8 = 44.
    // A 17-byte fmt needs a pad byte, so its samples start at 46. Chunks appended after riff() are
    // not counted in the RIFF size, yet they are read. The 10-byte file passes its length
    // explicitly because the literal contains zero bytes.
    const ParseCase cases[] = {
        {"plain s16", riff({FMT_S16, DATA_8}), nullptr, {48000, "s16", 4, 44, 8}},
        {"not RIFF", "RIFX" + riff({FMT_S16, DATA_8}).substr(4), "Il file non è un WAV", {}},
        {"not WAVE", riff({FMT_S16, DATA_8}).replace(8, 4, "AVI "), "Il file non è un WAV", {}},
        {"shorter than a RIFF header", Bytes("RIFF\x04\0\0\0WA", 10), "Il file non è un WAV", {}},
        {"empty file", "", "Il file non è un WAV", {}},
        {"17-byte fmt then its pad byte",
         riff({chunk("fmt ", fmt_body(1, 2, 48000, 4, 16, 17)), DATA_8}),
         nullptr,
         {48000, "s16", 4, 12 + 8 + 17 + 1 + 8, 8}},
        {"extensible, SubFormat PCM, 24 bit",
         riff({chunk("fmt ", fmt_body(0xFFFE, 2, 96000, 6, 24, 40, 0x0001)),
               chunk("data", Bytes(12, '\0'))}),
         nullptr,
         {96000, "s24", 6, 12 + 8 + 40 + 8, 12}},
        {"extensible, SubFormat float, 32 bit",
         riff({chunk("fmt ", fmt_body(0xFFFE, 2, 192000, 8, 32, 40, 0x0003)), DATA_8}),
         nullptr,
         {192000, "f32", 8, 12 + 8 + 40 + 8, 8}},
        {"extensible with only 18 bytes",
         riff({chunk("fmt ", fmt_body(0xFFFE, 2, 96000, 6, 24, 18)), DATA_8}),
         "Formato WAV non gestito (65534, 24 bit)",
         {}},
        {"extensible, SubFormat unknown",
         riff({chunk("fmt ", fmt_body(0xFFFE, 2, 96000, 6, 24, 40, 0x0002)), DATA_8}),
         "Formato WAV non gestito (2, 24 bit)",
         {}},
        {"mono with an unsupported format too",
         riff({chunk("fmt ", fmt_body(1, 1, 48000, 1, 8)), DATA_8}),
         "Serve un WAV IQ stereo (I e Q)",
         {}},
        {"four channels",
         riff({chunk("fmt ", fmt_body(1, 4, 48000, 8, 16)), DATA_8}),
         "Serve un WAV IQ stereo (I e Q)",
         {}},
        {"8-bit stereo",
         riff({chunk("fmt ", fmt_body(1, 2, 48000, 2, 8)), DATA_8}),
         "Formato WAV non gestito (1, 8 bit)",
         {}},
        {"64-bit float",
         riff({chunk("fmt ", fmt_body(3, 2, 48000, 16, 64)), DATA_8}),
         "Formato WAV non gestito (3, 64 bit)",
         {}},
        {"odd LIST chunk before the data",
         riff({FMT_S16, chunk("LIST", "INFOx"), DATA_8}),
         nullptr,
         {48000, "s16", 4, 12 + 24 + 8 + 5 + 1 + 8, 8}},
        {"chunks after the data are not needed",
         riff({FMT_S16, DATA_8, chunk("LIST", "INFO")}),
         nullptr,
         {48000, "s16", 4, 44, 8}},
        {"later fmt replaces the earlier one",
         riff({FMT_S16, chunk("fmt ", fmt_body(1, 2, 96000, 6, 24)), chunk("data", Bytes(6, 'x'))}),
         nullptr,
         {96000, "s24", 6, 12 + 24 + 24 + 8, 6}},
        {"no data chunk", riff({FMT_S16, chunk("LIST", "INFO")}), "WAV senza dati", {}},
        {"file ends inside a chunk header", riff({FMT_S16}) + "dat", "WAV senza dati", {}},
        {"nothing after WAVE", riff({}), "WAV senza dati", {}},
        {"huge fmt size is skipped, not read",
         riff({chunk("fmt ", fmt_body(1, 2, 48000, 4, 16), 0xFFFFFFF0u)}),
         "WAV senza dati",
         {}},
        // Refusals the fixed messages do not cover.
        {"fmt shorter than 16 bytes",
         riff({chunk("fmt ", fmt_body(1, 2, 48000, 4, 16).substr(0, 14)), DATA_8}),
         "WAV non valido: blocco fmt troppo corto",
         {}},
        {"data before fmt",
         riff({DATA_8, FMT_S16}),
         "WAV non valido: dati prima del blocco fmt",
         {}},
        {"sample rate 0",
         riff({chunk("fmt ", fmt_body(1, 2, 0, 4, 16)), DATA_8}),
         "WAV non valido: frequenza di campionamento di 0 Hz",
         {}},
        {"block align 0",
         riff({chunk("fmt ", fmt_body(1, 2, 48000, 0, 16)), DATA_8}),
         "WAV non valido: allineamento dei blocchi di 0 byte invece di 4 (2 canali da 16 bit)",
         {}},
        {"absurd block align",
         riff({chunk("fmt ", fmt_body(1, 2, 48000, 65535, 16)), DATA_8}),
         "WAV non valido: allineamento dei blocchi di 65535 byte invece di 4 (2 canali da 16 bit)",
         {}},
        // Fields that contradict each other: each names what it found and
        // what the others make it.
        {"block align of 24-bit frames on 16-bit samples",
         riff({chunk("fmt ", fmt_body(1, 2, 48000, 6, 16)), DATA_8}),
         "WAV non valido: allineamento dei blocchi di 6 byte invece di 4 (2 canali da 16 bit)",
         {}},
        {"block align of one channel, 32-bit float",
         riff({chunk("fmt ", fmt_body(3, 2, 48000, 4, 32)), DATA_8}),
         "WAV non valido: allineamento dei blocchi di 4 byte invece di 8 (2 canali da 32 bit)",
         {}},
        {"byte rate of another sampling rate",
         riff({chunk("fmt ", with_byte_rate(fmt_body(1, 2, 48000, 4, 16), 96000 * 4)), DATA_8}),
         "WAV non valido: 384000 byte al secondo invece di 192000 (48000 Hz per 4 byte)",
         {}},
        {"byte rate 0",
         riff({chunk("fmt ", with_byte_rate(fmt_body(1, 2, 96000, 6, 24), 0)), DATA_8}),
         "WAV non valido: 0 byte al secondo invece di 576000 (96000 Hz per 6 byte)",
         {}},
        // Rates the engine cannot serve: 800 MHz once aborted the batch tool,
        // 700 MHz took gigabytes; a few hertz gave a stream that never decodes.
        {"800 MHz",
         riff({chunk("fmt ", fmt_body(1, 2, 800000000, 4, 16)), DATA_8}),
         "Frequenza di campionamento del WAV fuori portata: 800000000 Hz (si riproducono da 8000 "
         "a 4000000 Hz)",
         {}},
        {"700 MHz, 32-bit float (byte rate past 32 bits)",
         riff({chunk("fmt ", with_byte_rate(fmt_body(3, 2, 700000000, 8, 32), 0xFFFFFFFFu)),
               DATA_8}),
         "Frequenza di campionamento del WAV fuori portata: 700000000 Hz (si riproducono da 8000 "
         "a 4000000 Hz)",
         {}},
        {"just above 4 MHz",
         riff({chunk("fmt ", fmt_body(1, 2, 4000001, 4, 16)), DATA_8}),
         "Frequenza di campionamento del WAV fuori portata: 4000001 Hz (si riproducono da 8000 a "
         "4000000 Hz)",
         {}},
        {"just below 8 kHz",
         riff({chunk("fmt ", fmt_body(1, 2, 7999, 4, 16)), DATA_8}),
         "Frequenza di campionamento del WAV fuori portata: 7999 Hz (si riproducono da 8000 a "
         "4000000 Hz)",
         {}},
        {"1 Hz",
         riff({chunk("fmt ", fmt_body(1, 2, 1, 4, 16)), DATA_8}),
         "Frequenza di campionamento del WAV fuori portata: 1 Hz (si riproducono da 8000 a "
         "4000000 Hz)",
         {}},
        {"8 kHz, the lowest rate",
         riff({chunk("fmt ", fmt_body(1, 2, 8000, 4, 16)), DATA_8}),
         nullptr,
         {8000, "s16", 4, 44, 8}},
        {"4 MHz, the highest rate",
         riff({chunk("fmt ", fmt_body(1, 2, 4000000, 4, 16)), DATA_8}),
         nullptr,
         {4000000, "s16", 4, 44, 8}},
        {"data of size 0", riff({FMT_S16, chunk("data", "")}), "WAV senza campioni", {}},
        {"data declared but absent",
         riff({FMT_S16}) + chunk("data", "", 4000),
         "WAV senza campioni",
         {}},
        {"data shorter than one frame",
         riff({FMT_S16, chunk("data", "ab")}),
         "WAV senza campioni",
         {}},
        {"file shorter than declared: size kept",
         riff({FMT_S16}) + chunk("data", ramp16(3), 4000),
         nullptr,
         {48000, "s16", 4, 44, 4000}},
    };
    // The counter gives each case a file of its own, as the names contain spaces and commas.
    int i = 0;
    for (const auto& c : cases) {
        // All cases share the same check lines, so the trace adds the case's name to a failure
        // message.
        SCOPED_TRACE(c.name);
        const auto path = dir.write("case" + std::to_string(i++) + ".wav", c.file);
        if (c.error) {
            try {
                open(path);
                // Reached only when the constructor did not throw. It marks the failure without
                // leaving the test, so the remaining cases still run.
                ADD_FAILURE() << "accepted";
            } catch (const Error& e) {
                // The whole text is compared, so any change of wording in WavFile has to be made
                // in the table too.
                EXPECT_EQ(std::string(e.what()), c.error);
            }
            continue;
        }
        // Declared outside the macro because ASSERT_NO_THROW runs its statement in an inner block.
        // If the open throws, the test ends there, before the null pointer is used below.
        std::unique_ptr<WavFile> w;
        ASSERT_NO_THROW(w = open(path));
        EXPECT_EQ(w->fs, c.ok.fs);
        EXPECT_STREQ(format_name(w->fmt), c.ok.fmt);
        EXPECT_EQ(w->bpf, c.ok.bpf);
        EXPECT_EQ(w->data_off, c.ok.data_off);
        EXPECT_EQ(w->data_len, c.ok.data_len);
        EXPECT_EQ(w->path, path);
        // open() passes neither loop nor speed, so these two lines check the defaults: looping, at
        // normal speed.
        EXPECT_TRUE(w->loop);
        EXPECT_EQ(w->speed, 1.0);
    }
}

// 57 600 000 bytes of 6-byte frames at 96000 Hz are 9 600 000 frames: 100 s.
// Only the header declares them; the duration comes from the declared size.
TEST_F(WavHeader, DurationFromDeclaredSize) {
    // Only 60 bytes, 10 frames, are really in the file. A duration taken from the file's length
    // would be about 0.1 ms instead of 100 s.
    const auto p = dir.write("long.wav", riff({chunk("fmt ", fmt_body(1, 2, 96000, 6, 24))}) +
                                             chunk("data", Bytes(60, '\0'), 57600000u));
    const auto w = open(p);
    EXPECT_EQ(w->data_len, 57600000u);
    EXPECT_DOUBLE_EQ(w->duration, 100.0);
}

TEST_F(WavHeader, CentreFromAuxi) {
    // The centre handed to the constructor, expected back whenever the auxi chunk gives none.
    const double GIVEN = 3500000.0;
    struct Case {
        const char* name;
        Bytes file;
        double center;
    };
    // The centre is the 32-bit word at bytes 32 to 35, read as unsigned: 4294967295 must not turn
    // into -1. A 39-byte body holds that word whole and lacks only the last byte of the A/D rate,
    // yet it is refused, so 40 bytes is the least accepted. Only the first auxi counts: when it
    // says 0, a later one with 7000000 is not used.
    const Case cases[] = {
        {"auxi before the data", riff({FMT_S16, chunk("auxi", auxi_body(14025000)), DATA_8}),
         14025000.0},
        {"auxi before fmt", riff({chunk("auxi", auxi_body(7012345)), FMT_S16, DATA_8}), 7012345.0},
        {"auxi behind the data", riff({FMT_S16, DATA_8, chunk("auxi", auxi_body(18085000))}),
         18085000.0},
        {"larger auxi body (HDSDR writes more fields)",
         riff({FMT_S16, chunk("auxi", auxi_body(10125000, 164, 96000)), DATA_8}), 10125000.0},
        {"largest centre a 32-bit word holds",
         riff({FMT_S16, chunk("auxi", auxi_body(4294967295u)), DATA_8}), 4294967295.0},
        {"centre 0 means none", riff({FMT_S16, chunk("auxi", auxi_body(0)), DATA_8}), GIVEN},
        {"39-byte auxi is too short",
         riff({FMT_S16, chunk("auxi", auxi_body(14025000, 39)), DATA_8}), GIVEN},
        {"empty auxi", riff({FMT_S16, chunk("auxi", ""), DATA_8}), GIVEN},
        // The word at 36-39 is the A/D rate, not the centre.
        {"only the A/D rate set", riff({FMT_S16, chunk("auxi", auxi_body(0, 40, 96000)), DATA_8}),
         GIVEN},
        {"first auxi only",
         riff({FMT_S16, chunk("auxi", auxi_body(0)), DATA_8, chunk("auxi", auxi_body(7000000))}),
         GIVEN},
        {"auxi declared longer than the file",
         riff({FMT_S16, DATA_8}) + chunk("auxi", Bytes(20, '\0'), 40), GIVEN},
        {"no auxi", riff({FMT_S16, DATA_8}), GIVEN},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = dir.write("auxi" + std::to_string(i++) + ".wav", c.file);
        EXPECT_EQ(open(p, GIVEN)->center, c.center);
        // auxi_center has no fallback and returns 0 where WavFile keeps the given centre. The
        // expected value is derived by comparing with GIVEN, so no case may put 3500000 in its
        // auxi chunk: it would be taken for a file without a centre.
        EXPECT_EQ(auxi_center(p), c.center == GIVEN ? 0.0 : c.center);
    }
    // A missing file gives 0 here, the same as no centre, while opening it as a WavFile throws.
    EXPECT_EQ(auxi_center(dir.path() / "missing.wav"), 0.0);
}

TEST_F(WavHeader, FileThatCannotBeOpenedGivesTheSystemMessage) {
    const auto missing = dir.path() / "nessuno.wav";
    try {
        open(missing);
        // FAIL leaves the test at once, so the folder part below runs only if the missing file was
        // refused.
        FAIL() << "a missing file was accepted";
    } catch (const Error& e) {
        const std::string m = e.what();
        // The system's text is asked for at run time because its wording depends on the platform.
        // Searching for it, instead of comparing the whole message, leaves the words around it
        // free.
        EXPECT_NE(m.find(std::generic_category().message(ENOENT)), std::string::npos) << m;
        EXPECT_NE(m.find("nessuno.wav"), std::string::npos) << m;
    }
    // A folder may open but not read: the system's reason, and the path.
    const auto folder = dir.path() / "cartella.wav";
    std::filesystem::create_directory(folder);
    try {
        open(folder);
        FAIL() << "a folder was accepted";
    } catch (const Error& e) {
        // Only the path is checked, since the reason given for a folder differs between systems.
        EXPECT_NE(std::string(e.what()).find("cartella.wav"), std::string::npos) << e.what();
    }
}

TEST_F(WavHeader, SpeedMustBePositive) {
    // The file itself is valid, so the speed is the only reason left for the constructor to throw.
    const auto p = dir.write("ok.wav", riff({FMT_S16, DATA_8}));
    // Infinity is greater than 0, and NaN makes every comparison false, so a plain test for speed
    // <= 0 would let both through.
    for (double speed : {0.0, -1.0, std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()}) {
        // The constructor is called directly because open() has no speed parameter; the true
        // before it is the loop flag.
        EXPECT_THROW(WavFile(
                         p, 0.0, [](IqBlock&&) {}, [](const std::string&) {}, true, speed),
                     Error)
            << speed;
    }
}

}  // namespace
}  // namespace varnel
