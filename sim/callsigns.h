#pragma once
// Plausible amateur callsigns: real countries' prefix formats with made-up
// suffixes, so that a pile-up reads like one without naming anybody.
#include <string>
#include <unordered_set>

#include "sim/rng.h"

namespace varnel::sim {

// Draws callsigns that differ from every one drawn before by the same
// object. Every call has the shape prefix, digit(s), 1-4 letters, optionally
// "/" and a portable suffix ("/P", "/QRP", "/M", "/5").
class CallBook {
  public:
    // suffix_chance: the share of calls that carry a "/" suffix.
    explicit CallBook(double suffix_chance = 0.1) : suffix_chance_(suffix_chance) {}

    std::string caller(Rng& rng);  // a station in the crowd
    std::string dx(Rng& rng);      // a rare DXpedition-style call, no suffix
    // Marks a call as taken, so that it is never drawn.
    void reserve(const std::string& call) { used_.insert(call); }

  private:
    std::string fresh(Rng& rng, bool rare);
    double suffix_chance_;
    std::unordered_set<std::string> used_;
};

}  // namespace varnel::sim
