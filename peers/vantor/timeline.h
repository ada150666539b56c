// Actions that run later: "at" lines after start, "on" lines after a request was answered.
#pragma once
#include "peers/vantor/scenario.h"

namespace vantor {

void StartTimeline();
void ScheduleAction(DWORD dwAfterMs, const Words& action);

}  // namespace vantor
