#pragma once
// The Hub's one IQ source. The sources share a contract by convention, not
// by inheritance; this holder lets the Hub ask what it needs of whichever
// one it built.
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "sources/wav_file.h"

namespace varnel {

struct Source {
    std::variant<std::monostate, std::unique_ptr<WavFile>> any;

    bool exists() const { return any.index() != 0; }
    WavFile* wav() const {
        auto* p = std::get_if<std::unique_ptr<WavFile>>(&any);
        return p ? p->get() : nullptr;
    }

    void stop() {
        std::visit([](auto& s) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) s->stop();
        }, any);
    }
    void set_lo(long long hz) {
        std::visit([hz](auto& s) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) s->set_lo(hz);
        }, any);
    }
    // A live receiver (one that can be retuned).
    bool is_live() const { return exists() && !wav(); }

    // IQ pairs received so far, for sources that count them (live ones).
    std::optional<std::uint64_t> nsamp() const { return std::nullopt; }
};

}  // namespace varnel
