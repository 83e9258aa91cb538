// The line's events (line_event.h) in the history's database (store.h), table events: one row per
// kind and start second, its end filled in when the event is over.
#pragma once

#include <string>
#include <vector>

#include "history/line_event.h"
#include "platform/result.h"

namespace quillon {

// Stores `event` under `dir`: a new row, or the end, cause and loss of the stored event of the same
// kind and start. Safe for concurrent use. Error: "history <path>: <cause>".
Status recordLineEvent(const std::string& dir, const LineEvent& event);
// recordLineEvent into historyDir().
Status recordLineEvent(const LineEvent& event);

// The events under `dir` that overlap [from, to) (an ongoing one reaches to the end of time),
// oldest start first; rows of an unknown kind are left out.
std::vector<LineEvent> readLineEvents(const std::string& dir, double from, double to);
// readLineEvents of historyDir().
std::vector<LineEvent> readLineEvents(double from, double to);

}  // namespace quillon
