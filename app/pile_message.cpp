/*
 * Turns caller, mark and prediction records into JSON objects and wraps them in one message of
 * type "pile". The functions keep no state and take no lock, and collecting the records into the
 * two arrays is left to whoever calls them.
 */
#include "app/pile_message.h"

#include <string>

#include "dsp/rounding.h"

namespace varnel {

Json caller_record(const Caller& c) {
    Json j = Json::object();
    j["call"] = c.call;
    j["fa"] = c.fa;
    j["wpm"] = c.wpm;
    j["snr"] = c.snr_db;
    j["n"] = c.reads;
    j["t"] = round_decimals(c.last_s, 2);
    j["win"] = c.in_window;
    j["worked"] = c.worked;
    return j;
}

Json mark_record(const CheckedMark& m) {
    Json j = Json::object();
    j["t"] = m.t;
    j["f"] = m.f;
    j["fa"] = m.fa;
    // An absent call or rise goes out as null, so a mark record has the same members whatever is
    // known about it.
    j["call"] = m.call ? Json(*m.call) : Json(nullptr);
    j["from"] = std::string(mark_from_name(m.from));
    j["rise"] = m.rise_fa ? Json(*m.rise_fa) : Json(nullptr);
    return j;
}

Json next_record(const std::optional<ListenPrediction>& p) {
    if (!p) return Json(nullptr);
    Json j = Json::object();
    j["t"] = round_decimals(p->t, 2);
    j["fa"] = p->fa;
    j["lo"] = p->lo;
    j["hi"] = p->hi;
    j["habit"] = std::string(listen_habit_name(p->habit));
    j["step"] = p->step_hz;
    return j;
}

Json pile_message(Json callers, Json marks, Json next) {
    Json j = Json::object();
    j["type"] = "pile";
    j["callers"] = std::move(callers);
    j["marks"] = std::move(marks);
    j["next"] = std::move(next);
    return j;
}

}  // namespace varnel
