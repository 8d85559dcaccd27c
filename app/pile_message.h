#pragma once
// The pile message: the callers list and the checked listen marks, as the
// clients receive them (documented in docs/protocol.md).
#include <span>

#include <optional>

#include "dsp/pattern.h"
#include "dsp/pile.h"
#include "web/json.h"

namespace varnel {

// One caller record and one checked-mark record, members in wire order.
Json caller_record(const Caller& c);
Json mark_record(const CheckedMark& m);

// Where to call next: {"t", "fa", "lo", "hi", "habit", "step"}, or null
// when the DX shows no usable pattern.
Json next_record(const std::optional<ListenPrediction>& p);

// {"type": "pile", "callers": [...], "marks": [...], "next": ...}: callers is
// the whole list as it stands, marks the records not sent before (the replay
// to a new client sends the whole mark history), next the prediction as it
// stands.
Json pile_message(Json callers, Json marks, Json next);

}  // namespace varnel
