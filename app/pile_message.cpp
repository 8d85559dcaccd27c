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
    j["call"] = m.call ? Json(*m.call) : Json(nullptr);
    j["from"] = std::string(mark_from_name(m.from));
    j["rise"] = m.rise_fa ? Json(*m.rise_fa) : Json(nullptr);
    return j;
}

Json pile_message(Json callers, Json marks) {
    Json j = Json::object();
    j["type"] = "pile";
    j["callers"] = std::move(callers);
    j["marks"] = std::move(marks);
    return j;
}

}  // namespace varnel
