// The receiver's tables and frame, the FPGA key file, the ExtIO tables and
// the search for the Perseus folder.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "platform/error.h"
#include "sources/extio_types.h"
#include "sources/perseus_direct.h"
#include "sources/perseus_folder.h"
#include "sources/perseus_hw.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The tuning word is the frequency's share of the 80 MHz clock scaled to 32 bits. The control
// frame carries it after one flag byte, lowest byte first, so 0x4347AE14 goes out as 14 AE 47 43.
// The PerseusDirect tests look for the same four bytes in the Sio lines of the call trace, so a
// change of byte order shows up there too.
TEST(PerseusFrame, TuningWordAndControlFrameFor21025kHz) {
    // 21 025 000 / 80 000 000 × 2^32 = 1 128 771 092.48 → 1128771092 = 0x4347AE14.
    EXPECT_EQ(tuning_word(21025000.0), 1128771092u);
    // The flags are OR-ed into byte 0: these three give 0x07, while DITHER alone gives the 0x02 of
    // the idle frame below. Comparing whole arrays also fixes the frame at five bytes.
    const auto running = control_frame(FIFOEN | DITHER | GAINHIGH, 21025000.0);
    EXPECT_EQ(running, (std::array<std::uint8_t, 5>{0x07, 0x14, 0xAE, 0x47, 0x43}))
        << "preamplifier on, stream running";
    const auto idle = control_frame(DITHER, 21025000.0);
    EXPECT_EQ(idle[0], 0x02) << "preamplifier off, stream stopped";
}

// Frequencies outside 0 to 80 MHz must wrap round instead of overflowing the 32-bit word or being
// clamped to its ends. 80 MHz scales to exactly 2^32 and so gives 0, the same word as 0 Hz, and a
// negative frequency counts back from 2^32.
TEST(PerseusFrame, TuningWordIsTakenModulo2To32) {
    struct Case {
        double hz;
        std::uint32_t word;
    };
    const Case cases[] = {
        {0.0, 0u},
        {80'000'000.0, 0u},  // one full turn of the word
        // 20 MHz is a quarter of the clock: exactly 2^30.
        {20'000'000.0, 1u << 30},
        // -1 Hz: -53.687 rounds to -54, and 2^32 - 54 = 4294967242.
        {-1.0, 4294967242u},
        // 100 MHz is 1.25 turns: the quarter that is left.
        {100'000'000.0, 1u << 30},
    };
    for (const auto& c : cases) EXPECT_EQ(tuning_word(c.hz), c.word) << c.hz << " Hz";
}

// Each limit tested here belongs to the band above it, hence the pairs one hertz apart: 1 699 999
// Hz still takes filter 0 and 1 700 000 Hz takes 1. From 32 MHz upwards the answer is 10.
// PerseusDirect reports these numbers in its status texts, for example "preselettore 8" for 21 025
// 000 Hz.
TEST(PerseusFrame, PreselectorTableEdges) {
    struct Case {
        long long hz;
        int filter;
    };
    const Case cases[] = {
        {0, 0},          {1'699'999, 0},  {1'700'000, 1},   {2'099'999, 1},
        {2'100'000, 2},  {7'025'000, 5},  {14'025'000, 7},  {21'025'000, 8},
        {28'025'000, 9}, {31'999'999, 9}, {32'000'000, 10}, {40'000'000, 10},
    };
    for (const auto& c : cases) EXPECT_EQ(preselector_for(c.hz), c.filter) << c.hz << " Hz";
}

// The nominal rate is only the lookup key; the buffer size comes from the actual rate. A pair
// takes 6 bytes, so 6144 bytes are 1024 pairs, and the buffer is the number of such units nearest
// to 30 ms of signal. For 96153.85 that is 2884.6 pairs, or 2.82 units, rounded to 3: 18432 bytes.
TEST(PerseusRates, ActualRatesAndBufferSizes) {
    struct Case {
        long long nominal;
        const char* bitstream;
        double actual;
        std::size_t bufsize;  // 6144 × round(actual × 0.03 / 1024)
    };
    const Case cases[] = {
        {48000, "perseus48k24v31", 48076.92307692308, 6144},
        {96000, "perseus96k24v31", 96153.84615384616, 18432},
        {125000, "perseus125k24v21", 125000.0, 24576},
        {192000, "perseus192k24v31", 192307.6923076923, 36864},
        {250000, "perseus250k24v21", 250000.0, 43008},
    };
    for (const auto& c : cases) {
        const PerseusRate* r = find_rate(c.nominal);
        // An unlisted rate gives a null pointer, so the test has to end here before the fields are
        // read.
        ASSERT_NE(r, nullptr) << c.nominal;
        EXPECT_STREQ(r->bitstream, c.bitstream);
        EXPECT_DOUBLE_EQ(r->actual, c.actual) << c.nominal;
        EXPECT_EQ(input_buffer_bytes(r->actual), c.bufsize) << c.nominal;
    }
    // The lookup is exact and does not pick a neighbour: 100000 lies between two listed rates and
    // still gives null. The fallback is the caller's task, and PerseusDirect takes 96000 in this
    // case.
    EXPECT_EQ(find_rate(100000), nullptr);
    // 1000 × 0.03 / 1024 is about 0.03 and would round to zero units, so the size needs a lower
    // limit of one unit.
    EXPECT_EQ(input_buffer_bytes(1000.0), 6144u) << "never less than 1024 pairs";
}

TEST(PerseusSwap, SwapExchangesIAndQ) {
    // 0.5 is 0x400000 and 0.25 is 0x200000 in 24-bit full scale.
    const std::uint8_t raw[] = {0x00, 0x00, 0x40, 0x00, 0x00, 0x20};
    const IqBlock plain = perseus_block(raw, false);
    const IqBlock swapped = perseus_block(raw, true);
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_EQ(swapped.size(), 1u);
    // 0.5 and 0.25 are powers of two, which a float holds exactly, so plain equality needs no
    // tolerance.
    EXPECT_EQ(plain[0], std::complex<float>(0.5f, 0.25f));
    EXPECT_EQ(swapped[0], std::complex<float>(0.25f, 0.5f));
}

// A pair is two components of the named format, so s16 takes 2 × 2 = 4 bytes and s24 takes 2 × 3 =
// 6. s32 and f32 share a size of 8 and differ only in the format, which is why both fields are
// checked.
TEST(ExtioTables, TypeCodes) {
    struct Case {
        int code;
        const char* fmt;  // nullptr: refused
        int pair_bytes;
    };
    const Case cases[] = {{3, "s16", 4}, {4, nullptr, 0}, {5, "s24", 6},
                          {6, "s32", 8}, {7, "f32", 8},   {0, nullptr, 0}};
    for (const auto& c : cases) {
        const ExtioType* t = find_type(c.code);
        // A refused code has no table entry, so the null pointer is the whole answer and the
        // checks that read the entry must be skipped.
        if (!c.fmt) {
            EXPECT_EQ(t, nullptr) << "type " << c.code;
            continue;
        }
        ASSERT_NE(t, nullptr) << "type " << c.code;
        EXPECT_STREQ(format_name(t->fmt), c.fmt);
        EXPECT_EQ(t->pair_bytes, c.pair_bytes);
    }
}

// The measured rate is replaced by the known rate at the smallest distance in samples per second.
// 96000 is 154 from 96154 but 762 from 95238, so it becomes 96154; 95696 is 458 from both, and a
// tie goes down.
TEST(ExtioTables, NearestKnownRate) {
    struct Case {
        double measured;
        double rate;  // 0: no stream
    };
    // The rows also fix both ends. 1000 and below count as no stream, yet 1001 already gives the
    // lowest rate in the table, 48077, however far off it is. Above the range the result stays at
    // the highest expected rate: 3000000 gives 2000000.
    const Case cases[] =
        {
            {95000, 95238},     {96000, 96154},     {72000, 95238},
            {95696, 95238},                          // half-way between 95238 and 96154: the lower
            {150000, 125000},   {1500000, 1000000},  // half-way again
            {1001, 48077},      {1000, 0},          {0, 0},
            {3000000, 2000000}, {192000, 192308},
        };
    for (const auto& c : cases)
        EXPECT_EQ(nearest_known_rate(c.measured), c.rate) << c.measured << " samples/s";
}

// Only the bytes that do not form valid UTF-8 are dropped; the text on both sides of them closes
// up and valid sequences of several bytes stay whole. In the cut-off case both E2 and 82 go, while
// the "b" after them is kept.
TEST(ExtioTables, NameAndModelTextsDropBytesThatAreNotUtf8) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // Some literals are split because a hexadecimal escape takes in every hex digit that follows:
    // written in one piece, "\xff" and the "e" after it would be read as a single escape. Joining
    // the pieces would change the bytes under test.
    const Case cases[] = {
        {"Perseus", "Perseus"},
        {"Pers\xff"
         "eus",
         "Perseus"},
        {"Ricevitore \xc3\xa8 pronto", "Ricevitore \xc3\xa8 pronto"},  // è kept
        {"a\xe2\x82"
         "b",
         "ab"},  // cut-off sequence
        {"\xc0\xaf"
         "x",
         "x"},  // overlong '/'
        {"\xed\xa0\x80"
         "y",
         "y"},                                     // surrogate
        {"\x80\x80z", "z"},                        // stray continuations
        {"\xf0\x9f\x93\xbb", "\xf0\x9f\x93\xbb"},  // four bytes kept
    };
    for (const auto& c : cases) {
        // The buffer starts out zeroed, so the copied bytes are followed by a terminator without
        // copying one. A new row must stay shorter than 64 bytes, or the copy overruns the buffer.
        char buf[64] = {};
        std::memcpy(buf, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(text_from_buffer(buf, sizeof buf), c.text);
    }
    char stop[64] = {};
    // The length is given as 5 because the literal has a zero inside it. The "cd" behind that zero
    // does reach the buffer and must still not appear in the result.
    std::memcpy(stop, "ab\0cd", 5);
    EXPECT_EQ(text_from_buffer(stop, sizeof stop), "ab") << "the text ends at the first zero";
    // With no terminator the size argument is the only limit, so reading must stop after four
    // bytes.
    char full[4] = {'w', 'x', 'y', 'z'};
    EXPECT_EQ(text_from_buffer(full, sizeof full), "wxyz") << "no zero: the whole buffer";
}

// ---------------------------------------------------------------- FPGA keys

std::string error_of(const std::function<void()>& f) {
    // Only Error is caught, so an exception of another type leaves this helper and fails the test
    // instead of passing as a message. A call that throws nothing gives the fixed text, which
    // cannot equal an expected message.
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

// The file may have CR LF line ends, comment lines, blank lines, a tab or spaces between name and
// key, digits in either case and a comment after the key. Each pair of digits becomes one byte, in
// reading order, so the first two digits are the first byte of the key.
TEST(FpgaKeys, ReadsTheKeyOfEachBitstream) {
    TempDir dir;
    dir.write(FPGA_KEYS_FILE,
              "# keys\r\n"
              "\r\n"
              "perseus48k24v31 0011223344556677\r\n"
              "perseus96k24v31\tC41D7B2090e35a6e   # mixed case\r\n");
    EXPECT_EQ(read_fpga_key(dir.path(), "perseus48k24v31"),
              (FpgaKey{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
    EXPECT_EQ(read_fpga_key(dir.path(), "perseus96k24v31"),
              (FpgaKey{0xC4, 0x1D, 0x7B, 0x20, 0x90, 0xE3, 0x5A, 0x6E}));
}

// Three situations have three different texts: no key file, a line for the bitstream whose key is
// unusable, and a file without a line for it. The texts are compared whole, so the folder or the
// bitstream name in them is part of what is checked.
TEST(FpgaKeys, MissingOrMalformedKeysAreRefusedInItalian) {
    TempDir empty;
    EXPECT_EQ(
        error_of([&] { read_fpga_key(empty.path(), "perseus96k24v31"); }),
        "Manca il file delle chiavi FPGA perseus_keys.txt nella cartella " + empty.path().string());

    struct Case {
        const char* line;
    };
    // A name without a key counts as malformed, not as missing. The last row has sixteen digits in
    // total and is refused all the same, because they must stand together as one word.
    const Case malformed[] = {
        {"perseus96k24v31 C41D7B2090E35A6"},    // 15 digits
        {"perseus96k24v31 C41D7B2090E35A6E0"},  // 17 digits
        {"perseus96k24v31 C41D7B2090E35A6G"},   // not hexadecimal
        {"perseus96k24v31"},                    // no key
        {"perseus96k24v31 C41D7B20 90E35A6E"},  // split in two
    };
    for (const auto& c : malformed) {
        TempDir dir;
        dir.write(FPGA_KEYS_FILE, std::string(c.line) + "\n");
        EXPECT_EQ(error_of([&] { read_fpga_key(dir.path(), "perseus96k24v31"); }),
                  "Chiave FPGA non valida per perseus96k24v31.sbs nel file perseus_keys.txt: "
                  "servono 16 cifre esadecimali")
            << c.line;
    }

    // The file is well formed but holds a key for another bitstream only, which must give the text
    // for a missing entry and not that for an invalid key.
    TempDir other;
    other.write(FPGA_KEYS_FILE, "perseus48k24v31 0011223344556677\n");
    EXPECT_EQ(error_of([&] { read_fpga_key(other.path(), "perseus96k24v31"); }),
              "Nessuna chiave FPGA per perseus96k24v31.sbs nel file perseus_keys.txt della "
              "cartella " +
                  other.path().string());
}

// ---------------------------------------------------------------- folder

class PerseusFolder : public ::testing::Test {
  protected:
    // A folder under the temporary one; with both files when complete, with
    // the library alone otherwise.
    fs::path make(const fs::path& rel, bool complete = true) {
        fs::path p = base_.path() / rel;
        fs::create_directories(p);
        // Each stream is a temporary that closes at the end of its statement, so both files exist
        // on disk before the folder is searched. Their content is a single letter, so these tests
        // depend on the files being present, not on what they hold.
        std::ofstream(p / "perseususb.dll") << "x";
        if (complete) std::ofstream(p / "perseus96k24v31.sbs") << "x";
        return p;
    }
    // Gives a path without creating it, for folders that must not exist or that a test fills in
    // itself.
    fs::path path(const fs::path& rel) { return base_.path() / rel; }
    TempDir base_;
};

// The order is explicit folder, setting, program folder. All three are complete here, so the
// result shows precedence alone, and each later check takes away the candidate that won before.
// The empty list of roots keeps installed software out of it.
TEST_F(PerseusFolder, CandidatesInOrder) {
    const fs::path program = make("program");
    const fs::path explicit_dir = make("explicit");
    const fs::path setting = make("setting");
    const std::vector<fs::path> no_roots;
    EXPECT_EQ(find_perseus_folder(explicit_dir.string(), setting.string(), program, no_roots),
              explicit_dir);
    EXPECT_EQ(find_perseus_folder(path("nothing").string(), setting.string(), program, no_roots),
              setting)
        << "an explicit folder without the files gives way to the setting";
    EXPECT_EQ(find_perseus_folder(std::nullopt, path("nothing").string(), program, no_roots),
              program);
    EXPECT_EQ(find_perseus_folder(std::string(), std::string(), program, no_roots), program)
        << "empty texts count as absent";
}

// The program folder exists but lacks the files, so the search has to go on to the roots. Removing
// the winner each time uncovers the next one: HDSDR under the first root still comes before
// Microtelecom/Perseus under the second, so a root is used up before the next is tried.
TEST_F(PerseusFolder, ProgramRootsAfterTheProgramFolderInTheirOrder) {
    const fs::path program = path("program");  // without the files
    fs::create_directories(program);
    const std::vector<fs::path> roots{path("x86"), path("plain")};
    // The Perseus software under the second root, HDSDR and CW Skimmer under
    // the first: the first root's folders come first, CW Skimmer first of all.
    make("plain/Microtelecom/Perseus");
    make("x86/HDSDR");
    make("x86/Afreet/CwSkimmer");
    EXPECT_EQ(find_perseus_folder(std::nullopt, std::nullopt, program, roots),
              path("x86/Afreet/CwSkimmer"));
    fs::remove_all(path("x86/Afreet"));
    EXPECT_EQ(find_perseus_folder(std::nullopt, std::nullopt, program, roots), path("x86/HDSDR"));
    fs::remove_all(path("x86"));
    EXPECT_EQ(find_perseus_folder(std::nullopt, std::nullopt, program, roots),
              path("plain/Microtelecom/Perseus"));

    // Each of the five folders is found under a root.
    for (const char* sub :
         {"Afreet/CwSkimmer", "Afreet/SkimSrv", "Microtelecom/Perseus", "Perseus", "HDSDR"}) {
        // A new temporary root for each subfolder holds that folder alone, so one found earlier
        // cannot hide one that is no longer searched.
        TempDir other;
        fs::create_directories(other.path() / "root" / sub);
        std::ofstream(other.path() / "root" / sub / "perseususb.dll") << "x";
        std::ofstream(other.path() / "root" / sub / "perseus96k24v31.sbs") << "x";
        EXPECT_EQ(find_perseus_folder(std::nullopt, std::nullopt, program, {other.path() / "root"}),
                  other.path() / "root" / sub);
    }
}

// The explicit folder would normally win, but it holds only the library. Without the bitstream
// file it is passed over and the complete program folder is taken.
TEST_F(PerseusFolder, AFolderNeedsBothFiles) {
    const fs::path program = make("program");
    const fs::path half = make("half", /*complete=*/false);
    EXPECT_EQ(find_perseus_folder(half.string(), std::nullopt, program, {}), program);
}

// When no candidate is complete the search returns a folder all the same: the explicit one, else
// the setting, else the program folder, and not one under a root. The result may therefore not
// exist, as with /nowhere/a, and callers cannot take it as proof that the files are there.
TEST_F(PerseusFolder, WithoutFilesAnywhereTheFirstGivenFolderIsUsedUnchecked) {
    const fs::path program = path("program");
    fs::create_directories(program);
    const std::vector<fs::path> roots{path("root")};
    EXPECT_EQ(find_perseus_folder("/nowhere/a", "/nowhere/b", program, roots), "/nowhere/a");
    EXPECT_EQ(find_perseus_folder(std::nullopt, "/nowhere/b", program, roots), "/nowhere/b");
    EXPECT_EQ(find_perseus_folder(std::nullopt, std::nullopt, program, roots), program);
}

}  // namespace
}  // namespace varnel
