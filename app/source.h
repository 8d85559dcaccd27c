#pragma once
// The Hub's one IQ source. The sources share a contract by convention, not
// by inheritance; this holder lets the Hub ask what it needs of whichever
// one it built.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "sources/perseus_direct.h"
#include "sources/perseus_extio.h"
#include "sources/soapy.h"
#include "sources/wav_file.h"

namespace varnel {

struct Source {
    std::variant<std::monostate, std::unique_ptr<WavFile>, std::unique_ptr<PerseusDirect>,
                 std::unique_ptr<PerseusExtIO>, std::unique_ptr<Soapy>>
        any;

    bool exists() const { return any.index() != 0; }
    WavFile* wav() const { return get<WavFile>(); }
    PerseusDirect* direct() const { return get<PerseusDirect>(); }
    PerseusExtIO* extio() const { return get<PerseusExtIO>(); }
    Soapy* soapy() const { return get<Soapy>(); }

    void stop() {
        std::visit(
            [](auto& s) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) s->stop();
            },
            any);
    }
    void set_lo(long long hz) {
        std::visit(
            [hz](auto& s) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>)
                    s->set_lo(hz);
            },
            any);
    }
    // Waits, at most `timeout`, for a live source that was asked to stop to
    // stop its stream and close the receiver. Call without the Hub's lock:
    // the device thread may need it to report on its way out.
    void wait_closed(std::chrono::milliseconds timeout) const {
        if (auto* d = direct()) d->device.wait_closed(timeout);
        if (auto* e = extio()) e->device.wait_closed(timeout);
        if (auto* s = soapy()) s->wait_closed(timeout);
    }
    // A live receiver (one that can be retuned).
    bool is_live() const { return direct() || extio() || soapy(); }

    // IQ pairs received so far, for sources that count them (live ones).
    std::optional<std::uint64_t> nsamp() const {
        if (auto* d = direct()) return d->nsamp.load();
        if (auto* e = extio()) return e->nsamp.load();
        if (auto* s = soapy()) return s->nsamp.load();
        return std::nullopt;
    }

  private:
    template <class T>
    T* get() const {
        auto* p = std::get_if<std::unique_ptr<T>>(&any);
        return p ? p->get() : nullptr;
    }
};

}  // namespace varnel
